/*
 * Holds one captured bitmap with its context, recognised text and save details, and produces PNG
 * bytes, edited copies and history records from it. The PNG is encoded on first request and cached
 * until released. One lock guards the cache and the changeable fields, and a second one lines up
 * encodings. Where both are needed, the encoding lock is taken first; the reverse order could
 * deadlock.
 */
#include "model/ProcessedScreenshot.h"

#include <atomic>

#include "model/ImageProcessingError.h"
#include "model/ScreenshotItem.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

namespace {
// The same PNG as the image processor's encoder writes.
QByteArray encodePNGOrThrow(const QImage& image) {
    std::optional<QByteArray> bytes = imaging::encodePNG(image);
    // Empty output counts as failure too, so this encoder never hands back a PNG without bytes.
    if (!bytes || bytes->isEmpty())
        throw ImageProcessingError::encodingFailed(QStringLiteral("png"));
    return std::move(*bytes);
}

// The last generation given to a derived copy in this process.
std::atomic<quint64> s_lastGeneration{0};

// A ratio of 1.0 makes one pixel one logical unit: a 200 by 100 bitmap is shown at 200 by 100. The
// ratio is set on the copy, so the bitmap passed in keeps its own.
QImage displayImage(const QImage& bitmap) {
    QImage image = bitmap;  // shares the pixels
    image.setDevicePixelRatio(1.0);
    return image;
}
}  // namespace

// The display image is built from m_cgImage, not from the parameter, which has been moved from by
// then; m_cgImage must therefore be declared before m_image. A null image or an empty encoder
// selects the default.
ProcessedScreenshot::ProcessedScreenshot(QUuid id, QImage cgImage, CaptureContext context,
                                         std::optional<QString> ocrText, QImage image,
                                         PNGEncoder encoder)
    : m_id(id),
      m_cgImage(std::move(cgImage)),
      m_image(image.isNull() ? displayImage(m_cgImage) : std::move(image)),
      m_context(std::move(context)),
      m_ocrText(std::move(ocrText)),
      m_encoder(encoder ? std::move(encoder) : PNGEncoder(&encodePNGOrThrow)) {}

std::shared_ptr<ProcessedScreenshot> ProcessedScreenshot::make(QImage cgImage,
                                                               CaptureContext context,
                                                               PNGEncoder encoder) {
    return std::make_shared<ProcessedScreenshot>(QUuid::createUuid(), std::move(cgImage),
                                                 std::move(context), std::nullopt, QImage(),
                                                 std::move(encoder));
}

std::optional<QString> ProcessedScreenshot::filePath() const {
    std::lock_guard lock(m_dataLock);
    return m_filePath;
}

void ProcessedScreenshot::setFilePath(std::optional<QString> path) {
    std::lock_guard lock(m_dataLock);
    m_filePath = std::move(path);
}

QString ProcessedScreenshot::fileName() const {
    std::lock_guard lock(m_dataLock);
    return m_fileName;
}

void ProcessedScreenshot::setFileName(QString name) {
    std::lock_guard lock(m_dataLock);
    m_fileName = std::move(name);
}

std::optional<QString> ProcessedScreenshot::presetName() const {
    std::lock_guard lock(m_dataLock);
    return m_presetName;
}

void ProcessedScreenshot::setPresetName(std::optional<QString> name) {
    std::lock_guard lock(m_dataLock);
    m_presetName = std::move(name);
}

QByteArray ProcessedScreenshot::pngData() const {
    // One encoding at a time; the fields stay readable while it runs (the panel reads them on the
    // main thread while the bytes are encoded in the background).
    std::lock_guard encoding(m_encodeLock);
    {
        // Checked under the encoding lock, so a caller that waited for another's encoding finds
        // its bytes here instead of encoding again. The inner scope frees the data lock before the
        // slow work starts.
        std::lock_guard lock(m_dataLock);
        if (m_pngCache) return *m_pngCache;
    }
    QByteArray bytes;
    try {
        bytes = m_encoder(m_cgImage);
    } catch (...) {
        // Whatever the encoder throws, callers see this one error type. Nothing has been cached at
        // this point, so the next call tries again.
        throw ProcessedScreenshotEncodingError::pngEncodingFailed();
    }
    std::lock_guard lock(m_dataLock);
    m_pngCache = bytes;
    return bytes;
}

std::optional<QByteArray> ProcessedScreenshot::cachedPNGData() const {
    std::lock_guard lock(m_dataLock);
    return m_pngCache;
}

// The next pngData() encodes afresh. An encoding already running when this is called still stores
// its bytes when it ends.
void ProcessedScreenshot::releaseCachedPNGData() const {
    std::lock_guard lock(m_dataLock);
    m_pngCache.reset();
}

std::shared_ptr<ProcessedScreenshot> ProcessedScreenshot::makeDerivedCopy(
    QImage cgImage, std::optional<QImage> image, std::optional<QString> filePath,
    std::optional<QString> fileName) const {
    // Must come before the bitmap is moved into the new object below, since the fallback display
    // image is made from it.
    QImage display = image && !image->isNull() ? *image : displayImage(cgImage);
    // Only an absent argument falls back to this object's value; a given but empty text replaces
    // it.
    std::optional<QString> path = filePath ? filePath : this->filePath();
    QString name = fileName ? *fileName : this->fileName();
    std::optional<QString> preset = presetName();
    // The copy keeps the id, context, recognised text and encoder, but not the cached PNG, which
    // belongs to the old pixels.
    auto copy = std::make_shared<ProcessedScreenshot>(m_id, std::move(cgImage), m_context,
                                                      m_ocrText, std::move(display), m_encoder);
    copy->setFilePath(std::move(path));
    copy->setFileName(std::move(name));
    copy->setPresetName(std::move(preset));
    // fetch_add() returns the value before the addition, so the first copy gets 1 and the next 2.
    // Relaxed order is enough, as only distinct numbers are needed.
    copy->m_generation = s_lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    return copy;
}

ScreenshotItem ProcessedScreenshot::makeScreenshotItem(const Clock& clock) const {
    ScreenshotItem item;
    item.id = m_id;
    // The time the record is made, not the context's timestamp, which marks the start of the run.
    item.timestamp = clock.now();
    item.filePath = filePath().value_or(QString());
    item.fileName = fileName();
    item.sourceAppName = m_context.sourceAppName;
    item.sourceWindowTitle = m_context.sourceWindowTitle;
    item.captureMode = m_context.mode.rawValue();
    item.presetName = presetName();
    item.ocrText = m_ocrText;
    // Size in pixels of the captured bitmap, whatever the display image measures.
    item.width = m_cgImage.width();
    item.height = m_cgImage.height();
    // The first one present wins: window title, then application name, then "Untitled". Without a
    // window title, a capture from "Files" is titled "Files".
    item.title = m_context.sourceWindowTitle ? m_context.sourceWindowTitle
                 : m_context.sourceAppName   ? m_context.sourceAppName
                                             : std::optional<QString>(QStringLiteral("Untitled"));
    item.tags = {};
    item.schemaVersion = 2;
    item.smartFileName = std::nullopt;
    item.summary = std::nullopt;
    item.autoTags = {};
    item.embeddingVersion = std::nullopt;
    return item;
}

}  // namespace tavrine
