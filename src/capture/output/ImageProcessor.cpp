/*
 * Wraps a captured bitmap for the later steps, cropping it first on request, and separately turns
 * bitmaps into encoded bytes. PNG, TIFF and JPEG share one check that turns a missing result into
 * an exception. HEIC goes by the encoder's status instead, so that it can log which stage failed
 * before throwing the same exception type.
 */
#include "capture/output/ImageProcessor.h"

#include "model/ProcessedScreenshot.h"
#include "platform/foundation/Logger.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

namespace {
const Logger& logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("ImageProcessor"));
    return log;
}

// An empty array counts as a failure just like an absent one, so these callers never get zero
// bytes back. The format word ends the exception's message: "png" gives "Failed to encode image as
// png".
QByteArray orThrow(std::optional<QByteArray> bytes, const char* format) {
    if (!bytes || bytes->isEmpty())
        throw ImageProcessingError::encodingFailed(QString::fromLatin1(format));
    return std::move(*bytes);
}
}  // namespace

QCoro::Task<std::shared_ptr<ProcessedScreenshot>> ImageProcessor::process(
    QImage image, CaptureContext context, bool smartCrop, SmartCropper::Dependencies environment) {
    // QImage shares its pixels on copy, so this is cheap; it stays the result when no crop is
    // asked for.
    QImage chosen = image;
    if (smartCrop) {
        QCoro::Task<QImage> cropping = SmartCropper::crop(image, std::move(environment));
        chosen = co_await std::move(cropping);
    }
    std::shared_ptr<ProcessedScreenshot> screenshot =
        ProcessedScreenshot::make(std::move(chosen), std::move(context));
    co_return screenshot;
}

QByteArray ImageProcessor::pngData(const QImage& image) {
    return orThrow(imaging::encodePNG(image), "png");
}

QByteArray ImageProcessor::tiffData(const QImage& image) {
    return orThrow(imaging::encodeTIFF(image), "tiff");
}

QByteArray ImageProcessor::jpegData(const QImage& image, double quality) {
    return orThrow(imaging::encodeJPEG(image, quality), "jpeg");
}

QByteArray ImageProcessor::heicData(const QImage& image, double quality) {
    const unsigned alpha = imaging::alphaInfo(image);
    if (imaging::alphaInfoCarriesAlpha(alpha))
        logger().debug(QStringLiteral("heic_encode_with_alpha alpha={}"), {pub(alpha)});
    imaging::HeicEncodeResult result = imaging::encodeHEIC(image, quality);
    // Both failures leave the switch for the single throw below, so only the log tells them apart.
    switch (result.status) {
        case imaging::HeicEncodeStatus::ok:
            return std::move(result.data);
        case imaging::HeicEncodeStatus::encoderUnavailable:
            logger().error(QStringLiteral("heic_destination_create_failed"));
            break;
        case imaging::HeicEncodeStatus::encodeFailed:
            logger().error(QStringLiteral("heic_finalize_failed"));
            break;
    }
    throw ImageProcessingError::encodingFailed(QStringLiteral("heic"));
}

}  // namespace tavrine
