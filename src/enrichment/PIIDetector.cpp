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
#include <initializer_list>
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
            // Found by findPhoneNumbers, not by a pattern.
            return {u"", 0};
        case PIIType::creditCard:
            return {uR"(\b(?:\d[ \-]*?){13,19}\b)", 0};
        case PIIType::apiKey:
            // A prefix, a separator, an optional "live" or "test" part ("sk_live_..."), then a
            // body of twenty or more letters and digits.
            return {
                uR"((?:sk|pk|rk|api|key|token|secret|bearer)[-_]?(?:(?:live|test)[-_])?)"
                uR"([a-zA-Z0-9]{20,})",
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
        // The patterns are fixed and valid; a failure here is a broken build.
        if (U_FAILURE(status) || !compiled[index]) qFatal("personal-data pattern did not compile");
    });
    return *compiled[index];
}

struct Match {
    qsizetype start;
    qsizetype length;
};

// ---- Phone numbers ----------------------------------------------------------------------------
//
// Found by a scanner rather than a pattern: a number is a run of digit groups whose shape tells a
// phone number from a date, a version, a price or an address, and each place where a number may
// start reads at most a phone number's worth of characters, so the work stays linear in the line.

// The code point at i and the offset just after it.
char32_t codePointAt(const QString& text, qsizetype i, qsizetype* next) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *next = i + 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *next = i + 1;
    return c.unicode();
}

// The code point that ends at i (i > 0) and the offset where it starts.
char32_t codePointBefore(const QString& text, qsizetype i, qsizetype* start) {
    const QChar c = text.at(i - 1);
    if (c.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate()) {
        *start = i - 2;
        return QChar::surrogateToUcs4(text.at(i - 2), c);
    }
    *start = i - 1;
    return c.unicode();
}

// A decimal digit of any script, as \d matches it.
bool isDecimalDigit(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isWordCharacter(char32_t c) {
    return c == U'_' || u_isalnum(static_cast<UChar32>(c));
}

// The characters that part the groups of a written number.
bool isGroupSeparator(QChar c) {
    return c == u' ' || c == u'-' || c == u'.' || c == u'/';
}

// The characters that join a number to more digits: a date, a time, a decimal, a range.
bool isNumberJoiner(char32_t c) {
    return c == U'.' || c == U'-' || c == U'/' || c == U':' || c == U',';
}

// E.164: no phone number has more digits.
constexpr int kMostPhoneDigits = 15;

// One group of digits of a number: "030", or "(030)" in parentheses.
struct DigitGroup {
    qsizetype start = 0;  // the "(" of a group in parentheses
    qsizetype end = 0;
    int digits = 0;
    bool parenthesised = false;
    std::array<int, 3> lead{-1, -1, -1};  // the values of its first three digits (-1: none)
    bool leadingZero = false;
    bool isOne = false;            // the single digit 1
    char16_t separatorBefore = 0;  // none: the first group, or one written against a parenthesis
};

// The group at i, reading at most one digit more than a phone number has.
std::optional<DigitGroup> readDigitGroup(const QString& text, qsizetype i) {
    DigitGroup group;
    group.start = i;
    qsizetype at = i;
    if (at < text.size() && text.at(at) == u'(') {
        group.parenthesised = true;
        ++at;
    }
    while (at < text.size() && group.digits <= kMostPhoneDigits) {
        qsizetype next = at;
        const char32_t c = codePointAt(text, at, &next);
        if (!isDecimalDigit(c)) break;
        if (group.digits < 3) group.lead[group.digits] = u_charDigitValue(static_cast<UChar32>(c));
        ++group.digits;
        at = next;
    }
    if (group.digits == 0 || group.digits > kMostPhoneDigits) return std::nullopt;
    if (group.parenthesised) {
        if (at >= text.size() || text.at(at) != u')') return std::nullopt;
        ++at;
    }
    group.end = at;
    group.leadingZero = group.lead[0] == 0;
    group.isOne = group.digits == 1 && group.lead[0] == 1 && !group.parenthesised;
    return group;
}

// The groups of the number that starts at i (after its "+", when it has one): each after a single
// separator, or written against a group in parentheses. Reading stops once there are more digits
// than a phone number has.
QList<DigitGroup> readDigitGroups(const QString& text, qsizetype i) {
    QList<DigitGroup> groups;
    std::optional<DigitGroup> first = readDigitGroup(text, i);
    if (!first) return groups;
    groups.append(*first);
    int digits = first->digits;
    qsizetype at = first->end;
    while (digits <= kMostPhoneDigits && at < text.size()) {
        char16_t separator = 0;
        qsizetype next = at;
        if (isGroupSeparator(text.at(next))) separator = text.at(next++).unicode();
        const bool againstParenthesis =
            groups.constLast().parenthesised || (next < text.size() && text.at(next) == u'(');
        if (separator == 0 && !againstParenthesis) break;
        std::optional<DigitGroup> group = readDigitGroup(text, next);
        if (!group) break;
        group->separatorBefore = separator;
        groups.append(*group);
        digits += group->digits;
        at = group->end;
    }
    return groups;
}

int digitCount(const QList<DigitGroup>& groups, qsizetype count) {
    int digits = 0;
    for (qsizetype i = 0; i < count; ++i) digits += groups[i].digits;
    return digits;
}

// Four groups of at most three digits parted by dots: an IPv4 address, or a version.
bool looksLikeAddress(const QList<DigitGroup>& groups, qsizetype count) {
    if (count != 4) return false;
    for (qsizetype i = 0; i < count; ++i) {
        const DigitGroup& group = groups[i];
        if (group.parenthesised || group.digits > 3) return false;
        if (i > 0 && group.separatorBefore != u'.') return false;
    }
    return true;
}

// "+" (or "00") and a country code, then groups parted by spaces, hyphens, dots or slashes, or in
// parentheses ("+49 (0)30 1234567", "+1 (555) 123-4567", "0044 20 7946 0958"): 8 to 15 digits
// after the "+" or "00", a trunk "(0)" not counted.
bool isInternationalNumber(const QList<DigitGroup>& groups, qsizetype count, bool afterPlus) {
    const DigitGroup& country = groups.front();
    if (country.parenthesised) return false;
    int digits = 0;
    if (afterPlus) {
        if (country.leadingZero) return false;
    } else {
        // "00" and a country code that does not start with 0, in two groups or more: a run of
        // digits with leading zeros is more often a number of an order or an account.
        if (count < 2 || country.lead[0] != 0 || country.lead[1] != 0) return false;
        const int countryLead = country.digits == 2 ? groups[1].lead[0] : country.lead[2];
        if (countryLead <= 0) return false;
        digits = -2;
    }
    for (qsizetype i = 0; i < count; ++i) {
        const DigitGroup& group = groups[i];
        const bool trunk = group.parenthesised && group.digits == 1 && group.leadingZero;
        if (!trunk) digits += group.digits;
    }
    return digits >= 8 && digits <= kMostPhoneDigits;
}

// A national number with its trunk prefix: an area code of two or more digits starting with one
// 0, perhaps in parentheses, then the subscriber's groups ("030 1234567", "(030) 123-4567",
// "020 7946 0958", "06 12 34 56 78", "030/1234567"): 9 to 12 digits in two groups or more (a
// run of digits with a leading zero is more often an order's or an account's). Past the first
// separator every separator is the same, so that a date and a time ("01.02.2024 10") are not one
// number.
bool isNationalNumber(const QList<DigitGroup>& groups, qsizetype count) {
    const DigitGroup& area = groups.front();
    if (count < 2 || !area.leadingZero || area.digits < 2 || area.lead[1] == 0) return false;
    const int digits = digitCount(groups, count);
    if (digits < 9 || digits > 12) return false;
    // Three, two and four digits parted by hyphens are a social-security number.
    if (count == 3 && area.digits == 3 && groups[1].digits == 2 && groups[2].digits == 4 &&
        groups[1].separatorBefore == u'-' && groups[2].separatorBefore == u'-')
        return false;
    for (qsizetype i = 1; i < count; ++i) {
        if (groups[i].parenthesised) return false;
        if (i >= 3 && groups[i].separatorBefore != groups[2].separatorBefore) return false;
    }
    return true;
}

// A North American number: an optional leading 1, a three-digit area code (perhaps in
// parentheses) that starts with 2 to 9, three digits and four ("(555) 123-4567", "555.123.4567",
// "1-555-123-4567", "5551234567"), parted by spaces, hyphens or dots where they are parted.
bool isNorthAmericanNumber(const QList<DigitGroup>& groups, qsizetype count) {
    qsizetype first = 0;
    if (count > 1 && groups.front().isOne && groups[1].separatorBefore != 0) first = 1;
    // No area code starts with 0 or 1: "0301234567" is not one of these.
    if (first >= count || groups[first].lead[0] < 2) return false;
    int position = 0;
    for (qsizetype i = first; i < count; ++i) {
        const DigitGroup& group = groups[i];
        if (group.parenthesised && (i != first || group.digits != 3)) return false;
        if (i > 0 && group.separatorBefore == u'/') return false;
        // The groups may part the ten digits only after the area code and after the exchange.
        if (i > first && position != 3 && position != 6) return false;
        position += group.digits;
    }
    return position == 10;
}

// Whether a number may start at i: not inside a word or a longer number.
bool mayStartNumber(const QString& text, qsizetype i) {
    if (i == 0) return true;
    qsizetype before = 0;
    const char32_t previous = codePointBefore(text, i, &before);
    if (isWordCharacter(previous) || previous == U'+' || previous == U'@') return false;
    if (isNumberJoiner(previous) && before > 0) {
        qsizetype ignored = 0;
        if (isDecimalDigit(codePointBefore(text, before, &ignored))) return false;
    }
    return true;
}

// Whether a number may end at i: not inside a word or a longer number.
bool mayEndNumber(const QString& text, qsizetype i) {
    if (i >= text.size()) return true;
    qsizetype next = i;
    const char32_t following = codePointAt(text, i, &next);
    if (isWordCharacter(following) || following == U'@') return false;
    if (isNumberJoiner(following) && next < text.size()) {
        qsizetype ignored = 0;
        if (isDecimalDigit(codePointAt(text, next, &ignored))) return false;
    }
    return true;
}

// The phone numbers of a line, left to right, each the longest that starts where it starts.
QList<Match> findPhoneNumbers(const QString& text) {
    QList<Match> found;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype next = i;
        const char32_t c = codePointAt(text, i, &next);
        const bool international = c == U'+';
        if ((international || c == U'(' || isDecimalDigit(c)) && mayStartNumber(text, i)) {
            // After a "+" comes the country code itself.
            const QList<DigitGroup> groups = readDigitGroups(text, international ? next : i);
            for (qsizetype count = groups.size(); count > 0; --count) {
                const qsizetype end = groups[count - 1].end;
                if (looksLikeAddress(groups, count) || !mayEndNumber(text, end)) continue;
                const bool phone = international ? isInternationalNumber(groups, count, true)
                                                 : isInternationalNumber(groups, count, false) ||
                                                       isNationalNumber(groups, count) ||
                                                       isNorthAmericanNumber(groups, count);
                if (!phone) continue;
                found.append({i, end - i});
                next = end;
                break;
            }
        }
        i = next;
    }
    return found;
}

// ---- Readings split at a separator ------------------------------------------------------------
//
// A reading may part an address or a key where its glyphs leave a gap: "maria. lopez@example.org"
// for "maria.lopez@example.org", "sk 4eC39HqLyjWDarjtT1zdp7dc" for "sk_4eC39HqLyjWDarjtT1zdp7dc"
// (an underscore on the baseline is easily lost). The joined reading takes out the single spaces
// beside a ".", "@" or "_" between letters or digits, and puts back the "_" between a key's
// prefix and a body that has a key's shape; the address and key patterns then run over it too.
// Prose gains nothing from the join: "end of sentence.Next" is neither an address nor a key.

struct JoinedReading {
    QString text;
    // For each UTF-16 unit of the joined text, its offset in the line.
    QList<qsizetype> origin;
};

bool isASCIIAlnum(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool isSplitSeparator(QChar c) {
    return c == u'.' || c == u'@' || c == u'_';
}

// The start of the run of ASCII letters and digits that ends at end.
qsizetype alnumRunStart(const QString& text, qsizetype end) {
    qsizetype start = end;
    while (start > 0 && isASCIIAlnum(text.at(start - 1))) --start;
    return start;
}

// The end of the run of ASCII letters and digits that starts at start.
qsizetype alnumRunEnd(const QString& text, qsizetype start) {
    qsizetype end = start;
    while (end < text.size() && isASCIIAlnum(text.at(end))) ++end;
    return end;
}

bool isOneOf(QStringView word, std::initializer_list<const char*> choices) {
    for (const char* choice : choices)
        if (word.compare(QLatin1String(choice), Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool isKeyPrefix(QStringView word) {
    return isOneOf(word, {"sk", "pk", "rk", "api", "key", "token", "secret", "bearer"});
}

bool isKeyEnvironment(QStringView word) {
    return isOneOf(word, {"live", "test"});
}

// A key's body: twenty or more letters and digits, with a digit or with capitals and small
// letters mixed past its first letter, as random characters have and words of prose do not.
bool isKeyBody(QStringView body) {
    if (body.size() < 20) return false;
    bool digit = false;
    bool upper = false;
    bool lower = false;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (!isASCIIAlnum(c)) return false;
        digit = digit || c.isDigit();
        if (i > 0) {
            upper = upper || c.isUpper();
            lower = lower || c.isLower();
        }
    }
    return digit || (upper && lower);
}

// Whether the word that ends at end is a key's prefix standing at the start of a word, or its
// environment right after one ("sk_live", "sk live").
bool endsKeyPrefix(const QString& text, qsizetype end) {
    const qsizetype start = alnumRunStart(text, end);
    const QStringView word = QStringView(text).mid(start, end - start);
    if (isKeyPrefix(word)) return true;
    if (!isKeyEnvironment(word) || start < 2) return false;
    const QChar joiner = text.at(start - 1);
    if (joiner != u'_' && joiner != u'-' && joiner != u' ') return false;
    const qsizetype prefixStart = alnumRunStart(text, start - 1);
    return isOneOf(QStringView(text).mid(prefixStart, start - 1 - prefixStart), {"sk", "pk", "rk"});
}

// Whether what starts at start is a key's body, or its environment and then a body.
bool startsKeyBody(const QString& text, qsizetype start) {
    const qsizetype end = alnumRunEnd(text, start);
    const QStringView word = QStringView(text).mid(start, end - start);
    if (isKeyBody(word)) return true;
    if (!isKeyEnvironment(word) || end + 1 >= text.size()) return false;
    const QChar joiner = text.at(end);
    if (joiner != u'_' && joiner != u'-' && joiner != u' ') return false;
    const qsizetype bodyEnd = alnumRunEnd(text, end + 1);
    return isKeyBody(QStringView(text).mid(end + 1, bodyEnd - end - 1));
}

// The line with the spaces of split addresses and keys taken out; nothing when it has none.
std::optional<JoinedReading> joinSplitParts(const QString& text) {
    JoinedReading joined;
    bool changed = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u' ' && i >= 1 && i + 1 < n) {
            const QChar before = text.at(i - 1);
            const QChar after = text.at(i + 1);
            const bool splitAfterSeparator = isSplitSeparator(before) && i >= 2 &&
                                             isASCIIAlnum(text.at(i - 2)) && isASCIIAlnum(after);
            const bool splitBeforeSeparator = isSplitSeparator(after) && i + 2 < n &&
                                              isASCIIAlnum(before) && isASCIIAlnum(text.at(i + 2));
            if (splitAfterSeparator || splitBeforeSeparator) {
                changed = true;
                continue;
            }
        }
        if (c == u' ' && i >= 2 && i + 1 < n && isASCIIAlnum(text.at(i - 1)) &&
            isASCIIAlnum(text.at(i + 1)) && endsKeyPrefix(text, i) && startsKeyBody(text, i + 1)) {
            // A key's prefix stands at the start of a word: "sk" in "task 4eC..." does not.
            const qsizetype wordStart = alnumRunStart(text, i);
            const bool prefixStartsWord = wordStart == 0 || !isASCIIAlnum(text.at(wordStart - 1));
            if (prefixStartsWord) {
                joined.text.append(u'_');
                joined.origin.append(i);
                changed = true;
                continue;
            }
        }
        joined.text.append(c);
        joined.origin.append(i);
    }
    if (!changed) return std::nullopt;
    return joined;
}

// The matches of one kind in a line, left to right; nothing when the matcher met its time or
// stack bound (or failed) before the end of the line, so that a line is scanned in full or not
// at all.
std::optional<QList<Match>> matches(PIIType type, const QString& text) {
    QList<Match> result;
    if (text.isEmpty()) return result;
    if (text.size() > PIIDetector::maximumLineLength || !fitsICU(text)) return std::nullopt;
    if (type == PIIType::phone) return findPhoneNumbers(text);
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

namespace {

// One match of a kind in a line: its UTF-16 range in the line and the text it stands for (the
// joined text of a split address or key).
struct Finding {
    qsizetype start;
    qsizetype length;
    QString value;
};

// The matches of one kind, in the line and in its joined reading, left to right; a match that lies
// inside another of the kind is left out (the joined reading's "maria.lopez@example.org" holds
// the line's "lopez@example.org"). Nothing when a matcher met its bound.
std::optional<QList<Finding>> findingsOfKind(PIIType type, const QString& text,
                                             const std::optional<JoinedReading>& joined) {
    const std::optional<QList<Match>> direct = matches(type, text);
    if (!direct) return std::nullopt;
    QList<Finding> found;
    for (const Match& match : *direct)
        found.append({match.start, match.length, text.mid(match.start, match.length)});
    if (!joined || (type != PIIType::email && type != PIIType::apiKey)) return found;

    const std::optional<QList<Match>> rejoined = matches(type, joined->text);
    if (!rejoined) return std::nullopt;
    for (const Match& match : *rejoined) {
        const qsizetype start = joined->origin[match.start];
        const qsizetype end = joined->origin[match.start + match.length - 1] + 1;
        found.append({start, end - start, joined->text.mid(match.start, match.length)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });
    QList<Finding> outermost;
    qsizetype reach = -1;
    for (const Finding& finding : found) {
        // Sorted by start and, at one start, longest first: a match ending within the reach of
        // an earlier one lies inside it.
        if (finding.start + finding.length <= reach) continue;
        outermost.append(finding);
        reach = finding.start + finding.length;
    }
    return outermost;
}

// The box of a finding: what the line tells for its range, united with what it tells for each of
// its words, so that a box that only reaches from the first word to the last (or covers one
// word) still covers every glyph. The line's box when the line cannot tell for any part.
QRectF findingBox(const PIIDetectorObservation& observation, qsizetype start, qsizetype length) {
    if (!observation.matchBoundingBox) return observation.boundingBox;
    std::optional<QRectF> box = observation.matchBoundingBox(start, length);
    if (!box) return observation.boundingBox;
    const QString& text = observation.text;
    const qsizetype end = start + length;
    qsizetype wordStart = -1;
    for (qsizetype i = start; i <= end; ++i) {
        const bool space = i == end || text.at(i).isSpace();
        if (!space && wordStart < 0) wordStart = i;
        if (!space || wordStart < 0) continue;
        if (wordStart == start && i == end) break;  // one word: the range itself
        const std::optional<QRectF> word = observation.matchBoundingBox(wordStart, i - wordStart);
        if (!word) return observation.boundingBox;
        box = box->united(*word);
        wordStart = -1;
    }
    return *box;
}

}  // namespace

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
        const std::optional<JoinedReading> joined =
            text.size() <= maximumLineLength ? joinSplitParts(text) : std::nullopt;
        // Every kind runs over the line before anything of it is kept: a line that one kind
        // could not scan gives no findings at all.
        QList<std::pair<PIIType, QList<Finding>>> found;
        bool scanned = true;
        for (PIIType type : kinds) {
            std::optional<QList<Finding>> ofType = findingsOfKind(type, text, joined);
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
            for (const Finding& finding : ofType) {
                const Match match{finding.start, finding.length};
                if (!std::binary_search(boundaries.begin(), boundaries.end(), match.start) ||
                    !std::binary_search(boundaries.begin(), boundaries.end(),
                                        match.start + match.length))
                    continue;
                const QString key = deduplicationKey(i, type, match);
                if (seen.contains(key)) continue;
                if (!validate(finding.value, type)) continue;
                seen.insert(key);
                result.detections.append(PIIDetection{
                    type, mask(finding.value, type),
                    clampToUnitRect(findingBox(observation, match.start, match.length)),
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
