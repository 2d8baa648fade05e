// Image decoding of files from anywhere, with a pixel limit: nothing larger than the limit comes
// back, whatever the file declares.
#include "FuzzSupport.h"
#include "platform/imaging/ImageCodecs.h"

using namespace tavrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    constexpr qint64 limit = 2048LL * 2048LL;
    const QByteArray bytes = fuzz::bytes(data, size);
    const QImage image = imaging::decodeImage(bytes, limit);
    FUZZ_CHECK(static_cast<qint64>(image.width()) * image.height() <= limit);
    const QImage fitted = imaging::decodeImageFitting(bytes, 64, limit);
    FUZZ_CHECK(fitted.width() <= 64 && fitted.height() <= 64);
    return 0;
}
