#pragma once

#include <QList>
#include <QRectF>
#include <QString>

namespace tavrine {

// One word of a recognised line: the UTF-16 code units [start, start + length) of the line's text
// and its box, normalised like the line's.
struct OCRWord {
    qsizetype start = 0;
    qsizetype length = 0;
    QRectF boundingBox;

    friend bool operator==(const OCRWord&, const OCRWord&) = default;
};

// One recognised line of text: its top candidate's text, the box of the whole line normalised
// to the image (0 to 1 on both axes, origin at the lower-left corner, y upwards), the
// candidate's confidence (0 to 1) and, where the recogniser tells them, the boxes of its words.
// A plain value that may cross threads.
struct OCRObservation {
    QString text;
    QRectF boundingBox;
    float confidence = 0.0f;
    QList<OCRWord> words;

    friend bool operator==(const OCRObservation&, const OCRObservation&) = default;
};

}  // namespace tavrine
