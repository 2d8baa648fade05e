#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "enrichment/TextLineRecognizing.h"
#include "model/OCRObservation.h"
#include "model/PIIDetectionResult.h"

namespace tavrine {

// The detector's input line: the recognised text, the normalised box of the whole line, the
// line's confidence, and a way to locate a part of the text (UTF-16 offsets of `text`); an empty
// function, like one that answers nothing, leaves every finding with the line's box.
struct PIIDetectorObservation {
    QString text;
    QRectF boundingBox;
    float confidence = 0.0f;
    TextRangeBoxFunction matchBoundingBox;

    // A recognised line: its findings carry the boxes of the words they lie in, or the line's box
    // when it has no words.
    static PIIDetectorObservation fromOCRObservation(const OCRObservation& observation);
};

// What detect throws when a line could not be scanned in full: longer than the detector takes, or
// a pattern ran out of its work or memory bound on it. Such a line is neither clean nor known to
// hold anything, so there is no list of findings to give. The message names only the number of
// lines, nothing of their text.
class PIIScanIncomplete : public std::runtime_error {
public:
    explicit PIIScanIncomplete(qsizetype unscannedLines);
    qsizetype unscannedLines() const { return m_unscannedLines; }

private:
    qsizetype m_unscannedLines;
};

// Finds e-mail addresses, phone numbers, payment-card numbers, API keys, IPv4 addresses and US
// social-security numbers in recognised lines. Every finding carries its kind, the masked form of
// the match (the match itself never leaves the detector), its box and the line's confidence.
// Stateless apart from the five regular expressions, each compiled once per process on first use;
// every function may run on any thread, several at once. Nothing here writes to the log.
//
// Phone numbers are international ("+49 30 1234567", "+1 (555) 123-4567", "+44 20 7946 0958",
// 8 to 15 digits), national with a trunk 0 ("030 1234567", "(030) 123-4567", "06 12 34 56 78",
// 9 to 12 digits) and North American ("(555) 123-4567", "555.123.4567"); groups are parted by
// spaces, hyphens, dots or slashes. A number that runs on into a word or into more digits joined
// by a dot, hyphen, slash, colon or comma (a date, a time, a version, a price), or that is four
// dotted groups of up to three digits (an address), is not a phone number.
//
// A reading may split an address or a key at a gap between glyphs: "maria. lopez@example.org",
// "lopez@ example.org", "sk 4eC39HqLyjWDarjtT1zdp7dc" (the "_" lost). Addresses and keys are also
// looked for in the line with the single spaces beside a ".", "@" or "_" between letters or
// digits taken out, and with the space between a key's prefix and a body of a key's shape read
// as "_"; such a finding spans the split parts, is masked as the joined text and lies over every
// part. A finding's box covers the box the line gives for its range and for each of its words.
//
// The work on a line is bounded whatever it holds: a line longer than maximumLineLength is not
// scanned, each pattern's matcher stops at matchTimeLimit steps of the regular-expression engine
// and matchStackLimit bytes of backtracking, and the phone scanner reads at most a number's worth
// of characters from each place. A line that meets a bound is not scanned.
class PIIDetector {
public:
    // UTF-16 code units; far more than a line of text across the widest screen.
    static constexpr qsizetype maximumLineLength = 4096;
    // In ICU's steps of the matching engine (10,000 saved states each): some milliseconds.
    static constexpr int32_t matchTimeLimit = 50;
    static constexpr int32_t matchStackLimit = 1 << 20;

    // The outcome of a scan: the findings of the lines that were scanned in full, and the
    // indexes of those that were not.
    struct Scan {
        QList<PIIDetection> detections;
        QList<qsizetype> unscannedLines;
        bool isComplete() const { return unscannedLines.isEmpty(); }
    };

    // Findings in line order, then in the order of `types` (all kinds in PIIType order when
    // absent; an empty list finds nothing), then left to right. A span matching several kinds
    // gives one finding per kind; a kind listed twice reports each of its matches once. Throws
    // PIIScanIncomplete when a line could not be scanned in full.
    static QList<PIIDetection> detect(const QList<PIIDetectorObservation>& observations,
                                      const std::optional<QList<PIIType>>& types = std::nullopt);
    // The same over recognised lines (fromOCRObservation).
    static QList<PIIDetection> detect(const QList<OCRObservation>& observations,
                                      const std::optional<QList<PIIType>>& types = std::nullopt);
    // The scan behind detect, which never throws: what was found, and which lines were not
    // scanned.
    static Scan scan(const QList<PIIDetectorObservation>& observations,
                     const std::optional<QList<PIIType>>& types = std::nullopt);

    // Recognises the image's lines on the global thread pool and scans them; findings carry the
    // box of just their characters where the recogniser can tell. A recogniser failure reaches
    // the caller unchanged, like PIIScanIncomplete. Await it from a thread with an event loop (the
    // main thread).
    static QCoro::Task<QList<PIIDetection>> detectInImage(
        std::shared_ptr<const TextLineRecognizing> recognizer, QImage image,
        std::optional<QList<PIIType>> types = std::nullopt);
    // The synchronous part of detectInImage.
    static QList<PIIDetection> recognizeLines(const TextLineRecognizing& recognizer,
                                              const QImage& image,
                                              const std::optional<QList<PIIType>>& types);

    // The checks and masks of the detection loop. "Digits" are the characters (grapheme
    // clusters) with a whole-number numeric value, in any script.
    static bool validate(const QString& text, PIIType type);
    static bool luhnCheck(const QString& text);
    static bool isValidIPv4(const QString& text);
    static bool isValidSSN(const QString& text);
    static QString mask(const QString& text, PIIType type);
    // Null, empty or non-finite rectangles become (0, 0, 0, 0); others are standardised and cut
    // to the unit square.
    static QRectF clampToUnitRect(const QRectF& rect);
};

}  // namespace tavrine
