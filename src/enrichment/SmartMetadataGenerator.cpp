/*
 * Asks a language model for a file name, a summary and tags for a screenshot's text, and reads
 * them back out of its plain-text reply. generate shortens the text, wraps it in a prompt with the
 * source app and window, runs the session under a time limit and hands the answer to
 * parseResponse. The labels the prompt asks for are the prefixes the parser looks for, so the two
 * must change together. A timeout or a model error gives no metadata.
 */
#include "enrichment/SmartMetadataGenerator.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include "capture/output/FileOrganizer.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/TextTrimming.h"
#include "platform/language/LanguageModelSession.h"

namespace tavrine {

namespace {

const Logger& metadataLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("SmartMetadata"));
    return log;
}

// The first count user-perceived characters.
QString firstCharacters(const QString& text, qsizetype count) {
    // A text never has more characters than UTF-16 units, so one this short needs no boundary
    // search.
    if (text.size() <= count) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = graphemes.toNextBoundary();
        // The text ran out before count characters although it has more than count units: three
        // emoji of two units each with a count of 4 give the boundaries 2, 4 and 6, then -1, and
        // the text is returned whole.
        if (next < 0) return text;
        end = next;
    }
    return text.left(end);
}

}  // namespace

SmartMetadataGenerator::SmartMetadataGenerator(Dependencies dependencies)
    : m_dependencies(std::move(dependencies)) {}

QString SmartMetadataGenerator::context(const std::optional<QString>& sourceAppName,
                                        const std::optional<QString>& sourceWindowTitle) {
    QStringList parts;
    if (sourceAppName) parts << QStringLiteral("from ") + *sourceAppName;
    if (sourceWindowTitle) parts << QStringLiteral("window: ") + *sourceWindowTitle;
    parts.removeAll(QString());
    return parts.join(QStringLiteral(", "));
}

QString SmartMetadataGenerator::prompt(const QString& text, const QString& context) {
    return QStringLiteral(
               "Analyze this screenshot text and provide:\n"
               "1. FILENAME: A concise descriptive filename (max 50 chars, lowercase, "
               "hyphens for spaces, no extension)\n"
               "2. SUMMARY: One sentence describing what this screenshot shows\n"
               "3. TAGS: 3-5 short topic tags, comma-separated\n"
               "\n"
               "Context: ") +
           context + QStringLiteral("\nScreenshot text:\n") + text +
           QStringLiteral(
               "\n"
               "\n"
               "Respond in exactly this format:\n"
               "FILENAME: <filename>\n"
               "SUMMARY: <summary>\n"
               "TAGS: <tag1>, <tag2>, <tag3>");
}

// Takes the labelled lines in any order and skips the others, such as a model's opening remark.
// Labels match by exact case at the start of the trimmed line. One usable field is enough for a
// result; a reply without any gives nullopt.
std::optional<ScreenshotMetadata> SmartMetadataGenerator::parseResponse(const QString& reply) {
    static const QString fileNamePrefix = QStringLiteral("FILENAME:");
    static const QString summaryPrefix = QStringLiteral("SUMMARY:");
    static const QString tagsPrefix = QStringLiteral("TAGS:");
    ScreenshotMetadata metadata;
    for (const QString& rawLine : reply.split(QLatin1Char('\n'))) {
        const QString line = trimmedSpacesAndTabs(rawLine);
        if (line.startsWith(fileNamePrefix)) {
            const QString name = FileOrganizer::sanitizeFileNameComponent(
                trimmedSpacesAndTabs(line.mid(fileNamePrefix.size())));
            // "Unknown" counts as no name: the field stays unset, or keeps the name from an
            // earlier line.
            if (name != QLatin1String("Unknown")) metadata.smartFileName = name;
        } else if (line.startsWith(summaryPrefix)) {
            const QString summary = trimmedSpacesAndTabs(line.mid(summaryPrefix.size()));
            if (!summary.isEmpty())
                metadata.summary = firstCharacters(summary, maximumSummaryLength);
        } else if (line.startsWith(tagsPrefix)) {
            QStringList tags;
            for (const QString& piece :
                 trimmedSpacesAndTabs(line.mid(tagsPrefix.size())).split(QLatin1Char(','))) {
                const QString tag = trimmedSpacesAndTabs(piece).toLower();
                // Blank pieces are dropped before they count towards the limit: "UI, , Login"
                // gives "ui" and "login". Tags beyond maximumTags are ignored, and repeated ones
                // are kept.
                if (!tag.isEmpty() && tags.size() < maximumTags) tags << tag;
            }
            // A later TAGS line replaces the earlier tags, even with an empty list.
            metadata.tags = tags;
        }
    }
    if (metadata.smartFileName || metadata.summary) return metadata;
    if (!metadata.tags.isEmpty())
        return ScreenshotMetadata{std::nullopt, std::nullopt, metadata.tags};
    return std::nullopt;
}

// Takes its arguments by value, so the coroutine frame owns them across suspensions. Under tests,
// with an empty text, or without a session or scheduler, it ends before the model is asked.
QCoro::Task<std::optional<ScreenshotMetadata>> SmartMetadataGenerator::generate(
    QString ocrText, std::optional<QString> sourceAppName,
    std::optional<QString> sourceWindowTitle) const {
    // Copied before the first suspension.
    const Dependencies dependencies = m_dependencies;
    if (dependencies.runningTests) co_return std::nullopt;
    const QString text = firstCharacters(ocrText, maximumTextLength);
    if (text.isEmpty()) co_return std::nullopt;
    if (!dependencies.session || !dependencies.scheduler) co_return std::nullopt;

    const QString request = prompt(text, context(sourceAppName, sourceWindowTitle));
    // The time limit runs on the scheduler's (main) thread.
    co_await resumeOnMainThread();
    std::shared_ptr<LanguageModelSession> session = dependencies.session;
    // The captures live in the lambda object, not in the frame of the coroutine it starts, so the
    // body reads them before its own co_await and needs only the local task afterwards.
    auto operation = [session, request](CancelToken token) -> QCoro::Task<QString> {
        QCoro::Task<QString> reply = session->respond(request, std::move(token));
        QString answer = co_await reply;
        co_return answer;
    };
    QString reply;
    try {
        reply = co_await withTimeout(*dependencies.scheduler, timeLimitSeconds, operation);
    } catch (const TimeoutError&) {
        metadataLog().debug(QStringLiteral("Metadata generation timed out"));
        co_return std::nullopt;
    } catch (const LanguageModelError& error) {
        metadataLog().debug(QStringLiteral("Metadata generation failed: {}"),
                            {pub(error.description())});
        co_return std::nullopt;
    } catch (...) {
        // Another model's own error text may quote the request: only a fixed sentence is logged.
        metadataLog().debug(QStringLiteral("Metadata generation failed: {}"),
                            {pub(QStringLiteral("The metadata model failed."))});
        co_return std::nullopt;
    }
    co_return parseResponse(reply);
}

}  // namespace tavrine
