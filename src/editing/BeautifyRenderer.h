#pragma once

#include <QCoroTask>
#include <QImage>
#include <functional>
#include <stdexcept>

#include "editing/BeautifyTheme.h"

namespace tavrine {

// A render that could not draw the beautified image (no memory for it or its work).
class BeautifyRenderError : public std::runtime_error {
public:
    BeautifyRenderError()
        : std::runtime_error("There is not enough memory to beautify this screenshot.") {}
};

// Draws the screenshot as a white rounded card with a soft black shadow on the theme's gradient:
// the result is (W + 2p) x (H + 2p) pixels for a W x H screenshot and the theme's padding p
// (truncated to whole pixels), premultiplied ARGB. Inside the card the screenshot's own pixels
// are kept exactly (its transparent ones show the white card). Pure and synchronous, any thread.
// A theme it cannot draw with (a null screenshot, a size that is not a whole positive pixel
// count) gives the screenshot itself back; when memory runs out it throws BeautifyRenderError,
// so that a failed render is never taken for a beautified image.
QImage renderBeautifiedImage(const QImage& image, const BeautifyTheme& theme);

namespace detail {
// renderBeautifiedImage over the given drawing, which throws std::bad_alloc when memory runs
// out; tests hand it a drawing that fails.
using BeautifyDrawing = std::function<QImage(const QImage&, const BeautifyTheme&)>;
QImage renderBeautifiedImageWith(const QImage& image, const BeautifyTheme& theme,
                                 const BeautifyDrawing& draw);
}  // namespace detail

// renderBeautifiedImage on the thread pool, resumed on the awaiting thread, its error rethrown
// there. Nothing cancels a render once it has started.
QCoro::Task<QImage> beautifyImage(QImage image, BeautifyTheme theme);

}  // namespace tavrine
