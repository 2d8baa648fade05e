// The measures the recognition benchmark judges recognition by: a fault here moves every figure of
// the corpus, the validation half's included, without a picture changing.
#include <gtest/gtest.h>

#include "OcrMeasures.h"

namespace tavrine::ocr_measures {
namespace {

TEST(OcrMeasures, OrderedErrorCountsLinesOutOfOrderAndSpacesAsOne) {
    const QStringList truth{QStringLiteral("left column line"), QStringLiteral("right column")};
    EXPECT_DOUBLE_EQ(orderedErrorRate(truth, truth), 0.0);
    // Runs of spaces and empty lines are not errors; the true text is kept with single spaces.
    EXPECT_DOUBLE_EQ(orderedErrorRate(truth, {QStringLiteral("  left   column line "), QString(),
                                              QStringLiteral("right column")}),
                     0.0);
    // The two lines read in the other order: errors, though every character was read.
    EXPECT_GT(orderedErrorRate(truth, {truth[1], truth[0]}), 0.3);
    // Nothing read: every true character is missing.
    EXPECT_DOUBLE_EQ(orderedErrorRate(truth, {}), 1.0);
}

TEST(OcrMeasures, WordsFoundCountsEachReadWordOnce) {
    const QStringList truth{QStringLiteral("0 0 99 0"), QStringLiteral("root@vm:/tmp#")};
    EXPECT_DOUBLE_EQ(wordsFound(truth, truth), 1.0);
    // One zero read for three: two of the true words are missing; a split prompt is not found.
    EXPECT_DOUBLE_EQ(wordsFound(truth, {QStringLiteral("0 99"), QStringLiteral("root@vm: /tmp#")}),
                     2.0 / 5.0);
    EXPECT_DOUBLE_EQ(wordsFound({}, {QStringLiteral("anything")}), 1.0);
}

struct LineCase {
    const char* name;
    QString truth;
    QStringList read;
    bool found;
};

class LineRead : public testing::TestWithParam<LineCase> {};

TEST_P(LineRead, ALineIsReadWithinAQuarterOfItsCharactersWhereverItStands) {
    EXPECT_EQ(lineRead(GetParam().truth, GetParam().read), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineRead,
    testing::Values(
        LineCase{"exact", QStringLiteral("import csv"), {QStringLiteral("import csv")}, true},
        // Joined to its neighbour (two windows side by side read as one line): still read.
        LineCase{"joined",
                 QStringLiteral("from datetime import date"),
                 {QStringLiteral("meeting notes from datetime import date mail queue")},
                 true},
        // A few characters wrong: read; more than a quarter wrong: missed.
        LineCase{"misread", QStringLiteral("step 1 of 11"), {QStringLiteral("step l of ll")}, true},
        LineCase{"garbled",
                 QStringLiteral("support@northwind.example."),
                 {QStringLiteral("supporwriur uiwind.exampl")},
                 false},
        // Cut to its start ("19 echo" of a longer line) or not there at all: missed.
        LineCase{
            "cut", QStringLiteral("19 echo done > log.txt"), {QStringLiteral("19 echo")}, false},
        LineCase{"absent",
                 QStringLiteral("Total due 1,284.50"),
                 {QStringLiteral("Backups run nightly"), QString()},
                 false}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(OcrMeasures, LinesLostAreThoseTheOtherReadAndThisMissed) {
    EXPECT_EQ(linesLost({true, false, false, true}, {true, true, false, false}), 1);
    EXPECT_EQ(linesLost({true, true}, {true, true}), 0);
    // A reader that failed has no flags: nothing is compared.
    EXPECT_EQ(linesLost({true}, {}), 0);
}

// A correction's changes are counted character by character against the nearest true line: a
// right "l" made "1" was right before and is wrong after; a wrong "O" made "0" the other way round.
TEST(OcrMeasures, ChangesCountWhatWasRightBeforeAndWhatIsRightAfter) {
    const QStringList truth = {QStringLiteral("load ls log file"), QStringLiteral("step 1 of 10")};
    const Changes changes =
        changesOf(truth, {QStringLiteral("load ls log file"), QStringLiteral("step 1 of 1O")},
                  {QStringLiteral("1oad 1s log file"), QStringLiteral("step 1 of 10")});
    EXPECT_EQ(changes.changed, 3);
    EXPECT_EQ(changes.rightBefore, 2);
    EXPECT_EQ(changes.rightAfter, 1);
    // Lines of another count are each taken with the nearest line read before.
    const Changes fewer = changesOf(truth, {QStringLiteral("x"), QStringLiteral("step 1 of 1O")},
                                    {QStringLiteral("step 1 of 10")});
    EXPECT_EQ(fewer.changed, 1);
    EXPECT_EQ(fewer.rightBefore, 0);
    EXPECT_EQ(fewer.rightAfter, 1);
    EXPECT_EQ(changesOf(truth, {QStringLiteral("step 1 of 10")}, {QStringLiteral("step 1 of 10")})
                  .changed,
              0);
}

}  // namespace
}  // namespace tavrine::ocr_measures
