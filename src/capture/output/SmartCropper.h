#pragma once

#include <QCoroTask>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"
#include "platform/vision/SaliencyAnalyzer.h"

namespace tavrine {

// Trims a fresh screenshot to the part that matters: first to the union of its salient objects
// (within a time limit), else to the inside of a uniform border. A crop is applied only when it
// removes at least 15 % of the pixels. Stateless; never fails (the worst case is the image it was
// given). Logs under "SmartCropper".
class SmartCropper {
public:
    SmartCropper() = delete;

    static constexpr double kMinimumSaving = 0.15;
    static constexpr double kSaliencyMargin = 0.05;
    static constexpr int kBorderTolerance = 10;
    static constexpr int kBorderScanStep = 8;
    static constexpr int kMinimumTrimSide = 10;  // a trimmed side must be longer than this

    // The collaborators of crop(): the saliency analyser, the scheduler that times the analysis
    // and the limit.
    struct Dependencies {
        std::shared_ptr<const SaliencyAnalyzer> analyzer;
        Scheduler* scheduler = nullptr;
        double saliencyLimitSeconds = 0.3;

        // Our spectral-residual analyser timed on the scheduler, 0.3 s.
        static Dependencies standard(Scheduler& scheduler);
    };

    // The saliency crop on the thread pool, awaited through withTimeout for at most the limit;
    // when it gives nothing, fails or runs out of time, the border trim on the thread pool; else
    // the image unchanged. A timed-out analysis is not stopped; its result is dropped. Start from
    // the main thread.
    static QCoro::Task<QImage> crop(QImage image, Dependencies dependencies);

    // The image cropped to its salient objects, or nothing when there are none or the crop would
    // keep more than 85 % of the pixels. Throws SaliencyAnalysisError.
    static std::optional<QImage> saliencyCrop(const QImage& image,
                                              const SaliencyAnalyzer& analyzer);
    // The image cropped to the inside of its uniform border, or nothing.
    static std::optional<QImage> borderTrim(const QImage& image);

    // The geometry behind saliencyCrop: boxes normalised with the origin at the lower left, the
    // result in pixels with the origin at the upper left; nothing when there are no boxes or the
    // saving is too small.
    static std::optional<QRect> saliencyCropRect(const std::vector<QRectF>& boxes, QSize imageSize);
    // The geometry behind borderTrim; nothing when no trim applies.
    static std::optional<QRect> borderTrimRect(const QImage& image);
    // The part of the image inside rect; nothing when rect does not overlap the image.
    static std::optional<QImage> cropped(const QImage& image, const QRect& rect);
};

}  // namespace tavrine
