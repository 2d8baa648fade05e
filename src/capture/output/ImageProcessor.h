#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <exception>
#include <memory>

#include "capture/output/SmartCropper.h"
#include "model/CaptureContext.h"

namespace tavrine {

class ProcessedScreenshot;

// An encoder produced no bytes.
class ImageProcessingError : public std::exception {
public:
    enum class Case { encodingFailed };

    // format: the encoder's lower-case file-type word: "png", "tiff", "jpeg" or "heic".
    static ImageProcessingError encodingFailed(QString format) {
        return ImageProcessingError(Case::encodingFailed, std::move(format));
    }

    Case errorCase() const { return m_case; }
    const QString& format() const { return m_format; }
    // "Failed to encode image as " followed by the format word.
    QString localizedDescription() const {
        return QStringLiteral("Failed to encode image as ") + m_format;
    }
    const char* what() const noexcept override { return m_what.constData(); }
    bool operator==(const ImageProcessingError& o) const {
        return m_case == o.m_case && m_format == o.m_format;
    }

private:
    ImageProcessingError(Case c, QString format)
        : m_case(c), m_format(std::move(format)), m_what(localizedDescription().toUtf8()) {}
    Case m_case;
    QString m_format;
    QByteArray m_what;
};

// Turns a captured bitmap into the processed screenshot every later step shares, and encodes
// bitmaps as PNG, TIFF, JPEG or HEIC. Stateless.
class ImageProcessor {
public:
    ImageProcessor() = delete;

    // Crops to the salient content first when smartCrop is true (never fails: the uncropped image
    // is kept on any failure), then wraps the bitmap in a new ProcessedScreenshot with a fresh id.
    // Never encodes. The cropping runs on the thread pool; the caller only suspends.
    static QCoro::Task<std::shared_ptr<ProcessedScreenshot>> process(
        QImage image, CaptureContext context, bool smartCrop, SmartCropper::Dependencies cropping);

    // Encoders: any thread, no shared state; throw ImageProcessingError::encodingFailed.
    static QByteArray pngData(const QImage& image);
    static QByteArray tiffData(const QImage& image);
    static QByteArray jpegData(const QImage& image, double quality);
    // Logs "heic_encode_with_alpha alpha=<n>" at debug level when the bitmap carries alpha (which
    // is kept); "heic_destination_create_failed" or "heic_finalize_failed" at error level on
    // failure.
    static QByteArray heicData(const QImage& image, double quality);
};

}  // namespace tavrine
