#pragma once

#include <QImage>
#include <QRect>
#include <QtGlobal>
#include <algorithm>
#include <array>

namespace tavrine {

// How many pixels of `area` have each grey level of an 8-bit grey image. `area` is clipped to the
// image.
inline std::array<qint64, 256> histogramOf(const QImage& grey, const QRect& area) {
    std::array<qint64, 256> histogram{};
    const QRect pixels = area.intersected(grey.rect());
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        const uchar* row = grey.constScanLine(y);
        for (int x = pixels.left(); x <= pixels.right(); ++x) ++histogram[row[x]];
    }
    return histogram;
}

// The one level the most pixels have (the darkest of equals; 0 for an empty histogram).
inline int mostCommonLevel(const std::array<qint64, 256>& histogram) {
    return int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
}

}  // namespace tavrine
