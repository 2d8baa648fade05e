// A metadata request as the generator writes it, answered by the on-device metadata model and
// read back by the generator's parser. The input is the text alone, or the application name and
// the text, or name, window title and text, separated by NUL bytes. Whatever they hold, the model
// reads its own request, answers in the three reply lines, and its reply parses into a file name,
// summary and tags within their limits. The model's work grows with the text no faster than a
// line at a time: an input that makes it slow fails the processor-time limit.
#include "FuzzSupport.h"
#include "enrichment/SmartMetadataGenerator.h"
#include "platform/language/MetadataModel.h"

using namespace tavrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    static const MetadataModel model(nullptr);
    const QStringList fields = fuzz::fields(data, size, 3);
    const QString& text = fields.back();
    std::optional<QString> application;
    std::optional<QString> window;
    if (fields.size() >= 2) application = fields[0];
    if (fields.size() == 3) window = fields[1];

    const QString prompt =
        SmartMetadataGenerator::prompt(text, SmartMetadataGenerator::context(application, window));
    const std::optional<MetadataModel::Request> request = MetadataModel::readRequest(prompt);
    FUZZ_CHECK(request.has_value());
    // Only a context that itself spells out the request's markers can move the text's start.
    if (!application.value_or(QString()).contains(QLatin1Char('\n')) &&
        !window.value_or(QString()).contains(QLatin1Char('\n')))
        FUZZ_CHECK(request->text == text);

    const fuzz::ProcessorTimeLimit limit(2.0);
    const std::optional<QString> reply = model.answer(prompt);
    limit.check("the answer");
    FUZZ_CHECK(reply.has_value());
    const QStringList lines = reply->split(QLatin1Char('\n'));
    FUZZ_CHECK(lines.size() == 3);
    FUZZ_CHECK(lines[0].startsWith(QLatin1String("FILENAME: ")));
    FUZZ_CHECK(lines[1].startsWith(QLatin1String("SUMMARY: ")));
    FUZZ_CHECK(lines[2].startsWith(QLatin1String("TAGS: ")));

    const std::optional<ScreenshotMetadata> metadata =
        SmartMetadataGenerator::parseResponse(*reply);
    FUZZ_CHECK(metadata.has_value());
    if (metadata->smartFileName)
        FUZZ_CHECK(metadata->smartFileName->size() <=
                   SmartMetadataGenerator::maximumFileNameLength);
    if (metadata->summary)
        FUZZ_CHECK(!metadata->summary->isEmpty() &&
                   metadata->summary->size() <= SmartMetadataGenerator::maximumSummaryLength);
    FUZZ_CHECK(metadata->tags.size() <= SmartMetadataGenerator::maximumTags);
    for (const QString& tag : metadata->tags)
        FUZZ_CHECK(!tag.isEmpty() && tag == tag.toLower() && !tag.contains(QLatin1Char(',')));
    return 0;
}
