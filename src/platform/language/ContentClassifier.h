#pragma once

#include <QString>
#include <array>
#include <optional>

namespace tavrine {

// What a screenshot's text shows.
enum class ContentKind {
    sourceCode,
    terminal,
    errorMessage,
    email,
    chat,
    document,
    table,
    webPage,
    receipt,
    settingsDialog,
    calendar,
    general,  // none of the others stands out
};
inline constexpr int kContentKindCount = 12;

// What kind of program a screenshot was taken from, judged by its name and window title.
enum class ApplicationCategory {
    unknown,
    codeEditor,
    terminal,
    browser,
    mail,
    chat,
    office,
    spreadsheet,
    settings,
    calendar,
};

// Rules that tell the kind of content from the text itself and from the category of the program
// it was captured from. Each kind collects evidence from the lines of the text (their shape and
// the words they hold); the program's category adds a fixed amount to the kind it usually shows,
// so that clear text wins over the program (an error in an editor is an error message) while
// the program settles unclear text. Pure and thread-safe.
class ContentClassifier {
public:
    ContentClassifier() = delete;

    static ApplicationCategory categoryOf(const QString& applicationName,
                                          const QString& windowTitle);

    static ContentKind classify(const QString& text, ApplicationCategory category);

    // The evidence for every kind (general aside, which is what remains under minimumEvidence).
    using Scores = std::array<double, kContentKindCount>;
    static Scores scores(const QString& text, ApplicationCategory category);
    static constexpr double minimumEvidence = 1.5;
    static constexpr double categoryEvidence = 2.0;

    // The short tag of a kind ("code", "terminal", ...); empty for general.
    static QString tagOf(ContentKind kind);
    // The programming language of source code, when its marks are plain ("python", "c++", ...).
    static std::optional<QString> codeLanguage(const QString& text);
};

}  // namespace tavrine
