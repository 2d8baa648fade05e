#include "enrichment/PIIDetector.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <QSet>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/concurrency/Tasks.h"

namespace tavrine {
namespace {

// ---- Characters -------------------------------------------------------------------------------

// Read-only ICU view of a QString's UTF-16 buffer; the QString must outlive it.
icu::UnicodeString unicodeView(const QString& text) {
    return icu::UnicodeString(false, reinterpret_cast<const char16_t*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

bool fitsICU(const QString& text) {
    return text.size() <= std::numeric_limits<int32_t>::max();
}

// The UTF-16 offsets at which the text's characters (extended grapheme clusters) begin, followed
// by the text's length.
QList<qsizetype> characterBoundaries(const QString& text) {
    QList<qsizetype> boundaries{0};
    if (text.isEmpty()) return boundaries;
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator.reset();
    }
    if (!iterator || !fitsICU(text)) {
        // Without the break rules each UTF-16 code point stands for itself.
        for (qsizetype i = 1; i <= text.size(); ++i)
            if (i == text.size() || !text.at(i).isLowSurrogate()) boundaries.append(i);
        return boundaries;
    }
    const icu::UnicodeString view = unicodeView(text);
    iterator->setText(view);
    iterator->first();
    for (int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next())
        boundaries.append(next);
    // Leave no reference to the caller's buffer behind.
    static const icu::UnicodeString nothing;
    iterator->setText(nothing);
    return boundaries;
}

QStringList characters(const QString& text) {
    const QList<qsizetype> boundaries = characterBoundaries(text);
    QStringList result;
    for (qsizetype i = 0; i + 1 < boundaries.size(); ++i)
        result.append(text.mid(boundaries[i], boundaries[i + 1] - boundaries[i]));
    return result;
}

// A character has a whole-number value when it is a single code point whose numeric value is a
// whole number (any script: "7", "٧", "７", "⑦", "万").
bool isDigitCharacter(const QString& character) {
    const QList<uint> codePoints = character.toUcs4();
    if (codePoints.size() != 1) return false;
    const double value = u_getNumericValue(static_cast<UChar32>(codePoints.front()));
    if (value == U_NO_NUMERIC_VALUE) return false;
    return std::isfinite(value) && value == std::floor(value) &&
           std::fabs(value) <= static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
}

QStringList digits(const QString& text) {
    QStringList result;
    for (const QString& character : characters(text))
        if (isDigitCharacter(character)) result.append(character);
    return result;
}

// Decimal parsing that accepts ASCII digits only (no sign, no other script).
std::optional<int64_t> parseASCIIDecimal(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    int64_t value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

QString lastDigits(const QStringList& digitList, qsizetype count) {
    return digitList.mid(digitList.size() - count).join(QString());
}

// ---- Patterns ---------------------------------------------------------------------------------

constexpr std::array<PIIType, 6> kAllTypes{PIIType::email,  PIIType::phone,     PIIType::creditCard,
                                           PIIType::apiKey, PIIType::ipAddress, PIIType::ssn};

size_t typeIndex(PIIType type) {
    return static_cast<size_t>(type);
}

struct PatternSource {
    const char16_t* text;
    uint32_t flags;
};

PatternSource patternSource(PIIType type) {
    switch (type) {
        case PIIType::email:
            // [a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}, in time linear in the line. The
            // local part runs to the "@" whatever character it starts at, and what follows the
            // "@" does not depend on that start, so a run either matches from where the search
            // reaches it (its first character, or the end of the previous match) or not at all:
            // the pattern starts nowhere else, and the local part never gives characters back
            // (none of them can be the "@").
            return {
                uR"((?:(?<![a-zA-Z0-9._%+\-])|\G)[a-zA-Z0-9._%+\-]++@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})",
                0};
        case PIIType::phone:
            return {uR"(\b(?:\+?1[-.]?)?\(?\d{3}\)?[-.]?\d{3}[-.]?\d{4}\b)", 0};
        case PIIType::creditCard:
            return {uR"(\b(?:\d[ \-]*?){13,19}\b)", 0};
        case PIIType::apiKey:
            return {uR"((?:sk|pk|api|key|token|secret|bearer)[-_]?[a-zA-Z0-9]{20,})",
                    UREGEX_CASE_INSENSITIVE};
        case PIIType::ipAddress:
            return {uR"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", 0};
        case PIIType::ssn:
            return {uR"(\b\d{3}[-]?\d{2}[-]?\d{4}\b)", 0};
    }
    return {u"", 0};
}

// Compiled once per kind on first use and kept for the life of the process; a compiled pattern
// only makes matchers afterwards, which is safe from several threads at once.
const icu::RegexPattern& pattern(PIIType type) {
    static std::array<std::once_flag, kAllTypes.size()> once;
    static std::array<std::unique_ptr<icu::RegexPattern>, kAllTypes.size()> compiled;
    const size_t index = typeIndex(type);
    std::call_once(once[index], [&] {
        const PatternSource source = patternSource(type);
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        compiled[index].reset(icu::RegexPattern::compile(icu::UnicodeString(source.text),
                                                         source.flags, parseError, status));
        // The six patterns are fixed and valid; a failure here is a broken build.
        if (U_FAILURE(status) || !compiled[index]) qFatal("personal-data pattern did not compile");
    });
    return *compiled[index];
}

struct Match {
    qsizetype start;
    qsizetype length;
};

// The matches of one kind in a line, left to right; nothing when the matcher met its time or
// stack bound (or failed) before the end of the line, so that a line is scanned in full or not
// at all.
std::optional<QList<Match>> matches(PIIType type, const QString& text) {
    QList<Match> result;
    if (text.isEmpty()) return result;
    if (text.size() > PIIDetector::maximumLineLength || !fitsICU(text)) return std::nullopt;
    const icu::UnicodeString view = unicodeView(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern(type).matcher(view, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    matcher->setTimeLimit(PIIDetector::matchTimeLimit, status);
    matcher->setStackLimit(PIIDetector::matchStackLimit, status);
    if (U_FAILURE(status)) return std::nullopt;
    while (matcher->find(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        result.append({start, end - start});
    }
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

QString deduplicationKey(qsizetype observationIndex, PIIType type, const Match& match) {
    return QStringLiteral("%1:%2:%3:%4")
        .arg(observationIndex)
        .arg(piiTypeText(type))
        .arg(match.start)
        .arg(match.length);
}

}  // namespace

// ---- Detection --------------------------------------------------------------------------------

PIIDetectorObservation PIIDetectorObservation::fromOCRObservation(
    const OCRObservation& observation) {
    TextRangeBoxFunction boxOfRange;
    if (!observation.words.isEmpty()) {
        boxOfRange = [words = observation.words](qsizetype start,
                                                 qsizetype length) -> std::optional<QRectF> {
            std::optional<QRectF> box;
            if (length <= 0) return box;
            for (const OCRWord& word : words) {
                if (word.start + word.length <= start || word.start >= start + length) continue;
                box = box ? box->united(word.boundingBox) : word.boundingBox;
            }
            return box;
        };
    }
    return {observation.text, observation.boundingBox, observation.confidence,
            std::move(boxOfRange)};
}

PIIScanIncomplete::PIIScanIncomplete(qsizetype unscannedLines)
    : std::runtime_error(unscannedLines == 1
                             ? std::string("1 line of the text could not be scanned in full")
                             : std::to_string(unscannedLines) +
                                   " lines of the text could not be scanned in full"),
      m_unscannedLines(unscannedLines) {}

PIIDetector::Scan PIIDetector::scan(const QList<PIIDetectorObservation>& observations,
                                    const std::optional<QList<PIIType>>& types) {
    const QList<PIIType> kinds = types ? *types : allPIITypes();
    Scan result;
    if (kinds.isEmpty()) return result;
    QSet<QString> seen;
    for (qsizetype i = 0; i < observations.size(); ++i) {
        const PIIDetectorObservation& observation = observations[i];
        const QString& text = observation.text;
        if (text.isEmpty()) continue;
        // Every kind runs over the line before anything of it is kept: a line that one kind
        // could not scan gives no findings at all.
        QList<std::pair<PIIType, QList<Match>>> found;
        bool scanned = true;
        for (PIIType type : kinds) {
            std::optional<QList<Match>> ofType = matches(type, text);
            if (!ofType) {
                scanned = false;
                break;
            }
            found.append({type, std::move(*ofType)});
        }
        if (!scanned) {
            result.unscannedLines.append(i);
            continue;
        }
        // A match must begin and end between characters to be a part of the line.
        const QList<qsizetype> boundaries = characterBoundaries(text);
        for (const auto& [type, ofType] : found) {
            for (const Match& match : ofType) {
                if (!std::binary_search(boundaries.begin(), boundaries.end(), match.start) ||
                    !std::binary_search(boundaries.begin(), boundaries.end(),
                                        match.start + match.length))
                    continue;
                const QString matched = text.mid(match.start, match.length);
                const QString key = deduplicationKey(i, type, match);
                if (seen.contains(key)) continue;
                if (!validate(matched, type)) continue;
                seen.insert(key);
                std::optional<QRectF> box;
                if (observation.matchBoundingBox)
                    box = observation.matchBoundingBox(match.start, match.length);
                result.detections.append(
                    PIIDetection{type, mask(matched, type),
                                 clampToUnitRect(box.value_or(observation.boundingBox)),
                                 observation.confidence});
            }
        }
    }
    return result;
}

QList<PIIDetection> PIIDetector::detect(const QList<PIIDetectorObservation>& observations,
                                        const std::optional<QList<PIIType>>& types) {
    Scan result = scan(observations, types);
    if (!result.isComplete()) throw PIIScanIncomplete(result.unscannedLines.size());
    return std::move(result.detections);
}

QList<PIIDetection> PIIDetector::detect(const QList<OCRObservation>& observations,
                                        const std::optional<QList<PIIType>>& types) {
    QList<PIIDetectorObservation> lines;
    lines.reserve(observations.size());
    for (const OCRObservation& observation : observations)
        lines.append(PIIDetectorObservation::fromOCRObservation(observation));
    return detect(lines, types);
}

QCoro::Task<QList<PIIDetection>> PIIDetector::detectInImage(
    std::shared_ptr<const TextLineRecognizing> recognizer, QImage image,
    std::optional<QList<PIIType>> types) {
    auto scan = [recognizer, image, types] {
        if (!recognizer) throw std::invalid_argument("no text recogniser");
        return recognizeLines(*recognizer, image, types);
    };
    QCoro::Task<QList<PIIDetection>> scanning = runInBackground(std::move(scan));
    QList<PIIDetection> detections = co_await scanning;
    co_return detections;
}

QList<PIIDetection> PIIDetector::recognizeLines(const TextLineRecognizing& recognizer,
                                                const QImage& image,
                                                const std::optional<QList<PIIType>>& types) {
    const QList<RecognizedTextLine> lines = recognizer.recognizeLines(image);
    QList<PIIDetectorObservation> observations;
    observations.reserve(lines.size());
    for (const RecognizedTextLine& line : lines)
        observations.append({line.observation.text, line.observation.boundingBox,
                             line.observation.confidence, line.boundingBoxForRange});
    return detect(observations, types);
}

// ---- Checks -----------------------------------------------------------------------------------

bool PIIDetector::validate(const QString& text, PIIType type) {
    switch (type) {
        case PIIType::creditCard:
            return luhnCheck(text);
        case PIIType::ipAddress:
            return isValidIPv4(text);
        case PIIType::ssn:
            return isValidSSN(text);
        case PIIType::email:
        case PIIType::phone:
        case PIIType::apiKey:
            return true;
    }
    return false;
}

bool PIIDetector::luhnCheck(const QString& text) {
    const QStringList digitList = digits(text);
    if (digitList.size() < 13 || digitList.size() > 19) return false;
    int sum = 0;
    for (qsizetype position = 0; position < digitList.size(); ++position) {
        // Only the ASCII digits convert, so a number in another script never passes.
        const std::optional<int64_t> digit =
            parseASCIIDecimal(digitList[digitList.size() - 1 - position]);
        if (!digit) return false;
        int value = static_cast<int>(*digit);
        if (position % 2 == 1) {
            value *= 2;
            if (value > 9) value -= 9;
        }
        sum += value;
    }
    return sum % 10 == 0;
}

bool PIIDetector::isValidIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        const std::optional<int64_t> value = parseASCIIDecimal(part);
        if (!value || *value > 255) return false;
    }
    return true;
}

bool PIIDetector::isValidSSN(const QString& text) {
    const QStringList digitList = digits(text);
    if (digitList.size() != 9) return false;
    const std::optional<int64_t> area = parseASCIIDecimal(digitList.mid(0, 3).join(QString()));
    const std::optional<int64_t> group = parseASCIIDecimal(digitList.mid(3, 2).join(QString()));
    const std::optional<int64_t> serial = parseASCIIDecimal(digitList.mid(5, 4).join(QString()));
    if (!area || !group || !serial) return false;
    return *area >= 1 && *area <= 899 && *area != 666 && *group >= 1 && *serial >= 1;
}

// ---- Masks and boxes --------------------------------------------------------------------------

QString PIIDetector::mask(const QString& text, PIIType type) {
    switch (type) {
        case PIIType::email: {
            const qsizetype at = text.indexOf(QLatin1Char('@'));
            if (at < 0) return QStringLiteral("***");
            const QStringList chars = characters(text);
            return chars.front() + QStringLiteral("***") + text.mid(at);
        }
        case PIIType::phone: {
            const QStringList digitList = digits(text);
            if (digitList.size() < 4) return QStringLiteral("***");
            return QStringLiteral("***-***-") + lastDigits(digitList, 4);
        }
        case PIIType::creditCard: {
            const QStringList digitList = digits(text);
            if (digitList.size() < 4) return QStringLiteral("****");
            return QStringLiteral("****-****-****-") + lastDigits(digitList, 4);
        }
        case PIIType::ssn:
            return QStringLiteral("***-**-****");
        case PIIType::apiKey:
        case PIIType::ipAddress: {
            const QStringList chars = characters(text);
            if (chars.size() < 7) return QStringLiteral("***");
            return chars.mid(0, 3).join(QString()) + QStringLiteral("***") +
                   chars.mid(chars.size() - 3).join(QString());
        }
    }
    return QStringLiteral("***");
}

QRectF PIIDetector::clampToUnitRect(const QRectF& rect) {
    const bool finite = std::isfinite(rect.x()) && std::isfinite(rect.y()) &&
                        std::isfinite(rect.width()) && std::isfinite(rect.height());
    if (!finite || rect.width() == 0 || rect.height() == 0) return QRectF(0, 0, 0, 0);
    const QRectF standard = rect.normalized();
    const double minX = std::clamp(standard.left(), 0.0, 1.0);
    const double minY = std::clamp(standard.top(), 0.0, 1.0);
    const double maxX = std::clamp(standard.right(), minX, 1.0);
    const double maxY = std::clamp(standard.bottom(), minY, 1.0);
    return QRectF(minX, minY, maxX - minX, maxY - minY);
}

}  // namespace tavrine
