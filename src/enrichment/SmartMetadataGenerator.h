#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "model/ScreenshotMetadata.h"

namespace tavrine {

class LanguageModelSession;
class Scheduler;

// Asks the on-device metadata model for a screenshot's file name, one-sentence summary and tags,
// and reads them out of its reply. Every failure ends quietly with no metadata; only a time-out
// and a failed request leave a debug line (category "SmartMetadata"), which never holds the
// text, the prompt or the reply.
class SmartMetadataGenerator {
public:
    struct Dependencies {
        // The process's one entry to the model (SharedLanguageModelSession in production). Kept
        // alive by every request, also by one that outlives its time limit.
        std::shared_ptr<LanguageModelSession> session;
        // Times the limit; runs on the main thread.
        Scheduler* scheduler = nullptr;
        // Under the test harness no request is made.
        bool runningTests = false;
    };

    static constexpr double timeLimitSeconds = 2.0;
    static constexpr qsizetype maximumTextLength = 1000;
    static constexpr qsizetype maximumFileNameLength = 50;
    static constexpr qsizetype maximumSummaryLength = 200;
    static constexpr qsizetype maximumTags = 5;

    explicit SmartMetadataGenerator(Dependencies dependencies);

    // The metadata of ocrText (its first 1000 characters) seen in the given program and window,
    // or nothing under the test harness, for an empty text, when the model fails, when its reply
    // has no usable line, or when it does not answer within 2.0 seconds (the request is then
    // cancelled). Never fails. Callable from any thread; a request moves to the main thread (the
    // scheduler's) and resumes the caller there, while the model's work runs elsewhere.
    QCoro::Task<std::optional<ScreenshotMetadata>> generate(
        QString ocrText, std::optional<QString> sourceAppName,
        std::optional<QString> sourceWindowTitle) const;

    // "from <app>" and "window: <title>", each when given (an empty name still gives "from "),
    // joined by ", ".
    static QString context(const std::optional<QString>& sourceAppName,
                           const std::optional<QString>& sourceWindowTitle);
    // The request to the model for a text (already cut to its first 1000 characters).
    static QString prompt(const QString& text, const QString& context);

    // The metadata in a reply: the last usable "FILENAME:", "SUMMARY:" and "TAGS:" lines (the
    // prefixes case-sensitive; blanks and tabs trimmed, carriage returns kept), the file name
    // through the file-name sanitiser (dropped when it gives "Unknown"), the summary cut to 200
    // characters, the tags lower-cased, empty ones dropped, the first five kept. Nothing when the
    // reply has neither file name nor summary nor tags. Pure.
    static std::optional<ScreenshotMetadata> parseResponse(const QString& reply);

private:
    Dependencies m_dependencies;
};

}  // namespace tavrine
