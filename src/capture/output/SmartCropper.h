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
// removes at least 15 % of the pixels. Neither stage ever cuts through content: every edge of a
// crop lies in the background (the colour of the upper-left pixel), with kContentMargin pixels of
// it kept between the edge and the content inside, unless the edge is the image's own. Stateless;
// never fails (the worst case is the image it was given). Logs under "SmartCropper".
class SmartCropper {
public:
    SmartCropper() = delete;

    static constexpr double kMinimumSaving = 0.15;
    static constexpr double kSaliencyMargin = 0.05;
    static constexpr int kBorderTolerance = 10;
    static constexpr int kMinimumTrimSide = 10;  // the content's sides must be longer than this
    // The background kept between a crop's edge and the content inside it.
    static constexpr int kContentMargin = 16;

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

    // The image cropped to its salient objects, grown until no edge runs through content (see
    // keepingContentWhole), or nothing when there are none or the crop would keep more than 85 %
    // of the pixels. Throws SaliencyAnalysisError.
    static std::optional<QImage> saliencyCrop(const QImage& image,
                                              const SaliencyAnalyzer& analyzer);
    // The image cropped to everything that is not its background (every pixel looked at) with
    // kContentMargin pixels around it, or nothing.
    static std::optional<QImage> borderTrim(const QImage& image);

    // The geometry behind saliencyCrop: boxes normalised with the origin at the lower left, the
    // result in pixels with the origin at the upper left; nothing when there are no boxes or the
    // saving is too small.
    static std::optional<QRect> saliencyCropRect(const std::vector<QRectF>& boxes, QSize imageSize);
    // The geometry behind borderTrim; nothing when no trim applies: the image is one colour, the
    // content is 10 pixels or less wide or high, or the crop would keep more than 85 % of the
    // pixels.
    static std::optional<QRect> borderTrimRect(const QImage& image);
    // `rect` (inside the image) grown, edge by edge, until each edge either is the image's own
    // or has kContentMargin columns (rows) of background inside it across the whole rectangle:
    // no edge then runs through content, and content inside keeps a margin. Content is any
    // pixel whose R, G or B differs by more than kBorderTolerance from the upper-left pixel's.
    static QRect keepingContentWhole(const QImage& image, const QRect& rect);
    // The part of the image inside rect; nothing when rect does not overlap the image.
    static std::optional<QImage> cropped(const QImage& image, const QRect& rect);
};

}  // namespace tavrine
