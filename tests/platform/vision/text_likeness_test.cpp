/*
 * Checks what textOfRecognizedLine keeps of a line, on lines made by hand, so that no engine or
 * image is needed. readLine lays words out on a fixed grid, which makes each expected offset and
 * box a matter of counting characters. The table of cases checks only whether a line is kept and
 * with what text; the last test follows one line through in full, to its boxes, offsets and
 * confidence.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <optional>

#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

// A line as the engine reads it: words with their confidences, 10 px a character, boxes side by
// side, each character with its own box.
RecognizedLine readLine(const QList<std::pair<QString, float>>& words) {
    RecognizedLine line;
    float sum = 0.0f;
    for (const auto& [text, confidence] : words) {
        // The space goes in before the offset is taken, so that a word's start is its first letter
        // and not the space before it.
        if (!line.text.isEmpty()) line.text += QLatin1Char(' ');
        const qsizetype start = line.text.size();
        // A space takes 10 px like a letter, so x is ten times the offset in the text: in "[
        // Collate copies" the words start at 0, 2 and 10 and their boxes at 0, 20 and 100.
        const QRectF box(10.0 * start, 0, 10.0 * text.size(), 12);
        line.words.append({start, text.size(), box, confidence});
        // Letters only: the space between two words gets no entry, so a line has fewer characters
        // than its text is long.
        for (qsizetype i = 0; i < text.size(); ++i)
            line.characters.append({start + i, 1, QRectF(10.0 * (start + i), 0, 10, 12)});
        line.text += text;
        // The first union is with a null rectangle, which yields the word's own box, so the line's
        // box begins at its first word.
        line.box = line.box.united(box);
        sum += confidence;
    }
    // The plain mean over the words, long or short; a line of no words gets 0 rather than a
    // division by zero.
    line.confidence = words.isEmpty() ? 0.0f : sum / float(words.size());
    return line;
}

struct LineCase {
    const char* name;
    // In reading order, each with its confidence from 0 to 1; readLine puts the spaces between
    // them.
    QList<std::pair<QString, float>> words;
    std::optional<QString> kept;  // the text kept, none when the line is not text
};

TEST(TextLikeness, KeepsTextWhateverItsConfidenceAndDropsWhatIsNot) {
    // No single threshold on the line's confidence could pass this table: the checksum line is
    // kept at a mean of about 0.04 ((0.13 + 0 + 0) / 3), while "Aye" is dropped at 0.32 and a lone
    // "$" at 0.9. Near neighbours mark where the rules part: "7" is kept at 0.74 but "1", a mere
    // stroke, is dropped at 0.71; "$" goes alone but stays in "$5" and before "whoami".
    const LineCase cases[] = {
        // Text, however unsure.
        {"a commit hash read unsurely",
         {{"9f3c2ab81e4d07c5a1b2d94f6e3a8c0d7b5f1e29", 0.28f}},
         QStringLiteral("9f3c2ab81e4d07c5a1b2d94f6e3a8c0d7b5f1e29")},
        {"a checksum line, its file's name read at no confidence",
         {{"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 0.13f},
          {"notes.", 0.0f},
          {"txt", 0.0f}},
         QStringLiteral(
             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 notes. txt")},
        {"a queue id among words",
         {{"A81E07C55F", 0.39f}, {"2210", 0.91f}, {"Thu", 0.95f}, {"bob@example.net", 0.84f}},
         QStringLiteral("A81E07C55F 2210 Thu bob@example.net")},
        {"a bitmap font with a word read at no confidence",
         {{"09:14:02", 0.86f}, {"GET", 0.96f}, {"index.html", 0.0f}, {"200", 0.97f}},
         QStringLiteral("09:14:02 GET index.html 200")},
        {"a line of a bitmap font read unsurely",
         {{"renew", 0.4f}, {"the", 0.3f}, {"domain", 0.3f}, {"before", 0.4f}, {"Hay", 0.3f}},
         QStringLiteral("renew the domain before Hay")},
        {"a row of a table of disks read unsurely, its last word a path",
         {{"tmpfs", 0.4f},
          {"103G", 0.4f},
          {"5G", 0.3f},
          {"38G", 0.4f},
          {"63%", 0.4f},
          {"/run", 0.4f}},
         QStringLiteral("tmpfs 103G 5G 38G 63% /run")},
        {"a short answer", {{"ana", 0.96f}}, QStringLiteral("ana")},
        {"two digits", {{"17", 0.9f}}, QStringLiteral("17")},
        {"a line number", {{"7", 0.96f}}, QStringLiteral("7")},
        {"the brace that closes a block", {{"}", 0.66f}}, QStringLiteral("}")},
        {"brackets that close a call", {{"});", 0.8f}}, QStringLiteral("});")},
        {"a prompt and its command", {{"$", 0.93f}, {"whoami", 0.87f}}, QStringLiteral("$ whoami")},
        {"dashes before words",
         {{"--", 0.61f}, {"4", 0.88f}, {"Kbytes", 0.88f}},
         QStringLiteral("-- 4 Kbytes")},
        {"a word ending in a bracket", {{"(58", 0.9f}, {"s)", 0.9f}}, QStringLiteral("(58 s)")},
        {"a copyright line",
         {{"\u00a9", 0.9f}, {"2024", 0.9f}, {"Tavrine", 0.9f}},
         QStringLiteral("2024 Tavrine")},
        // Widgets beside text lose their glyphs.
        {"a check box read as a bar",
         {{"|", 0.0f}, {"Print", 0.95f}, {"on", 0.93f}},
         QStringLiteral("Print on")},
        {"a check box read as a bracket",
         {{"[", 0.22f}, {"Collate", 0.96f}, {"copies", 0.96f}},
         QStringLiteral("Collate copies")},
        {"a ticked check box",
         {{"\\\u00a5", 0.30f}, {"Collate", 0.96f}},
         QStringLiteral("Collate")},
        {"a radio button read as a sign",
         {{"@", 0.85f}, {"All", 0.9f}, {"pages", 0.9f}},
         QStringLiteral("All pages")},
        {"a scroll arrow after the text",
         {{"total", 0.9f}, {"48", 0.9f}, {"\u00bb", 0.9f}},
         QStringLiteral("total 48")},
        // Not text.
        {"capitals read with no confidence (the cut corners of frames nested closely)",
         {{"AIDUIIVUIUUIUOL", 0.0f}, {"LVUHHLUUUAUUN", 0.0f}},
         std::nullopt},
        // Short values: a column letter, a grade, a mark, a sign with a number, a lone digit read
        // less surely, words of one letter repeated or of strokes read surely.
        {"a letter", {{"A", 0.91f}}, QStringLiteral("A")},
        {"a grade read less surely", {{"B", 0.62f}}, QStringLiteral("B")},
        {"a mark", {{"x", 0.92f}}, QStringLiteral("x")},
        {"a percentage", {{"5%", 0.88f}}, QStringLiteral("5%")},
        {"a negative number", {{"-1", 0.93f}}, QStringLiteral("-1")},
        {"an amount", {{"$5", 0.9f}}, QStringLiteral("$5")},
        {"a number sign", {{"#3", 0.9f}}, QStringLiteral("#3")},
        {"a numbered item", {{"1.", 0.93f}}, QStringLiteral("1.")},
        {"a lone digit read less surely", {{"7", 0.74f}}, QStringLiteral("7")},
        {"a host name's start", {{"www", 0.91f}}, QStringLiteral("www")},
        {"a roman three", {{"III", 0.9f}}, QStringLiteral("III")},
        {"a bar", {{"|", 0.9f}}, std::nullopt},
        {"a stroke and a sign", {{"1!", 0.39f}}, std::nullopt},
        {"a bar read as a digit", {{"1", 0.71f}}, std::nullopt},
        {"a speck read as a quote", {{"'", 0.54f}}, std::nullopt},
        {"a prompt alone", {{"$", 0.9f}}, std::nullopt},
        {"details of a picture read unsurely as short words",
         {{"et", 0.4f}, {"Bo", 0.3f}, {"QR", 0.4f}, {"A", 0.4f}},
         std::nullopt},
        {"a detail of a picture read unsurely", {{"3a", 0.29f}}, std::nullopt},
        {"the corners of nested frames read as a word", {{"oot", 0.04f}}, std::nullopt},
        {"the sides of nested frames read as a word", {{"Aye", 0.32f}}, std::nullopt},
        {"a check box alone", {{"[", 0.22f}}, std::nullopt},
        {"rows of dots", {{"eee", 0.4f}, {"ee", 0.4f}, {"eeee", 0.5f}}, std::nullopt},
        {"stripes", {{"Il", 0.5f}, {"lI|", 0.4f}, {"llll", 0.6f}}, std::nullopt},
        {"signs of a pattern",
         {{"~~", 0.6f}, {"=-", 0.5f}, {":", 0.5f}, {"a", 0.3f}},
         std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RecognizedLine> text = textOfRecognizedLine(readLine(c.words));
        // Must be an assertion that stops the test, since the kept text is dereferenced below; a
        // mismatch therefore also leaves the later cases unrun. The message shows the text of a
        // line that should have been dropped.
        ASSERT_EQ(text.has_value(), c.kept.has_value()) << (text ? text->text.toStdString() : "");
        if (!text) continue;
        EXPECT_EQ(text->text, *c.kept);
    }
}

// What is left out of a line takes its boxes with it: the words, characters and box of the line
// are those of what remains, their offsets in its text.
TEST(TextLikeness, AWidgetGlyphLeavesWithItsBoxes) {
    // The line goes in as "[ Collate copies", 16 characters over 160 px; dropping the bracket and
    // its space takes two characters off the front.
    const std::optional<RecognizedLine> text =
        textOfRecognizedLine(readLine({{"[", 0.2f}, {"Collate", 0.9f}, {"copies", 0.7f}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, QStringLiteral("Collate copies"));
    // Boxes stay where they were in the image: the line now starts at 20, where "Collate" stands,
    // and still ends at 160.
    EXPECT_EQ(text->box, QRectF(20, 0, 140, 12));
    // The mean is taken again over the words that remain, (0.9 + 0.7) / 2; with the bracket's 0.2
    // it would be 0.6.
    EXPECT_FLOAT_EQ(text->confidence, 0.8f);
    ASSERT_EQ(text->words.size(), 2);
    // Offsets move with the text while boxes do not: "Collate" goes from 2 to 0 and "copies" from
    // 10 to 8, each keeping its x and its own confidence.
    EXPECT_EQ(text->words[0], (RecognizedWord{0, 7, QRectF(20, 0, 70, 12), 0.9f}));
    EXPECT_EQ(text->words[1], (RecognizedWord{8, 6, QRectF(100, 0, 60, 12), 0.7f}));
    // 7 letters and 6, the space between them not counted.
    ASSERT_EQ(text->characters.size(), 13);
    EXPECT_EQ(text->characters.front(), (RecognizedCharacter{0, 1, QRectF(20, 0, 10, 12)}));
    // The last "s" is at 13 in the new text but was at 15 in the old, hence its x of 150.
    EXPECT_EQ(text->characters.back(), (RecognizedCharacter{13, 1, QRectF(150, 0, 10, 12)}));
    // Catches offsets left as they were in the old text: the "t" of "Collate" was at 7, which is
    // now the space.
    for (const RecognizedCharacter& character : text->characters)
        EXPECT_NE(text->text.mid(character.start, character.length), QStringLiteral(" "));
}

}  // namespace
}  // namespace tavrine
