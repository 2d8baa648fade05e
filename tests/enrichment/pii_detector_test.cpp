// The personal-data detector: what each pattern finds and rejects, the checks, the exact masks,
// the UTF-16 ranges and boxes of findings, their order, and the image path over a recogniser.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFuture>
#include <QImage>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "LogCapture.h"
#include "enrichment/PIIDetector.h"

namespace tavrine {

void PrintTo(const PIIDetection& d, std::ostream* os) {
    *os << piiTypeText(d.type).toStdString() << " \"" << d.text.toStdString() << "\" ("
        << d.boundingBox.x() << ", " << d.boundingBox.y() << ", " << d.boundingBox.width() << ", "
        << d.boundingBox.height() << ") " << d.confidence;
}

namespace {

// ---- Detection table --------------------------------------------------------------------------

// The lines of a case answer every range query with a box that spells the range out, so that a
// finding's box tells which UTF-16 code units matched: x = start / 1000, width = length / 1000,
// y = line / 10. Line i has confidence 0.5 + 0.1 i.
QRectF rangeBox(qsizetype line, qsizetype start, qsizetype length) {
    return QRectF(start / 1000.0, line / 10.0, length / 1000.0, 0.05);
}
float lineConfidence(qsizetype line) {
    return 0.5f + 0.1f * static_cast<float>(line);
}

QList<PIIDetectorObservation> rangeSpellingLines(const std::vector<const char16_t*>& texts) {
    QList<PIIDetectorObservation> lines;
    for (qsizetype i = 0; i < static_cast<qsizetype>(texts.size()); ++i) {
        lines.append({QString::fromUtf16(texts[i]), QRectF(0.0, i / 10.0, 1.0, 0.05),
                      lineConfidence(i), [i](qsizetype start, qsizetype length) {
                          return std::optional<QRectF>(rangeBox(i, start, length));
                      }});
    }
    return lines;
}

struct Finding {
    PIIType type;
    const char16_t* mask;
    qsizetype line;
    qsizetype start;   // UTF-16 offset in the line
    qsizetype length;  // UTF-16 code units
};

struct DetectCase {
    const char* name;
    std::vector<const char16_t*> lines;
    std::optional<QList<PIIType>> types;
    std::vector<Finding> expected;
};

std::ostream& operator<<(std::ostream& os, const DetectCase& c) {
    return os << c.name;
}

using T = PIIType;
const std::optional<QList<PIIType>> all = std::nullopt;

class PIIDetectTable : public ::testing::TestWithParam<DetectCase> {};

TEST_P(PIIDetectTable, FindsMasksAndLocates) {
    const DetectCase& c = GetParam();
    QList<PIIDetection> expected;
    for (const Finding& f : c.expected)
        expected.append({f.type, QString::fromUtf16(f.mask), rangeBox(f.line, f.start, f.length),
                         lineConfidence(f.line)});
    EXPECT_EQ(PIIDetector::detect(rangeSpellingLines(c.lines), c.types), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, PIIDetectTable,
    ::testing::Values(
        DetectCase{"sixteen digits in four groups passing the checksum",
                   {u"Card 4111 1111 1111 1111 exp 12/29"},
                   all,
                   {{T::creditCard, u"****-****-****-1111", 0, 5, 19}}},
        DetectCase{
            "the same number with its last digit changed", {u"Card 4111 1111 1111 1112"}, all, {}},
        DetectCase{"hyphenated groups",
                   {u"4111-1111-1111-1111"},
                   all,
                   {{T::creditCard, u"****-****-****-1111", 0, 0, 19}}},
        DetectCase{"thirteen digits",
                   {u"4111111111119"},
                   all,
                   {{T::creditCard, u"****-****-****-1119", 0, 0, 13}}},
        DetectCase{"nineteen digits",
                   {u"4111111111111111110"},
                   all,
                   {{T::creditCard, u"****-****-****-1110", 0, 0, 19}}},
        DetectCase{"twelve digits passing the checksum", {u"411111111117"}, all, {}},
        DetectCase{
            "twenty digits in a row passing the checksum", {u"41111111111111111115"}, all, {}},
        DetectCase{"a fifth group beyond nineteen digits is left out of the match",
                   {u"4111 1111 1111 1111 1234"},
                   all,
                   {{T::creditCard, u"****-****-****-1111", 0, 0, 19}}},
        DetectCase{
            "digits glued to letters have no word boundary", {u"x4111111111111111"}, all, {}},
        // Spaces and hyphens join neighbouring numbers into one candidate: the phone number and
        // the first group of the card pass the checksum together, and the card's last twelve
        // digits are too few on their own.
        DetectCase{"a phone number before a card runs into it",
                   {u"555-123-4567 4111 1111 1111 1111"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 12},
                    {T::creditCard, u"****-****-****-4111", 0, 0, 17}}}));

INSTANTIATE_TEST_SUITE_P(
    SocialSecurityNumbers, PIIDetectTable,
    ::testing::Values(
        DetectCase{"hyphenated", {u"SSN 123-45-6789."}, all, {{T::ssn, u"***-**-****", 0, 4, 11}}},
        DetectCase{
            "nine digits in a row", {u"123456789"}, all, {{T::ssn, u"***-**-****", 0, 0, 9}}},
        DetectCase{"lowest and highest valid parts",
                   {u"001-01-0001", u"899-99-9999"},
                   all,
                   {{T::ssn, u"***-**-****", 0, 0, 11}, {T::ssn, u"***-**-****", 1, 0, 11}}},
        DetectCase{"excluded areas, groups and serials",
                   {u"666-45-6789", u"000-12-3456", u"900-12-3456", u"999-12-3456", u"123-00-6789",
                    u"123-45-0000", u"666456789"},
                   all,
                   {}}));

INSTANTIATE_TEST_SUITE_P(
    EmailAddresses, PIIDetectTable,
    ::testing::Values(
        DetectCase{"first character and the whole domain stay",
                   {u"mail jane.doe@example.com now"},
                   all,
                   {{T::email, u"j***@example.com", 0, 5, 20}}},
        DetectCase{
            "several in a line, left to right",
            {u"a@b.co, x@mail.example.co.uk"},
            all,
            {{T::email, u"a***@b.co", 0, 0, 6}, {T::email, u"x***@mail.example.co.uk", 0, 8, 20}}},
        DetectCase{"offsets count UTF-16 code units",
                   {u"\U0001F600 a@b.co"},
                   all,
                   {{T::email, u"a***@b.co", 0, 3, 6}}},
        DetectCase{"a match ending inside a character is not a part of the line",
                   {u"a@b.com\u0301 c@d.org"},
                   all,
                   {{T::email, u"c***@d.org", 0, 9, 7}}},
        DetectCase{"a one-letter top-level domain is no address", {u"a@b.c"}, all, {}},
        DetectCase{"a match may begin where the previous one ended",
                   {u"a@b.com1x@c.de"},
                   all,
                   {{T::email, u"a***@b.com", 0, 0, 7}, {T::email, u"1***@c.de", 0, 7, 7}}},
        DetectCase{"the address after a failed one",
                   {u"ab@cd@ef.gh a@b.c@d.ef"},
                   all,
                   {{T::email, u"c***@ef.gh", 0, 3, 8}, {T::email, u"b***@d.ef", 0, 14, 8}}}));

INSTANTIATE_TEST_SUITE_P(
    PhoneNumbers, PIIDetectTable,
    ::testing::Values(
        DetectCase{
            "hyphenated", {u"Call 555-123-4567"}, all, {{T::phone, u"***-***-4567", 0, 5, 12}}},
        DetectCase{"dotted", {u"555.123.4567"}, all, {{T::phone, u"***-***-4567", 0, 0, 12}}},
        // The parentheses and the "+" are glyphs of the number too, and are masked with it.
        DetectCase{"area code in parentheses, the parenthesis included",
                   {u"(555)123-4567", u"tel (555)123-4567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 13}, {T::phone, u"***-***-4567", 1, 4, 13}}},
        DetectCase{"a space after the closing parenthesis",
                   {u"(555) 123-4567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 14}}},
        DetectCase{"country code, the plus included",
                   {u"+1-555-123-4567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 15}}}));

INSTANTIATE_TEST_SUITE_P(
    InternationalPhoneNumbers, PIIDetectTable,
    ::testing::Values(
        DetectCase{
            "the issue's line: an address split after its dot and a German number in spaces",
            {u"Contact: maria. lopez@example.org phone +49 30 1234567"},
            all,
            {{T::email, u"m***@example.org", 0, 9, 24}, {T::phone, u"***-***-4567", 0, 40, 14}}},
        DetectCase{"country code and groups parted by hyphens, dots or nothing",
                   {u"+49-30-1234567", u"+49.30.1234567", u"+4930123456"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 14},
                    {T::phone, u"***-***-4567", 1, 0, 14},
                    {T::phone, u"***-***-3456", 2, 0, 11}}},
        DetectCase{"an area code in parentheses after the country code",
                   {u"+1 (555) 123-4567", u"+49 (0)30 1234567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 17}, {T::phone, u"***-***-4567", 1, 0, 17}}},
        DetectCase{"groups of every length",
                   {u"UK +44 20 7946 0958", u"FR +33 1 23 45 67 89", u"JP +81 3-1234-5678"},
                   all,
                   {{T::phone, u"***-***-0958", 0, 3, 16},
                    {T::phone, u"***-***-6789", 1, 3, 17},
                    {T::phone, u"***-***-5678", 2, 3, 15}}},
        DetectCase{"00 before the country code",
                   {u"0049 30 1234567", u"0044 20 7946 0958"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 15}, {T::phone, u"***-***-0958", 1, 0, 17}}},
        DetectCase{"a number at the end of a sentence",
                   {u"Tel.: +49 30 1234567."},
                   all,
                   {{T::phone, u"***-***-4567", 0, 6, 14}}},
        DetectCase{"a number beyond fifteen digits gives up its last groups",
                   {u"+49 30 1234567 8888 9999"},
                   all,
                   {{T::phone, u"***-***-8888", 0, 0, 19}}}));

INSTANTIATE_TEST_SUITE_P(
    NationalPhoneNumbers, PIIDetectTable,
    ::testing::Values(
        DetectCase{"a trunk 0 and an area code, in parentheses or not",
                   {u"(030) 1234567", u"030 1234567", u"030-1234567", u"030/1234567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 13},
                    {T::phone, u"***-***-4567", 1, 0, 11},
                    {T::phone, u"***-***-4567", 2, 0, 11},
                    {T::phone, u"***-***-4567", 3, 0, 11}}},
        DetectCase{"subscriber numbers in groups",
                   {u"020 7946 0958", u"06 12 34 56 78", u"(030) 123-4567", u"030 12345-0"},
                   all,
                   {{T::phone, u"***-***-0958", 0, 0, 13},
                    {T::phone, u"***-***-5678", 1, 0, 14},
                    {T::phone, u"***-***-4567", 2, 0, 14},
                    {T::phone, u"***-***-3450", 3, 0, 11}}},
        DetectCase{"North American numbers with spaces and a leading 1",
                   {u"(555) 123-4567", u"555 123 4567", u"1-555-123-4567", u"1 (555) 123-4567"},
                   all,
                   {{T::phone, u"***-***-4567", 0, 0, 14},
                    {T::phone, u"***-***-4567", 1, 0, 12},
                    {T::phone, u"***-***-4567", 2, 0, 14},
                    {T::phone, u"***-***-4567", 3, 0, 16}}}));

INSTANTIATE_TEST_SUITE_P(
    NotPhoneNumbers, PIIDetectTable,
    ::testing::Values(
        DetectCase{
            "dates and times",
            {u"2024-01-15", u"15.01.2024", u"01.02.2024 10:30", u"01/02/2024 1030", u"12:30:45"},
            all,
            {}},
        DetectCase{
            "versions", {u"Version 1.2.3", u"10.0.19041.1", u"v2.10.4", u"0.12.3456789"}, all, {}},
        DetectCase{
            "prices", {u"$1,234.56", u"1 234 567,89 EUR", u"12.345.678,90", u"+12.5%"}, all, {}},
        DetectCase{
            "IPv4 addresses are addresses only",
            {u"192.168.1.100", u"010.001.000.255"},
            all,
            {{T::ipAddress, u"192***100", 0, 0, 13}, {T::ipAddress, u"010***255", 1, 0, 15}}},
        DetectCase{"too few or too many digits, or no country code",
                   {u"+1 2", u"+1234567", u"+0 123 456 789", u"030 12345", u"0301 2345"},
                   all,
                   {}},
        DetectCase{"runs of digits that are numbers of orders and accounts",
                   {u"Order 0012345678", u"ID 0301234567", u"Invoice 030123456789"},
                   all,
                   {}},
        DetectCase{"numbers inside words or longer numbers",
                   {u"x+49 30 1234567", u"+49 30 1234567x", u"1.030 1234567", u"0.030 1234567"},
                   all,
                   {}},
        DetectCase{"an ISBN", {u"ISBN 978-3-16-148410-0"}, all, {}}));

INSTANTIATE_TEST_SUITE_P(
    SplitReadings, PIIDetectTable,
    ::testing::Values(
        DetectCase{
            "an address split after a dot, before a dot, at the at sign or at an underscore",
            {u"maria. lopez@example.org", u"maria .lopez@example.org", u"maria.lopez@ example.org",
             u"maria.lopez @example.org", u"maria.lopez@example. org", u"maria_ lopez@example.org"},
            all,
            {{T::email, u"m***@example.org", 0, 0, 24},
             {T::email, u"m***@example.org", 1, 0, 24},
             {T::email, u"m***@example.org", 2, 0, 24},
             {T::email, u"m***@example.org", 3, 0, 24},
             {T::email, u"m***@example.org", 4, 0, 24},
             {T::email, u"m***@example.org", 5, 0, 24}}},
        DetectCase{"a key whose underscore was read as a space",
                   {u"sk 4eC39HqLyjWDarjtT1zdp7dc", u"STRIPE_KEY=sk 4eC39HqLyjWDarjtT1zdp7dc",
                    u"sk live 4eC39HqLyjWDarjtT1zdp7dc"},
                   all,
                   {{T::apiKey, u"sk_***7dc", 0, 0, 27},
                    {T::apiKey, u"sk_***7dc", 1, 11, 27},
                    {T::apiKey, u"sk_***7dc", 2, 0, 32}}},
        DetectCase{"a key split beside its underscore",
                   {u"sk_ 4eC39HqLyjWDarjtT1zdp7dc", u"token _ABCDEFGHIJKLMNOPQRSTUVWX"},
                   all,
                   {{T::apiKey, u"sk_***7dc", 0, 0, 28}, {T::apiKey, u"tok***VWX", 1, 0, 31}}},
        DetectCase{"a key with its environment",
                   {u"sk_live_4eC39HqLyjWDarjtT1zdp7dc", u"rk_test_4eC39HqLyjWDarjtT1zdp7dc"},
                   all,
                   {{T::apiKey, u"sk_***7dc", 0, 0, 32}, {T::apiKey, u"rk_***7dc", 1, 0, 32}}},
        DetectCase{"prose with split-looking gaps",
                   {u"end of sentence. Next", u"Mail us. Or call", u"file_ name.txt",
                    u"the api documentation", u"secret internationalization",
                    u"task 4eC39HqLyjWDarjtT1zdp7dc", u"sk  4eC39HqLyjWDarjtT1zdp7dc"},
                   all,
                   {}}));

INSTANTIATE_TEST_SUITE_P(
    ApiKeysAndAddresses, PIIDetectTable,
    ::testing::Values(
        DetectCase{"prefix and twenty or more characters",
                   {u"key sk-ABCDEFGHIJKLMNOPQRSTUVWXYZ123456"},
                   all,
                   {{T::apiKey, u"sk-***456", 0, 4, 35}}},
        DetectCase{"the prefix in any case",
                   {u"TOKEN_0123456789abcdefghij"},
                   all,
                   {{T::apiKey, u"TOK***hij", 0, 0, 26}}},
        DetectCase{"nineteen characters after the prefix", {u"sk-ABCDEFGHIJKLMNOPQRS"}, all, {}},
        DetectCase{"an IPv4 address",
                   {u"Server 192.168.1.10 up"},
                   all,
                   {{T::ipAddress, u"192***.10", 0, 7, 12}}},
        DetectCase{"a seven-character address",
                   {u"1.2.3.4"},
                   all,
                   {{T::ipAddress, u"1.2***3.4", 0, 0, 7}}},
        DetectCase{
            "leading zeros", {u"010.001.000.255"}, all, {{T::ipAddress, u"010***255", 0, 0, 15}}},
        DetectCase{"a part above 255", {u"10.0.0.256"}, all, {}}));

// \d is any decimal digit, so numbers in other scripts match the patterns; only the checks that
// parse ASCII digits (cards, social-security numbers, addresses) turn them away. Phone numbers
// have no check and are reported, masked with their own digits.
INSTANTIATE_TEST_SUITE_P(
    NonASCIIDigits, PIIDetectTable,
    ::testing::Values(
        DetectCase{"Arabic-Indic card number", {u"٤١١١ ١١١١ ١١١١ ١١١١"}, all, {}},
        DetectCase{"card number with one full-width digit", {u"4111 1111 1111 111１"}, all, {}},
        DetectCase{"full-width social-security number", {u"１２３-４５-６７８９"}, all, {}},
        DetectCase{"Arabic-Indic address", {u"١٩٢.١٦٨.١.١٠"}, all, {}},
        DetectCase{"Arabic-Indic phone number",
                   {u"٥٥٥-١٢٣-٤٥٦٧"},
                   all,
                   {{T::phone, u"***-***-٤٥٦٧", 0, 0, 12}}},
        DetectCase{"full-width phone number",
                   {u"５５５.１２３.４５６７"},
                   all,
                   {{T::phone, u"***-***-４５６７", 0, 0, 12}}}));

INSTANTIATE_TEST_SUITE_P(
    OrderAndKinds, PIIDetectTable,
    ::testing::Values(
        DetectCase{"no lines", {}, all, {}},
        DetectCase{"no kinds", {u"a@b.co 555-123-4567"}, QList<PIIType>{}, {}},
        DetectCase{
            "kinds of different sorts over the same characters are all reported",
            {u"sk_abcdefghijklmnopqrstuvwxyz@example.com"},
            all,
            {{T::email, u"s***@example.com", 0, 0, 41}, {T::apiKey, u"sk_***xyz", 0, 0, 29}}},
        DetectCase{"lines first, then kinds in the caller's order, then left to right",
                   {u"a@b.co 123-45-6789 c@d.co", u"e@f.co"},
                   QList<PIIType>{T::ssn, T::email},
                   {{T::ssn, u"***-**-****", 0, 7, 11},
                    {T::email, u"a***@b.co", 0, 0, 6},
                    {T::email, u"c***@d.co", 0, 19, 6},
                    {T::email, u"e***@f.co", 1, 0, 6}}},
        DetectCase{"a kind listed twice reports each match once",
                   {u"a@b.co"},
                   QList<PIIType>{T::email, T::email},
                   {{T::email, u"a***@b.co", 0, 0, 6}}},
        DetectCase{"only the kinds asked for",
                   {u"a@b.co 555-123-4567 1.2.3.4"},
                   QList<PIIType>{T::phone},
                   {{T::phone, u"***-***-4567", 0, 7, 12}}},
        DetectCase{"every kind in one line, in kind order",
                   {u"a@b.co 555-123-4567 4111111111111111 api_ABCDEFGHIJKLMNOPQRST 8.8.8.8 "
                    u"123-45-6789"},
                   all,
                   {{T::email, u"a***@b.co", 0, 0, 6},
                    {T::phone, u"***-***-4567", 0, 7, 12},
                    {T::creditCard, u"****-****-****-1111", 0, 20, 16},
                    {T::apiKey, u"api***RST", 0, 37, 24},
                    {T::ipAddress, u"8.8***8.8", 0, 62, 7},
                    {T::ssn, u"***-**-****", 0, 70, 11}}},
        DetectCase{"an API key found from the first prefix that is followed by enough characters",
                   {u"apikey_ABCDEFGHIJKLMNOPQRST"},
                   all,
                   {{T::apiKey, u"key***RST", 0, 3, 24}}}));

// ---- Boxes ------------------------------------------------------------------------------------

TEST(PIIDetector, LinesWithoutRangeBoxesGiveTheirFindingsTheClampedLineBox) {
    const QList<OCRObservation> lines{
        {QStringLiteral("a@b.co and c@d.co"), QRectF(-0.1, 0.2, 0.5, 0.1), 0.75f},
        {QStringLiteral("555-123-4567"), QRectF(0.9, 0.95, 0.2, 0.1), 0.5f},
    };
    const QList<PIIDetection> expected{
        {T::email, QStringLiteral("a***@b.co"), QRectF(0.0, 0.2, 0.4, 0.1), 0.75f},
        {T::email, QStringLiteral("c***@d.co"), QRectF(0.0, 0.2, 0.4, 0.1), 0.75f},
        {T::phone, QStringLiteral("***-***-4567"), QRectF(0.9, 0.95, 0.1, 0.05), 0.5f},
    };
    EXPECT_EQ(PIIDetector::detect(lines), expected);
}

TEST(PIIDetector, ARangeWithoutAnAnswerFallsBackToTheLineBox) {
    PIIDetectorObservation line{QStringLiteral("a@b.co c@d.co"), QRectF(0.1, 0.1, 0.8, 0.1), 1.0f,
                                [](qsizetype start, qsizetype) -> std::optional<QRectF> {
                                    if (start == 0) return QRectF(0.1, 0.1, 0.2, 0.1);
                                    return std::nullopt;
                                }};
    const QList<PIIDetection> found = PIIDetector::detect(QList<PIIDetectorObservation>{line});
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].boundingBox, QRectF(0.1, 0.1, 0.2, 0.1));
    EXPECT_EQ(found[1].boundingBox, QRectF(0.1, 0.1, 0.8, 0.1));
}

// A recogniser that, like some do, answers a range spanning words with the box of its first word
// only: each word of "Contact: maria. lopez@example.org phone +49 30 1234567" has the box x =
// start / 100, width = length / 100.
QRectF wordBox(qsizetype start, qsizetype length) {
    return QRectF(start / 100.0, 0.5, length / 100.0, 0.05);
}

TEST(PIIDetector, AFindingOverSeveralWordsCoversTheBoxOfEachWord) {
    const QString text = QStringLiteral("Contact: maria. lopez@example.org phone +49 30 1234567");
    const auto firstWordOnly = [text](qsizetype start, qsizetype length) -> std::optional<QRectF> {
        if (length <= 0) return std::nullopt;
        qsizetype end = start;
        while (end < start + length && !text.at(end).isSpace()) ++end;
        return wordBox(start, end - start);
    };
    const QList<PIIDetection> found = PIIDetector::detect(
        QList<PIIDetectorObservation>{{text, QRectF(0, 0.5, 0.6, 0.05), 0.8f, firstWordOnly}});

    ASSERT_EQ(found.size(), 2);
    // "maria." (9, 6) and "lopez@example.org" (16, 17).
    EXPECT_EQ(found[0].type, T::email);
    EXPECT_EQ(found[0].boundingBox, wordBox(9, 6).united(wordBox(16, 17)));
    // "+49" (40, 3), "30" (44, 2) and "1234567" (47, 7).
    EXPECT_EQ(found[1].type, T::phone);
    EXPECT_EQ(found[1].boundingBox, wordBox(40, 3).united(wordBox(44, 2)).united(wordBox(47, 7)));
}

TEST(PIIDetector, AWordOfAFindingWithoutABoxGivesTheFindingTheLineBox) {
    const QString text = QStringLiteral("+49 30 1234567");
    const auto lastWordUnknown = [](qsizetype start, qsizetype) -> std::optional<QRectF> {
        if (start >= 7) return std::nullopt;
        return wordBox(start, 3);
    };
    const QList<PIIDetection> found = PIIDetector::detect(
        QList<PIIDetectorObservation>{{text, QRectF(0.1, 0.5, 0.6, 0.05), 0.8f, lastWordUnknown}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].boundingBox, QRectF(0.1, 0.5, 0.6, 0.05));
}

TEST(PIIDetector, RecognisedWordsOfASplitAddressAreAllInItsBox) {
    // The reading parted the address after "maria.": two words with boxes of their own.
    OCRObservation line{QStringLiteral("mail maria. lopez@example.org"), QRectF(0, 0.2, 0.5, 0.1),
                        0.7f};
    line.words = {{0, 4, QRectF(0.00, 0.2, 0.08, 0.1)},
                  {5, 6, QRectF(0.10, 0.2, 0.10, 0.1)},
                  {12, 17, QRectF(0.22, 0.2, 0.28, 0.1)}};
    const QList<PIIDetection> found = PIIDetector::detect(QList<OCRObservation>{line});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].text, QStringLiteral("m***@example.org"));
    EXPECT_EQ(found[0].boundingBox, QRectF(0.10, 0.2, 0.40, 0.1));
}

struct ClampCase {
    QRectF in;
    QRectF out;
};

class ClampTable : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTable, CutsToTheUnitSquare) {
    EXPECT_EQ(PIIDetector::clampToUnitRect(GetParam().in), GetParam().out);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(
    Boxes, ClampTable,
    ::testing::Values(ClampCase{QRectF(0.2, 0.3, 0.4, 0.5), QRectF(0.2, 0.3, 0.4, 0.5)},
                      ClampCase{QRectF(-0.1, -0.2, 0.5, 0.5), QRectF(0.0, 0.0, 0.4, 0.3)},
                      ClampCase{QRectF(0.8, 0.7, 0.5, 0.5), QRectF(0.8, 0.7, 0.2, 0.3)},
                      ClampCase{QRectF(0.5, 0.5, -0.2, -0.3), QRectF(0.3, 0.2, 0.2, 0.3)},
                      ClampCase{QRectF(1.5, 1.5, 0.2, 0.2), QRectF(1.0, 1.0, 0.0, 0.0)},
                      ClampCase{QRectF(0.2, 0.3, 0.0, 0.5), QRectF(0, 0, 0, 0)},
                      ClampCase{QRectF(0.2, 0.3, 0.4, 0.0), QRectF(0, 0, 0, 0)},
                      ClampCase{QRectF(kNaN, 0.3, 0.4, 0.5), QRectF(0, 0, 0, 0)}));

// ---- Checks and masks called directly ---------------------------------------------------------

struct MaskCase {
    PIIType type;
    const char16_t* text;
    const char16_t* mask;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, MasksExactly) {
    EXPECT_EQ(PIIDetector::mask(QString::fromUtf16(GetParam().text), GetParam().type),
              QString::fromUtf16(GetParam().mask));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, MaskTable,
    ::testing::Values(
        MaskCase{T::email, u"jane@example.com", u"j***@example.com"},
        MaskCase{T::email, u"no-at-sign", u"***"},
        MaskCase{T::email, u"e\u0301@x.io", u"e\u0301***@x.io"}, MaskCase{T::phone, u"123", u"***"},
        MaskCase{T::phone, u"1-2-3-4", u"***-***-1234"}, MaskCase{T::creditCard, u"123", u"****"},
        MaskCase{T::creditCard, u"4111 1111 1111 1111", u"****-****-****-1111"},
        MaskCase{T::ssn, u"anything", u"***-**-****"}, MaskCase{T::ipAddress, u"1.2.3", u"***"},
        MaskCase{T::apiKey, u"abcdef", u"***"}, MaskCase{T::apiKey, u"abcdefg", u"abc***efg"},
        // Lengths count characters, not code units.
        MaskCase{T::apiKey, u"👍🏽👍🏽👍🏽x👍🏽👍🏽👍🏽",
                 u"👍🏽👍🏽👍🏽***👍🏽👍🏽👍🏽"}));

TEST(PIIDetector, LuhnCheckCountsThirteenToNineteenASCIIDigits) {
    EXPECT_TRUE(PIIDetector::luhnCheck(QStringLiteral("4111111111119")));
    EXPECT_TRUE(PIIDetector::luhnCheck(QStringLiteral("4111111111111111110")));
    EXPECT_TRUE(PIIDetector::luhnCheck(QStringLiteral("4111 1111-1111 1111")));
    EXPECT_FALSE(PIIDetector::luhnCheck(QStringLiteral("411111111117")));
    EXPECT_FALSE(PIIDetector::luhnCheck(QStringLiteral("41111111111111111115")));
    EXPECT_FALSE(PIIDetector::luhnCheck(QStringLiteral("4111111111111112")));
    EXPECT_FALSE(PIIDetector::luhnCheck(QString::fromUtf16(u"٤١١١١١١١١١١١١١١١")));
}

TEST(PIIDetector, IPv4CheckDropsEmptyPartsAndWantsFourASCIIPartsUpTo255) {
    EXPECT_TRUE(PIIDetector::isValidIPv4(QStringLiteral("255.255.255.255")));
    EXPECT_TRUE(PIIDetector::isValidIPv4(QStringLiteral("1..2.3.4")));
    EXPECT_FALSE(PIIDetector::isValidIPv4(QStringLiteral("1.2.3")));
    EXPECT_FALSE(PIIDetector::isValidIPv4(QStringLiteral("1.2.3.4.5")));
    EXPECT_FALSE(PIIDetector::isValidIPv4(QStringLiteral("1.2.3.+4")));
    EXPECT_FALSE(PIIDetector::isValidIPv4(QStringLiteral("1.2.3.99999999999999999999999")));
}

TEST(PIIDetector, SSNCheckWantsNineDigits) {
    EXPECT_TRUE(PIIDetector::isValidSSN(QStringLiteral("123 45 6789")));
    EXPECT_FALSE(PIIDetector::isValidSSN(QStringLiteral("12345678")));
    EXPECT_FALSE(PIIDetector::isValidSSN(QStringLiteral("1234567890")));
}

TEST(PIIDetector, KindsTravelAsTheirTextValues) {
    for (PIIType type : allPIITypes()) EXPECT_EQ(piiTypeFromText(piiTypeText(type)), type);
    EXPECT_EQ(piiTypeText(T::creditCard), QStringLiteral("creditCard"));
    EXPECT_EQ(piiTypeFromText(QStringLiteral("Email")), std::nullopt);
    EXPECT_EQ(piiTypeFromText(QString()), std::nullopt);
}

// ---- Bounded work ---------------------------------------------------------------------------

QString repeated(const QString& unit, qsizetype length) {
    QString text;
    while (text.size() < length) text += unit;
    return text.left(length);
}

TEST(PIIDetector, EveryLineUpToTheLengthBoundIsScannedInFull) {
    // The texts that make a pattern work hardest, each as long as a line may be: long runs of
    // the characters that patterns repeat, and of their separators. Each pattern must get
    // through them within its step bound, so that none of them is left unscanned.
    const qsizetype n = PIIDetector::maximumLineLength;
    const QStringList units = {"a",
                               "1",
                               "1 ",
                               "1-",
                               "1 -  ",
                               "a@",
                               "a.",
                               "@a.b",
                               "sk",
                               "1.",
                               "111.",
                               "a-",
                               "a@b.c",
                               "(123)4",
                               "123456789 ",
                               "Tok",
                               "sk_aaaaaaaaaaaaaaaaa ",
                               "a. ",
                               "a @",
                               "sk ",
                               "sk live ",
                               "+1 ",
                               "0 1 ",
                               "(0)",
                               "+49 (0)30 1234567 "};
    for (const QString& unit : units) {
        SCOPED_TRACE(unit.toStdString());
        const QString text = repeated(unit, n);
        const PIIDetector::Scan scan = PIIDetector::scan({{text, QRectF(0, 0, 1, 0.1), 1.0f, {}}});
        EXPECT_TRUE(scan.isComplete());
    }
    // An address at the end of the longest run is found.
    const QString address = repeated("a", n - 5) + QStringLiteral("@b.io");
    const QList<PIIDetection> found =
        PIIDetector::detect(QList<OCRObservation>{{address, QRectF(0, 0, 1, 0.1), 1.0f}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.front().text, QStringLiteral("a***@b.io"));
}

TEST(PIIDetector, ALineOverTheLengthBoundIsNotScannedAndNeverClean) {
    const QString tooLong =
        QStringLiteral("x@y.io ") + repeated("a", PIIDetector::maximumLineLength - 6);
    const QList<PIIDetectorObservation> lines = {{"a@b.co", QRectF(0, 0, 1, 0.1), 0.5f, {}},
                                                 {tooLong, QRectF(0, 0.1, 1, 0.1), 0.6f, {}},
                                                 {"c@d.co", QRectF(0, 0.2, 1, 0.1), 0.7f, {}}};
    const PIIDetector::Scan scan = PIIDetector::scan(lines);
    EXPECT_EQ(scan.unscannedLines, QList<qsizetype>{1});
    ASSERT_EQ(scan.detections.size(), 2);
    EXPECT_EQ(scan.detections[0].text, QStringLiteral("a***@b.co"));
    EXPECT_EQ(scan.detections[1].text, QStringLiteral("c***@d.co"));

    // detect has no list to give: it says how many lines it could not scan, and nothing more.
    try {
        PIIDetector::detect(lines);
        ADD_FAILURE() << "a line that was not scanned passed as clean";
    } catch (const PIIScanIncomplete& incomplete) {
        EXPECT_EQ(incomplete.unscannedLines(), 1);
        EXPECT_STREQ(incomplete.what(), "1 line of the text could not be scanned in full");
    }
    // One character less is scanned.
    const QList<PIIDetection> found = PIIDetector::detect(
        QList<PIIDetectorObservation>{{tooLong.chopped(1), QRectF(0, 0, 1, 0.1), 0.6f, {}}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.front().text, QStringLiteral("x***@y.io"));
}

TEST(PIIDetector, ScanningWritesNothingToTheLog) {
    test::LogCapture log;
    const QList<OCRObservation> lines{
        {QStringLiteral("jane@example.com 4111 1111 1111 1111"), QRectF(0, 0, 1, 1), 1.0f}};
    EXPECT_EQ(PIIDetector::detect(lines).size(), 2);
    EXPECT_TRUE(log.records().empty());
}

TEST(PIIDetector, ScansFromSeveralThreadsAtOnceAgree) {
    const QList<OCRObservation> lines{
        {QStringLiteral("a@b.co 555-123-4567 card 4111 1111 1111 1111 ip 10.0.0.1 ssn 123-45-6789"),
         QRectF(0, 0, 1, 0.1), 0.9f},
        {QStringLiteral("token-ABCDEFGHIJKLMNOPQRSTUVWXYZ \u0661\u0662\u0663"),
         QRectF(0, 0.1, 1, 0.1), 0.8f}};
    const QList<PIIDetection> expected = PIIDetector::detect(lines);
    ASSERT_EQ(expected.size(), 6);
    QList<QFuture<bool>> scans;
    for (int thread = 0; thread < 4; ++thread)
        scans.append(QtConcurrent::run([&lines, &expected] {
            for (int i = 0; i < 200; ++i)
                if (PIIDetector::detect(lines) != expected) return false;
            return true;
        }));
    for (QFuture<bool>& scan : scans) EXPECT_TRUE(scan.result());
}

// ---- The image path ---------------------------------------------------------------------------

class FakeRecognizer final : public TextLineRecognizing {
public:
    QList<RecognizedTextLine> lines;
    bool fail = false;
    mutable QThread* calledOn = nullptr;
    mutable QImage seen;

    QList<RecognizedTextLine> recognizeLines(const QImage& image) const override {
        calledOn = QThread::currentThread();
        seen = image;
        if (fail) throw std::runtime_error("recogniser cannot run");
        return lines;
    }
};

TEST(PIIDetectorImage, FindingsCarryTheBoxesOfTheirCharactersOffTheMainThread) {
    auto recognizer = std::make_shared<FakeRecognizer>();
    // The first line locates "555-123-4567" (7..19) sticking out on the right; everything else
    // is unknown.
    recognizer->lines = {
        {{QStringLiteral("Phone: 555-123-4567 a@b.co"), QRectF(0.1, 0.8, 0.8, 0.05), 0.9f},
         [](qsizetype start, qsizetype length) -> std::optional<QRectF> {
             if (start == 7 && length == 12) return QRectF(0.3, 0.8, 0.8, 0.05);
             return std::nullopt;
         }},
        {{QStringLiteral("IP 10.0.0.1"), QRectF(0.1, 0.7, 0.3, 0.05), 0.6f}, {}},
    };
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::white);

    const QList<PIIDetection> found = QCoro::waitFor(PIIDetector::detectInImage(recognizer, image));

    const QList<PIIDetection> expected{
        {T::email, QStringLiteral("a***@b.co"), QRectF(0.1, 0.8, 0.8, 0.05), 0.9f},
        {T::phone, QStringLiteral("***-***-4567"), QRectF(0.3, 0.8, 0.7, 0.05), 0.9f},
        {T::ipAddress, QStringLiteral("10.***0.1"), QRectF(0.1, 0.7, 0.3, 0.05), 0.6f},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(recognizer->seen, image);
    EXPECT_NE(recognizer->calledOn, nullptr);
    EXPECT_NE(recognizer->calledOn, QThread::currentThread());
}

TEST(PIIDetectorImage, KindsFilterTheImagePath) {
    auto recognizer = std::make_shared<FakeRecognizer>();
    recognizer->lines = {
        {{QStringLiteral("a@b.co 555-123-4567 123-45-6789"), QRectF(0, 0, 1, 0.1), 0.8f}, {}}};
    const QList<PIIDetection> found = QCoro::waitFor(PIIDetector::detectInImage(
        recognizer, QImage(4, 4, QImage::Format_RGB32), QList<PIIType>{T::ssn, T::phone}));
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].type, T::ssn);
    EXPECT_EQ(found[1].type, T::phone);
}

TEST(PIIDetectorImage, AnImageWithoutLinesGivesNoFindings) {
    auto recognizer = std::make_shared<FakeRecognizer>();
    EXPECT_TRUE(
        QCoro::waitFor(PIIDetector::detectInImage(recognizer, QImage(4, 4, QImage::Format_RGB32)))
            .isEmpty());
}

// What the awaiting caller catches (QCoro::waitFor does not carry exceptions itself).
QCoro::Task<QString> errorOfDetectInImage(std::shared_ptr<const TextLineRecognizing> recognizer) {
    QString caught = QStringLiteral("no error");
    try {
        QCoro::Task<QList<PIIDetection>> scanning =
            PIIDetector::detectInImage(recognizer, QImage(4, 4, QImage::Format_RGB32));
        co_await scanning;
    } catch (const std::runtime_error& error) {
        caught = QString::fromUtf8(error.what());
    }
    co_return caught;
}

TEST(PIIDetectorImage, ARecogniserFailureReachesTheCallerUnchanged) {
    auto recognizer = std::make_shared<FakeRecognizer>();
    recognizer->fail = true;
    EXPECT_EQ(QCoro::waitFor(errorOfDetectInImage(recognizer)),
              QStringLiteral("recogniser cannot run"));
}

}  // namespace
}  // namespace tavrine
