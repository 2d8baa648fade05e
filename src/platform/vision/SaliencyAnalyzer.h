#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QString>
#include <exception>
#include <vector>

namespace tavrine {

// A failed saliency analysis.
class SaliencyAnalysisError : public std::exception {
public:
    explicit SaliencyAnalysisError(QString description)
        : m_description(std::move(description)), m_what(m_description.toUtf8()) {}
    const QString& localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// Finds where the eye goes in an image. Boxes are normalised to the unit square with the origin
// at the lower left (y upwards). An empty list means nothing stands out. Implementations are
// stateless and may be called from any thread; a failure throws SaliencyAnalysisError.
class SaliencyAnalyzer {
public:
    virtual ~SaliencyAnalyzer() = default;
    virtual std::vector<QRectF> salientObjects(const QImage& image) const = 0;
};

// Spectral-residual saliency: the image is reduced to a 64x64 grey map; the log-amplitude
// spectrum minus its local average (the "residual"), recombined with the original phase, marks
// what is unexpected in the image; the result is blurred, thresholded at three times its mean,
// and every 8-connected region becomes one box.
class SpectralResidualSaliencyAnalyzer final : public SaliencyAnalyzer {
public:
    static constexpr int kSide = 64;

    std::vector<QRectF> salientObjects(const QImage& image) const override;

    // The blurred saliency map of the reduced image, kSide * kSide values in rows from the top,
    // normalised to 0...1 (all zero when nothing stands out). Exposed for tests and benchmarks.
    static std::vector<double> saliencyMap(const QImage& image);
    // The reduced grey image (mean luminance of each cell, 0...255), rows from the top.
    static std::vector<double> reducedGrey(const QImage& image);
};

}  // namespace tavrine
