#pragma once

#include <QImage>
#include <QList>
#include <QRectF>
#include <functional>
#include <optional>

#include "model/OCRObservation.h"

namespace tavrine {

// The normalised box (same convention as OCRObservation::boundingBox) of just the characters
// [utf16Start, utf16Start + utf16Length) of a line's text, or none when the recogniser cannot
// tell. Offsets count UTF-16 code units of the line's text.
using TextRangeBoxFunction =
    std::function<std::optional<QRectF>(qsizetype utf16Start, qsizetype utf16Length)>;

// A line recognised at the accurate level, able to locate parts of its text in the image.
struct RecognizedTextLine {
    OCRObservation observation;
    TextRangeBoxFunction boundingBoxForRange;  // may be empty: never answers a box
};

// Recognises the lines of an image at the accurate level, without language correction, in the
// engine's order; lines without a candidate are left out. Synchronous and safe to call from any
// thread. Throws when the engine cannot run on the image; an image without text gives no lines.
class TextLineRecognizing {
public:
    virtual ~TextLineRecognizing() = default;
    virtual QList<RecognizedTextLine> recognizeLines(const QImage& image) const = 0;
};

}  // namespace tavrine
