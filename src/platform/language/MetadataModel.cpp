/*
 * Answers a metadata request by rule: the prompt is split at fixed markers, the text is
 * classified, and the kind found steers everything after it. The small helpers in the unnamed
 * namespace each pull one fact out of the trimmed lines (an error line, a subject, a total) or
 * tidy a string; they keep no state beyond constant patterns and markers. MetadataModel::answer
 * joins their results into a summary, a file name and tags, all drawn from the same ranked
 * phrases. OnDeviceMetadataSession::respond runs that work as an idle-priority job and turns an
 * unreadable prompt into an exception.
 */
#include "platform/language/MetadataModel.h"

#include <QRegularExpression>
#include <QStringList>

#include "platform/concurrency/Tasks.h"
#include "platform/language/KeyPhraseExtractor.h"
#include "platform/language/WordVectors.h"

namespace tavrine {

namespace {

using Re = QRegularExpression;

// The summary takes the three best phrases, while the file name and tags draw on all that were
// extracted.
constexpr int kSummaryPhrases = 3;
// Half of maximumSummaryLength, so that a quoted line leaves room for the words around it.
constexpr int kQuotedLength = 100;

// The three markers must match the prompt's wording to the character, line breaks included; a
// prompt in which one is not found is refused by readRequest.
const QString& contextMarker() {
    static const QString marker = QStringLiteral("\nContext: ");
    return marker;
}
const QString& textMarker() {
    static const QString marker = QStringLiteral("\nScreenshot text:\n");
    return marker;
}
const QString& answerMarker() {
    static const QString marker = QStringLiteral("\n\nRespond in exactly this format:\n");
    return marker;
}

// One line of plain text: control characters become blanks, runs of blanks one blank.
QString oneLine(const QString& text) {
    // A blank is only remembered here and written before the next visible character, so blanks at
    // either end vanish: "  a\t\n b " gives "a b".
    QString out;
    out.reserve(text.size());
    bool blank = false;
    for (QChar c : text) {
        const bool isBlank = c.isSpace() || c.category() == QChar::Other_Control ||
                             c.category() == QChar::Other_Format;
        if (isBlank) {
            if (!out.isEmpty()) blank = true;
            continue;
        }
        if (blank) out += QLatin1Char(' ');
        blank = false;
        out += c;
    }
    return out;
}

// At most length characters, cut after a whole word where one ends in the second half.
QString cut(const QString& text, int length) {
    // The ellipsis takes one place, hence length - 1. With length 12, "alpha beta gamma" is first
    // cut to "alpha beta "; the last blank, at 10, lies beyond 6, so the result is "alpha beta…".
    // A long word with no blank in the second half is cut in the middle.
    if (text.size() <= length) return text;
    QString head = text.left(length - 1);
    const qsizetype space = head.lastIndexOf(QLatin1Char(' '));
    if (space > length / 2) head = head.left(space);
    while (!head.isEmpty() && QStringLiteral(" ,;:-").contains(head.back())) head.chop(1);
    return head + QChar(0x2026);
}

QString quoted(const QString& text) {
    // Cutting comes before the quotation marks are added, so the closing mark is never lost here
    // and the result has at most 102 characters. Inner double quotes become single ones, which
    // keeps the length and leaves the outer pair unambiguous.
    QString line = cut(oneLine(text), kQuotedLength);
    line.replace(QLatin1Char('"'), QLatin1Char('\''));
    return QLatin1Char('"') + line + QLatin1Char('"');
}

// "a", "a and b", "a, b and c".
QString listed(const QStringList& items) {
    if (items.isEmpty()) return {};
    if (items.size() == 1) return items.front();
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           items.back();
}

// Trimming matters to the helpers below: their patterns anchored at the line start then match
// indented lines too. The order of the text is kept, which the "first line" and "last line" rules
// rely on.
QStringList nonEmptyLines(const QString& text) {
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) out << trimmed;
    }
    return out;
}

// Two passes, strict pattern first: a line that opens like an exception or error wins over an
// earlier line that merely mentions trouble. From "Build failed" and then "ValueError: bad input",
// the second is returned. Traceback headings are passed over in both passes, as they name no
// cause.
std::optional<QString> errorLine(const QStringList& lines) {
    static const Re exceptionLine(
        QStringLiteral("^[\\w.]*(Error|Exception|Fault)\\b.*:|^(error|fatal|panic)\\b"),
        Re::CaseInsensitiveOption);
    static const Re anyError(
        QStringLiteral(
            "\\b(\\w*Error|\\w*Exception|error|fatal|panic|panicked|failed|denied|not found|"
            "segmentation fault|cannot|unable to|could not)\\b"),
        Re::CaseInsensitiveOption);
    static const Re traceback(QStringLiteral("^Traceback \\(most recent call last\\)"));
    for (const QString& line : lines)
        if (line.contains(exceptionLine) && !line.contains(traceback)) return line;
    for (const QString& line : lines)
        if (line.contains(anyError) && !line.contains(traceback)) return line;
    return std::nullopt;
}

// The value needs at least one visible character, so a bare "Subject:" is skipped and the search
// goes on to later lines.
std::optional<QString> subjectLine(const QStringList& lines) {
    static const Re subject(QStringLiteral("^Subject:\\s*(\\S.*)$"), Re::CaseInsensitiveOption);
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = subject.match(line);
        if (m.hasMatch()) return m.captured(1).trimmed();
    }
    return std::nullopt;
}

// Judges the first line alone and does not look further. It must have a letter, 2 to 12 words and
// at most 80 characters; a final dot or comma marks it as running text rather than a heading.
std::optional<QString> titleLine(const QStringList& lines) {
    if (lines.isEmpty()) return std::nullopt;
    const QString& first = lines.front();
    const qsizetype words = first.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    bool letters = false;
    for (QChar c : first) letters = letters || c.isLetter();
    if (!letters || words < 2 || words > 12 || first.size() > 80 ||
        first.endsWith(QLatin1Char('.')) || first.endsWith(QLatin1Char(',')))
        return std::nullopt;
    return first;
}

// The window title without the browser's name after its last separator.
std::optional<QString> pageTitle(const QString& windowTitle) {
    QString title = windowTitle.trimmed();
    for (const QString& separator : {QStringLiteral(" \u2014 "), QStringLiteral(" - "),
                                     QStringLiteral(" \u2013 "), QStringLiteral(" | ")}) {
        // The last separator of each sort is tried, and the tail is dropped only if the classifier
        // takes it for a browser. "News - Today - " followed by a browser's name thus becomes
        // "News - Today", while a title whose tail is something else stays whole.
        const qsizetype at = title.lastIndexOf(separator);
        if (at > 0 && ContentClassifier::categoryOf(title.mid(at + separator.size()), {}) ==
                          ApplicationCategory::browser) {
            title = title.left(at).trimmed();
            break;
        }
    }
    // A window named after the browser alone says nothing about the page, so it counts as having
    // no title.
    if (title.isEmpty() || ContentClassifier::categoryOf(title, {}) == ApplicationCategory::browser)
        return std::nullopt;
    return title;
}

QStringList commandsRun(const QStringList& lines) {
    // Accepts a prompt such as user@host:path$, a bare $, >>> or a path ending in $, # or %, then
    // captures the first word after it: "user@box:~/src$ git status" gives "git". The word must
    // begin with a letter, so "$ ./run" yields nothing.
    static const Re command(
        QStringLiteral("^(?:[\\w.-]+@[\\w.-]+(?::\\S*)?\\s?[$#%]|\\$|>>>|[~/"
                       "]\\S*\\s?[$#%])\\s+([A-Za-z][\\w.+-]*)"));
    QStringList out;
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = command.match(line);
        if (m.hasMatch() && !out.contains(m.captured(1))) out << m.captured(1);
        // Names are kept once each, in the order first seen; three are enough for the summary.
        if (out.size() == 3) break;
    }
    return out;
}

std::optional<QString> receiptTotal(const QStringList& lines) {
    static const Re total(
        QStringLiteral("^\\s*(grand\\s+)?total\\b|\\b(total|amount|balance) due\\b"),
        Re::CaseInsensitiveOption);
    static const Re amount(QStringLiteral(
        "[$€£¥]\\s?\\d[\\d,]*[.,]\\d{2}|\\d[\\d,]*[.,]\\d{2}(\\s?(EUR|USD|GBP|CHF|€|\\$|£))?"));
    std::optional<QString> found;
    // Later lines overwrite earlier ones, and within a line the last amount counts: "Total 10.00"
    // followed by "Balance due 4.00" gives "4.00". A "Subtotal" line does not match, and a total
    // line without a two-decimal amount leaves the earlier find in place.
    for (const QString& line : lines) {
        if (!line.contains(total)) continue;
        QRegularExpressionMatchIterator it = amount.globalMatch(line);
        QString last;
        while (it.hasNext()) last = it.next().captured();
        if (!last.isEmpty()) found = last;
    }
    return found;
}

std::optional<QString> merchantLine(const QStringList& lines) {
    static const Re notAName(
        QStringLiteral(
            "^(receipt|invoice|tax invoice|order|bill|date|page)\\b|\\d{3,}|[$€£¥]|@|://|"
            "^[\\p{L} ]{1,30}:\\s|\\b(amount|total|payable|due)\\b"),
        Re::CaseInsensitiveOption);
    // Looks at the top three lines, where a heading would stand. With "Receipt", "Table 1204" and
    // "The Bakery", the first fails on its opening word, the second on its run of three or more
    // digits, and the third is returned.
    for (int i = 0; i < lines.size() && i < 3; ++i) {
        const QString& line = lines[i];
        bool letters = false;
        for (QChar c : line) letters = letters || c.isLetter();
        if (letters && line.size() <= 40 && !line.contains(notAName)) return line;
    }
    return std::nullopt;
}

int tableRows(const QStringList& lines) {
    static const Re cellSplit(QStringLiteral("\\t|\\s{2,}|\\s*\\|\\s*"));
    int rows = 0;
    // A row needs three non-empty cells, parted by tabs, two or more blanks, or bars. "Name | Qty
    // | Price" counts, so a heading row is part of the total; a line with two columns does not.
    for (const QString& line : lines)
        if (line.split(cellSplit, Qt::SkipEmptyParts).size() >= 3) ++rows;
    return rows;
}

QString languageName(const QString& language) {
    // Names that a capital first letter would not spell rightly, such as "sql", need their own
    // line here; others, like "python", take the general rule at the end.
    if (language == QLatin1String("c++")) return QStringLiteral("C++");
    if (language == QLatin1String("c")) return QStringLiteral("C");
    if (language == QLatin1String("sql")) return QStringLiteral("SQL");
    if (language == QLatin1String("javascript")) return QStringLiteral("JavaScript");
    return language.left(1).toUpper() + language.mid(1);
}

// The pieces of a file name: letters, marks and digits of each word, lower-cased.
QStringList nameWords(const QString& text) {
    QStringList out;
    QString word;
    // Anything but a letter, digit or mark ends a word and is dropped: "C++ Build_Log" gives "c",
    // "build" and "log". The pieces therefore never contain the hyphen that joins them in the file
    // name.
    for (QChar c : text.toLower()) {
        if (c.isLetterOrNumber() || c.isMark()) {
            word += c;
        } else if (!word.isEmpty()) {
            out << word;
            word.clear();
        }
    }
    if (!word.isEmpty()) out << word;
    return out;
}

QString tagText(const QString& text) {
    QString tag = oneLine(text).toLower();
    // Tags are joined with commas in the reply, so a comma inside one would split it in two. The
    // second oneLine folds the blanks this leaves: "Foo, bar" becomes "foo bar". The final trim
    // removes a blank left at the end by the cut to 30 characters.
    tag.replace(QLatin1Char(','), QLatin1Char(' '));
    return oneLine(tag).left(30).trimmed();
}

}  // namespace

MetadataModel::MetadataModel(std::shared_ptr<const WordVectors> vectors)
    : m_vectors(std::move(vectors)) {}

std::optional<MetadataModel::Request> MetadataModel::readRequest(const QString& prompt) {
    const qsizetype contextAt = prompt.indexOf(contextMarker());
    if (contextAt < 0) return std::nullopt;
    const qsizetype contextStart = contextAt + contextMarker().size();
    const qsizetype textAt = prompt.indexOf(textMarker(), contextStart);
    if (textAt < 0) return std::nullopt;
    const qsizetype textStart = textAt + textMarker().size();
    // Searched from the end, so screenshot text that happens to contain the same words is not cut
    // short.
    const qsizetype answerAt = prompt.lastIndexOf(answerMarker());
    // Covers both a marker that was not found (-1) and one that stands before the text. Equality
    // is allowed and gives an empty text, which is still a valid request.
    if (answerAt < textStart) return std::nullopt;

    Request request;
    request.text = prompt.mid(textStart, answerAt - textStart);
    const QString context = prompt.mid(contextStart, textAt - contextStart);
    static const QString from = QStringLiteral("from ");
    static const QString window = QStringLiteral("window: ");
    static const QString windowPart = QStringLiteral(", window: ");
    // "from Editor, window: notes.txt" gives the program "Editor" and the title "notes.txt";
    // either half may stand alone. The split is at the first ", window: ", so a title may contain
    // those words itself. Any other context leaves both fields empty and is no error.
    if (context.startsWith(from)) {
        const QString rest = context.mid(from.size());
        const qsizetype at = rest.indexOf(windowPart);
        request.applicationName = at < 0 ? rest : rest.left(at);
        if (at >= 0) request.windowTitle = rest.mid(at + windowPart.size());
    } else if (context.startsWith(window)) {
        request.windowTitle = context.mid(window.size());
    }
    request.applicationName = oneLine(request.applicationName);
    request.windowTitle = oneLine(request.windowTitle);
    return request;
}

std::optional<QString> MetadataModel::answer(const QString& prompt) const {
    const std::optional<Request> request = readRequest(prompt);
    if (!request) return std::nullopt;
    return answer(*request);
}

QString MetadataModel::answer(const Request& request) const {
    // The kind drives the rest: how program keywords are weighted, which sentence is written, and
    // the leading tag.
    const ContentKind kind = ContentClassifier::classify(
        request.text, ContentClassifier::categoryOf(request.applicationName, request.windowTitle));
    // The extractor borrows a raw pointer, which stays valid because the model holds a share of
    // the vectors for as long as it lives.
    const KeyPhraseExtractor extractor(m_vectors.get());
    const bool programText = kind == ContentKind::sourceCode || kind == ContentKind::terminal ||
                             kind == ContentKind::errorMessage;
    const std::vector<KeyPhrase> phrases =
        extractor.extract(request.text, maximumTags, programText);
    // Stays empty for other kinds, which also keeps a language out of the file name and tags
    // below.
    const std::optional<QString> language = kind == ContentKind::sourceCode
                                                ? ContentClassifier::codeLanguage(request.text)
                                                : std::nullopt;
    const QStringList lines = nonEmptyLines(request.text);
    const QString app = request.applicationName;

    QStringList about;
    for (const KeyPhrase& phrase : phrases) {
        if (about.size() == kSummaryPhrases) break;
        about << oneLine(phrase.text);
    }
    // Optional parts carry their own leading blank, so an absent one can be added as an empty
    // string without leaving a gap in the sentence.
    const QString in = app.isEmpty() ? QString() : QStringLiteral(" in ") + app;
    const QString aboutText =
        about.isEmpty() ? QString() : QStringLiteral(" about ") + listed(about);
    QString summary;
    // There is no default case: a kind without its own case would leave the summary empty and end
    // up as a lone ".".
    switch (kind) {
        case ContentKind::sourceCode:
            summary =
                (language ? languageName(*language) + QStringLiteral(" source code")
                          : QStringLiteral("Source code")) +
                in + (about.isEmpty() ? QString() : QStringLiteral(" mentioning ") + listed(about));
            break;
        case ContentKind::terminal: {
            const QStringList commands = commandsRun(lines);
            // Commands say more than phrases do, so phrases are named only when no prompt line was
            // recognised.
            summary = QStringLiteral("A terminal session") + in +
                      (!commands.isEmpty() ? QStringLiteral(" running ") + listed(commands)
                       : about.isEmpty()   ? QString()
                                           : QStringLiteral(" mentioning ") + listed(about));
            break;
        }
        case ContentKind::errorMessage: {
            const std::optional<QString> line = errorLine(lines);
            summary = QStringLiteral("An error message") + in +
                      (line ? QStringLiteral(": ") + quoted(*line) : aboutText);
            break;
        }
        case ContentKind::email: {
            const std::optional<QString> subject = subjectLine(lines);
            summary =
                QStringLiteral("An e-mail") + in +
                (subject ? QStringLiteral(" with the subject ") + quoted(*subject) : aboutText);
            break;
        }
        case ContentKind::chat:
            summary = QStringLiteral("A chat conversation") + in + aboutText;
            break;
        case ContentKind::document: {
            const std::optional<QString> title = titleLine(lines);
            summary = QStringLiteral("A document") + in +
                      (title ? QStringLiteral(" titled ") + quoted(*title) : QString()) + aboutText;
            break;
        }
        case ContentKind::table: {
            const int rows = tableRows(lines);
            // The count is left out when no line splits into three cells, rather than claiming a
            // table of 0 rows.
            summary = (rows > 0 ? QStringLiteral("A table of %1 rows").arg(rows)
                                : QStringLiteral("A table")) +
                      in + aboutText;
            break;
        }
        case ContentKind::webPage: {
            const std::optional<QString> title = pageTitle(request.windowTitle);
            summary = QStringLiteral("A web page") +
                      (title ? QStringLiteral(" titled ") + quoted(*title) : QString()) + in +
                      aboutText;
            break;
        }
        case ContentKind::receipt: {
            const std::optional<QString> merchant = merchantLine(lines);
            const std::optional<QString> total = receiptTotal(lines);
            summary = QStringLiteral("A receipt or invoice") +
                      (merchant ? QStringLiteral(" from ") + oneLine(*merchant) : QString()) +
                      (total ? QStringLiteral(" with a total of ") + *total : aboutText);
            break;
        }
        case ContentKind::settingsDialog:
            summary = QStringLiteral("A settings dialog") + in +
                      (about.isEmpty() ? QString()
                                       : QStringLiteral(" with options for ") + listed(about));
            break;
        case ContentKind::calendar:
            summary = QStringLiteral("A calendar") + in +
                      (about.isEmpty() ? QString() : QStringLiteral(" showing ") + listed(about));
            break;
        case ContentKind::general:
            summary = QStringLiteral("A screenshot") +
                      (app.isEmpty() ? QString() : QStringLiteral(" of ") + app) +
                      (about.isEmpty() ? QStringLiteral(" with little readable text")
                                       : QStringLiteral(" mentioning ") + listed(about));
            break;
    }
    // Values taken from the text may hold tabs, so the sentence is folded to one line first. The
    // full stop is added before the cut so that it counts towards the 200 characters: a sentence
    // of 200 without one grows to 201 and is shortened with an ellipsis.
    summary = oneLine(summary);
    if (!summary.endsWith(QLatin1Char('.')) && !summary.endsWith(QChar(0x2026)))
        summary += QLatin1Char('.');
    summary = cut(summary, maximumSummaryLength);

    // File name: the kind, then the key phrases, as long as they fit.
    QStringList nameParts;
    if (language) nameParts << nameWords(*language);
    nameParts << (kind == ContentKind::general ? QStringLiteral("screenshot")
                                               : ContentClassifier::tagOf(kind));
    QString fileName;
    QStringList pieces = nameParts;
    for (const KeyPhrase& phrase : phrases) pieces << nameWords(phrase.text);
    for (const QString& piece : pieces) {
        // Compares whole pieces, not substrings: "log" is dropped after "log" but kept after
        // "catalog".
        if (piece.isEmpty() || fileName.split(QLatin1Char('-')).contains(piece)) continue;
        const QString longer = fileName.isEmpty() ? piece : fileName + QLatin1Char('-') + piece;
        // The first piece that does not fit ends the name, even if a later one is shorter. After
        // 46 characters, a piece of 3 makes exactly 50 and is added; one of 4 would make 51 and
        // stops the loop. Only a piece that is too long by itself, with nothing before it, is cut.
        if (longer.size() > maximumFileNameLength) {
            if (fileName.isEmpty()) fileName = piece.left(maximumFileNameLength);
            break;
        }
        fileName = longer;
    }

    QStringList tags;
    auto addTag = [&tags](const QString& text) {
        const QString tag = tagText(text);
        // Duplicates are compared after tidying, so "Error" and "error" make one tag and leave the
        // place to the next phrase. Order decides who gets the five places: kind, then language,
        // then phrases from the best down.
        if (!tag.isEmpty() && !tags.contains(tag) && tags.size() < maximumTags) tags << tag;
    };
    addTag(ContentClassifier::tagOf(kind));
    if (language) addTag(*language);
    for (const KeyPhrase& phrase : phrases) addTag(phrase.text);

    // Each value has been reduced to a single line above, which keeps the reply to one line per
    // label.
    return QStringLiteral("FILENAME: ") + fileName + QStringLiteral("\nSUMMARY: ") + summary +
           QStringLiteral("\nTAGS: ") + tags.join(QStringLiteral(", "));
}

QCoro::Task<QString> OnDeviceMetadataSession::respond(QString prompt, CancelToken token) {
    // The job holds its own share of the model and its own prompt, so it does not depend on the
    // session object while it runs.
    std::shared_ptr<const MetadataModel> model = m_model;
    auto work = [model, prompt = std::move(prompt), token]() -> std::optional<QString> {
        // Cancellation is looked at once, when the job starts; after that the answer is worked out
        // to its end and returned.
        if (token.isCancelled()) throw LanguageModelError(LanguageModelError::Code::cancelled);
        return model->answer(prompt);
    };
    QCoro::Task<std::optional<QString>> job = runAtIdlePriority(std::move(work));
    std::optional<QString> reply = co_await job;
    if (!reply) throw LanguageModelError(LanguageModelError::Code::unreadablePrompt);
    co_return *reply;
}

SharedLanguageModelSession::SessionFactory OnDeviceMetadataSession::factory(
    std::shared_ptr<const WordVectors> vectors) {
    // Made once and shared by the sessions of this factory. That mixes no requests, since the
    // model is const and its answers store nothing in it.
    auto model = std::make_shared<const MetadataModel>(std::move(vectors));
    return [model]() -> std::shared_ptr<LanguageModelSession> {
        return std::make_shared<OnDeviceMetadataSession>(model);
    };
}

}  // namespace tavrine
