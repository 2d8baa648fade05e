// The clipboard snippets built from a window's application name, title and the saved file's
// name: none of them can break out of its own syntax.
#include "FuzzSupport.h"
#include "capture/output/ClipboardManager.h"
#include "model/ProcessedScreenshot.h"

using namespace tavrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    // Application name, window title and file name, separated by NUL bytes.
    const QStringList texts = fuzz::fields(data, size, 3);
    CaptureContext context;
    if (!texts.value(0).isEmpty()) context.sourceAppName = texts.value(0);
    if (texts.size() > 1) context.sourceWindowTitle = texts.value(1);
    context.timestamp = QDateTime(QDate(2026, 3, 5), QTime(16, 7), Qt::UTC);
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    ProcessedScreenshot screenshot(QUuid::createUuid(), image, context);
    if (texts.size() > 2) screenshot.setFileName(texts.value(2));

    const QString markdown = markdownImageSnippet(screenshot);
    FUZZ_CHECK(!markdown.contains(QLatin1Char('\n')) && !markdown.contains(QLatin1Char('\r')));
    FUZZ_CHECK(markdown.startsWith(QLatin1String("![")) && markdown.endsWith(QLatin1Char(')')));
    // The link target holds no bracket, parenthesis or space that could end it early.
    const qsizetype target = markdown.lastIndexOf(QLatin1String("]("));
    FUZZ_CHECK(target > 0);
    const QString file = markdown.mid(target + 2, markdown.size() - target - 3);
    for (const QChar c : file)
        FUZZ_CHECK(c != QLatin1Char('(') && c != QLatin1Char(')') && !c.isSpace() &&
                   c != QLatin1Char('[') && c != QLatin1Char(']'));

    const QString citation = citationLine(screenshot);
    FUZZ_CHECK(!citation.contains(QLatin1Char('\n')) && !citation.contains(QLatin1Char('\r')));

    const QString html = htmlImageSnippet(screenshot);
    FUZZ_CHECK(html.count(QLatin1Char('<')) == 1 && html.count(QLatin1Char('>')) == 1);
    FUZZ_CHECK(html.count(QLatin1Char('"')) == 8);
    FUZZ_CHECK(html.endsWith(QLatin1String("width=\"3\" height=\"2\" />")));
    return 0;
}
