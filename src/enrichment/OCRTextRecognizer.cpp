/*
 * Adapts a TextRecognitionEngine to the forms its callers need: plain text, observations in
 * unit-square coordinates, and lines that can box a range of their characters. The two coroutines
 * queue a recognition through runAtIdlePriority and await its result, while recognizeLines runs
 * the engine directly on the calling thread. The static helpers convert the engine's lines without
 * touching the object, and normalizedBox is the one place where pixel boxes change coordinate
 * system.
 */
#include "enrichment/OCRTextRecognizer.h"

#include <QStringList>
#include <utility>

#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Called where the engine is used, not in the constructor, so a recogniser can be built without an
// engine. In the coroutines the throw happens inside the queued work and reaches the caller
// through co_await. The reference lasts only as long as a shared_ptr keeps the engine alive.
const TextRecognitionEngine& requireEngine(
    const std::shared_ptr<const TextRecognitionEngine>& engine) {
    if (!engine) throw TextRecognitionError(QStringLiteral("Text recognition is unavailable."));
    return *engine;
}

}  // namespace

OCRTextRecognizer::OCRTextRecognizer(std::shared_ptr<const TextRecognitionEngine> engine)
    : m_engine(std::move(engine)) {}

QCoro::Task<QString> OCRTextRecognizer::recognizeText(QImage image) const {
    // The work holds its own share of the engine and calls only static helpers, so it never reads
    // this while it runs on another thread.
    std::shared_ptr<const TextRecognitionEngine> engine = m_engine;
    auto work = [engine, image] {
        return plainText(requireEngine(engine).recognize(image, TextRecognitionLevel::fast));
    };
    QCoro::Task<QString> recognizing = runAtIdlePriority(std::move(work));
    QString text = co_await recognizing;
    co_return text;
}

QCoro::Task<QList<OCRObservation>> OCRTextRecognizer::recognizeObservations(QImage image) const {
    std::shared_ptr<const TextRecognitionEngine> engine = m_engine;
    auto work = [engine, image] {
        return observations(requireEngine(engine).recognize(image, TextRecognitionLevel::accurate),
                            image.size());
    };
    QCoro::Task<QList<OCRObservation>> recognizing = runAtIdlePriority(std::move(work));
    QList<OCRObservation> result = co_await recognizing;
    co_return result;
}

QList<RecognizedTextLine> OCRTextRecognizer::recognizeLines(const QImage& image) const {
    const QList<RecognizedLine> lines =
        requireEngine(m_engine).recognize(image, TextRecognitionLevel::accurate);
    const QSize size = image.size();
    QList<RecognizedTextLine> result;
    result.reserve(lines.size());
    for (const RecognizedLine& line : lines) {
        if (line.text.isEmpty()) continue;
        // The box function can be called long after this list is gone, so it owns a copy of the
        // line, and copies of the function share that one.
        auto shared = std::make_shared<const RecognizedLine>(line);
        TextRangeBoxFunction boxOfRange = [shared, size](qsizetype start, qsizetype length) {
            return rangeBox(*shared, size, start, length);
        };
        // constFirst needs a non-empty list; the check for empty text above guarantees it, since
        // observations drops lines without text.
        result.append({observations({line}, size).constFirst(), std::move(boxOfRange)});
    }
    return result;
}

QString OCRTextRecognizer::plainText(const QList<RecognizedLine>& lines) {
    QStringList texts;
    texts.reserve(lines.size());
    for (const RecognizedLine& line : lines)
        if (!line.text.isEmpty()) texts.append(line.text);
    return texts.join(QLatin1Char('\n'));
}

QList<OCRObservation> OCRTextRecognizer::observations(const QList<RecognizedLine>& lines,
                                                      const QSize& imageSize) {
    QList<OCRObservation> result;
    result.reserve(lines.size());
    for (const RecognizedLine& line : lines) {
        if (line.text.isEmpty()) continue;
        QList<OCRWord> words;
        words.reserve(line.words.size());
        for (const RecognizedWord& word : line.words)
            words.append({word.start, word.length, normalizedBox(word.box, imageSize)});
        result.append(
            {line.text, normalizedBox(line.box, imageSize), line.confidence, std::move(words)});
    }
    return result;
}

QRectF OCRTextRecognizer::normalizedBox(const QRectF& pixelBox, const QSize& imageSize) {
    if (imageSize.isEmpty()) return {};
    const double w = imageSize.width();
    const double h = imageSize.height();
    // The y axis flips, so the pixel bottom becomes the lower edge: in a 200 by 100 image, a box
    // at left 20, top 10, 40 wide and 20 high gives x 0.1, y 1 - 30/100 = 0.7, width 0.2 and
    // height 0.2.
    return QRectF(pixelBox.left() / w, 1.0 - pixelBox.bottom() / h, pixelBox.width() / w,
                  pixelBox.height() / h);
}

std::optional<QRectF> OCRTextRecognizer::rangeBox(const RecognizedLine& line,
                                                  const QSize& imageSize, qsizetype start,
                                                  qsizetype length) {
    if (start < 0 || length <= 0 || start >= line.text.size() || imageSize.isEmpty())
        return std::nullopt;
    // The end is exclusive and may pass the end of the text; only the start must lie inside it.
    const qsizetype end = start + length;
    QRectF box;
    bool found = false;
    for (const RecognizedCharacter& character : line.characters) {
        if (character.start + character.length <= start || character.start >= end) continue;
        box = found ? box.united(character.box) : character.box;
        found = true;
    }
    for (const RecognizedWord& word : line.words) {
        // Without the boxes of its characters, the words that hold a part of the range; with
        // them, also the words wholly in the range, whose box holds ink a character's box may
        // have missed (a dot boxed too narrow).
        const bool overlaps = word.start + word.length > start && word.start < end;
        const bool inside = word.start >= start && word.start + word.length <= end;
        if (line.characters.isEmpty() ? !overlaps : !(inside && word.length > 0)) continue;
        box = found ? box.united(word.box) : word.box;
        found = true;
    }
    // PIIDetector's findingBox answers an empty result with the box of the whole line.
    if (!found) return std::nullopt;
    return normalizedBox(box, imageSize);
}

}  // namespace tavrine
