#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

#include "enrichment/TextLineRecognizing.h"
#include "model/OCRObservation.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {

// Text recognition of screenshots. recognizeText gives the plain text of the fast level (the
// enrichment of screenshots that are not scanned for personal data); recognizeObservations gives
// one OCRObservation per line at the accurate level, with its normalised box (origin lower left),
// confidence and the boxes of its words; recognizeLines (for the personal-data detector) adds the
// box of any range of a line's characters. Lines come in the engine's order, neither sorted nor
// filtered; lines without text are left out.
//
// The recogniser keeps only its engine. The asynchronous operations run the recognition on the
// pool of idle priority (idlePriorityPool), never on the caller's thread or among captures; they
// fail with TextRecognitionError when the engine cannot run (no model, an unreadable image).
// Cancelling the caller does not stop a recognition that has started: the caller still receives its
// result.
class OCRTextRecognizer final : public TextLineRecognizing {
public:
    explicit OCRTextRecognizer(std::shared_ptr<const TextRecognitionEngine> engine);

    QCoro::Task<QString> recognizeText(QImage image) const;
    QCoro::Task<QList<OCRObservation>> recognizeObservations(QImage image) const;

    // Synchronous, any thread (the accurate level with per-range boxes).
    QList<RecognizedTextLine> recognizeLines(const QImage& image) const override;

    // The texts of the lines joined by one line feed, none at the end.
    static QString plainText(const QList<RecognizedLine>& lines);
    static QList<OCRObservation> observations(const QList<RecognizedLine>& lines,
                                              const QSize& imageSize);
    // A box in image pixels (origin top left) as a box of the unit square with the origin at the
    // lower left; an empty image gives a null rectangle.
    static QRectF normalizedBox(const QRectF& pixelBox, const QSize& imageSize);
    // The normalised box of the characters of `line` that overlap the UTF-16 range
    // [start, start + length) and of its words that lie wholly in it (of the words that overlap
    // it, for a line read without the boxes of its characters); none for an empty or out-of-range
    // range or when no recognised character or word lies in it.
    static std::optional<QRectF> rangeBox(const RecognizedLine& line, const QSize& imageSize,
                                          qsizetype start, qsizetype length);

private:
    std::shared_ptr<const TextRecognitionEngine> m_engine;
};

}  // namespace tavrine
