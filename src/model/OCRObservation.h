#pragma once

#include <QRectF>
#include <QString>

namespace tavrine {

// One recognised line of text: its top candidate's text, the box of the whole line normalised
// to the image (0 to 1 on both axes, origin at the lower-left corner, y upwards) and the
// candidate's confidence (0 to 1). A plain value that may cross threads.
struct OCRObservation {
    QString text;
    QRectF boundingBox;
    float confidence = 0.0f;

    friend bool operator==(const OCRObservation&, const OCRObservation&) = default;
};

}  // namespace tavrine
