#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUuid>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "model/CaptureContext.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

struct ScreenshotItem;

// The PNG encoding of a processed screenshot failed.
class ProcessedScreenshotEncodingError : public std::exception {
public:
    enum class Case { pngEncodingFailed };

    static ProcessedScreenshotEncodingError pngEncodingFailed() {
        return ProcessedScreenshotEncodingError();
    }

    Case errorCase() const { return Case::pngEncodingFailed; }
    QString localizedDescription() const {
        return QStringLiteral("Failed to encode screenshot as PNG.");
    }
    const char* what() const noexcept override { return "Failed to encode screenshot as PNG."; }
    bool operator==(const ProcessedScreenshotEncodingError&) const { return true; }
};

// One capture after processing, shared (std::shared_ptr) by every later step: the execution run,
// the artifact coordinator, the clipboard writers, the application state, the panels and
// enrichment. The fixed fields never change; the file location, file name, preset name and the
// cached PNG bytes live under one lock, taken for each single access and never across a call
// outside this class (the PNG encoding is the one exception: it runs inside the lock, so
// concurrent callers wait for one encoding).
class ProcessedScreenshot final {
public:
    // Encodes a bitmap as PNG; throws on failure. The default writes the PNG the image processor
    // writes.
    using PNGEncoder = std::function<QByteArray(const QImage&)>;

    // A new screenshot as the image processor makes it: nothing saved, no preset, no cached PNG.
    // image is the display image (size in points equal to its pixel size); empty means "made from
    // cgImage". encoder: empty means the default PNG encoder.
    ProcessedScreenshot(QUuid id, QImage cgImage, CaptureContext context,
                        std::optional<QString> ocrText = std::nullopt, QImage image = QImage(),
                        PNGEncoder encoder = {});
    ProcessedScreenshot(const ProcessedScreenshot&) = delete;
    ProcessedScreenshot& operator=(const ProcessedScreenshot&) = delete;

    static std::shared_ptr<ProcessedScreenshot> make(QImage cgImage, CaptureContext context,
                                                     PNGEncoder encoder = {});

    // Fixed fields.
    const QUuid& id() const { return m_id; }
    const QImage& image() const { return m_image; }
    const QImage& cgImage() const { return m_cgImage; }
    const CaptureContext& context() const { return m_context; }
    const std::optional<QString>& ocrText() const { return m_ocrText; }
    // Which version of the capture's image this is: 0 for the capture itself; every derived copy
    // (an edited image saved over the file or elsewhere) gets a new number, never given before
    // in this process. Tells two images kept in the same file apart.
    quint64 generation() const { return m_generation; }

    // Fields under the lock. filePath is an absolute local path; fileName its last component.
    std::optional<QString> filePath() const;
    void setFilePath(std::optional<QString> path);
    QString fileName() const;
    void setFileName(QString name);
    std::optional<QString> presetName() const;
    void setPresetName(std::optional<QString> name);

    // The PNG bytes of cgImage, encoded on first use and cached. Any thread. On failure throws
    // ProcessedScreenshotEncodingError (the encoder's own error is not passed on); the cache stays
    // empty so the next call tries again.
    QByteArray pngData() const;
    // The cached bytes, without encoding.
    std::optional<QByteArray> cachedPNGData() const;
    void releaseCachedPNGData() const;

    // A screenshot for an edited version of this capture: same id, context, recognised text and
    // preset name; the given bitmap; file location and name as given, else this one's; a new
    // generation.
    std::shared_ptr<ProcessedScreenshot> makeDerivedCopy(
        QImage cgImage, std::optional<QImage> image = std::nullopt,
        std::optional<QString> filePath = std::nullopt,
        std::optional<QString> fileName = std::nullopt) const;

    // The history record of this screenshot, stamped with the clock's current time.
    ScreenshotItem makeScreenshotItem(const Clock& clock) const;

private:
    const QUuid m_id;
    const QImage m_cgImage;
    const QImage m_image;
    const CaptureContext m_context;
    const std::optional<QString> m_ocrText;
    const PNGEncoder m_encoder;
    // Set once, by makeDerivedCopy, before the copy is shared.
    quint64 m_generation = 0;

    mutable std::mutex m_encodeLock;  // held while the PNG is encoded, before m_dataLock
    mutable std::mutex m_dataLock;
    std::optional<QString> m_filePath;
    QString m_fileName;
    std::optional<QString> m_presetName;
    mutable std::optional<QByteArray> m_pngCache;
};

}  // namespace tavrine
