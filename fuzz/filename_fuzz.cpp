// File naming from a window's class name and a name hint, both text from other programs: the
// cleaned name keeps no path character, and every name of the collision sequence fits in the
// 255 bytes a file name may have.
#include <QDateTime>
#include <QTimeZone>

#include "FuzzSupport.h"
#include "capture/output/FileOrganizer.h"

using namespace tavrine;

namespace {

void checkName(const QString& name) {
    FUZZ_CHECK(!name.isEmpty());
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QChar(0)));
    FUZZ_CHECK(name != QLatin1String(".") && name != QLatin1String(".."));
    for (int n : {1, 2, FileOrganizer::kLastNumberedSuffix, FileOrganizer::kLastNumberedSuffix + 1})
        FUZZ_CHECK(FileOrganizer::collisionName(name, n).toUtf8().size() <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    // The application's name, then (after a NUL) a name hint.
    const QStringList texts = fuzz::fields(data, size, 2);
    const QString cleaned = FileOrganizer::sanitizeFileNameComponent(texts.value(0));
    FUZZ_CHECK(!cleaned.isEmpty() && !cleaned.contains(QLatin1Char('/')));

    CaptureContext context;
    context.sourceAppName = texts.value(0);
    context.timestamp = QDateTime(QDate(2026, 3, 5), QTime(14, 3, 7, 42), Qt::UTC);
    std::optional<QString> hint;
    if (texts.size() > 1) hint = texts.value(1);
    for (const char* format : {"png", "jpeg", "tiff", "heic"})
        checkName(FileOrganizer::fileName(context, QString::fromLatin1(format), hint));
    return 0;
}
