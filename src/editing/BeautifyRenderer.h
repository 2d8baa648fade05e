#pragma once

#include <QCoroTask>
#include <QImage>

#include "editing/BeautifyTheme.h"

namespace tavrine {

// Draws the screenshot as a white rounded card with a soft black shadow on the theme's gradient:
// the result is (W + 2p) x (H + 2p) pixels for a W x H screenshot and the theme's padding p
// (truncated to whole pixels), premultiplied ARGB. Inside the card the screenshot's own pixels
// are kept exactly (its transparent ones show the white card). Pure and synchronous, any thread;
// it never fails: when it cannot draw (a null screenshot, a size that is not a whole positive
// pixel count, no memory) it hands back the screenshot itself.
QImage renderBeautifiedImage(const QImage& image, const BeautifyTheme& theme);

// renderBeautifiedImage on the thread pool, resumed on the awaiting thread. Nothing cancels a
// render once it has started.
QCoro::Task<QImage> beautifyImage(QImage image, BeautifyTheme theme);

}  // namespace tavrine
