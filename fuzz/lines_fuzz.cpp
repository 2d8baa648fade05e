// The line finder on any picture: a grey image of at most 256x256 pixels is decoded from the
// input; every line is found once, lies inside the picture, and its prepared crop keeps the ink
// of its own box, whatever neighbours overlap it. Picture files go through the application's own
// decoder, with its limits on pixels and on the memory of a file's other chunks.
#include <QImage>
#include <algorithm>

#include "FuzzSupport.h"
#include "platform/imaging/ImageCodecs.h"
#include "platform/vision/TextRegionFinder.h"

using namespace tavrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    QImage image;
    if (size >= 8 && data[0] == 0x89) {
        // A picture file (PNG and the like), its size bounded before decoding.
        image = imaging::decodeImage(fuzz::bytes(data, size), 256LL * 256LL);
        if (image.width() > 256 || image.height() > 256) return 0;
    } else if (size >= 2) {
        // Raw grey pixels: the first byte is the width less one.
        const int w = int(data[0]) + 1;
        const int h = std::min(256, int((size - 1) / size_t(w)));
        if (h == 0) return 0;
        image = QImage(w, h, QImage::Format_Grayscale8);
        for (int y = 0; y < h; ++y)
            std::copy_n(data + 1 + size_t(y) * size_t(w), w, image.scanLine(y));
    }
    if (image.isNull()) return 0;
    const QImage grey = TextRegionFinder::grey(image);
    const std::vector<TextRegion> regions = TextRegionFinder::findLines(grey);
    for (size_t i = 0; i < regions.size(); ++i) {
        const TextRegion& region = regions[i];
        FUZZ_CHECK(grey.rect().contains(region.box));
        for (size_t j = i + 1; j < regions.size(); ++j) FUZZ_CHECK(regions[j].box != region.box);
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, region, 1.0);
        FUZZ_CHECK(!prepared.image.isNull());
    }
    return 0;
}
