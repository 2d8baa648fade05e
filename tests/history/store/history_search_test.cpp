// Text search over the history, the fallback to records found by meaning, and the result cache.
#include <gtest/gtest.h>

#include "HistoryTestSupport.h"
#include "history/store/HistorySearchModel.h"

using namespace tavrine;
using test::idsOf;
using test::makeItem;
using test::makeItems;

// Checks the history search at two levels: the static matches() and filter(), which look through
// the records directly, and a model whose results() keeps its last answer and counts the scans it
// had to make. A text hit is preferred, and records found by meaning are used only when the text
// finds nothing and the flag allows it. The direct filter() also serves as the reference that the
// model's indexed answers are compared with, while the records are edited between searches.
TEST(HistorySearch, SearchedAndUnsearchedFields) {
    struct Case {
        const char* field;
        std::function<void(ScreenshotItem&)> put;  // puts "Zebra" in one field
        bool found;
    } cases[] = {
        {"title", [](ScreenshotItem& i) { i.title = "A Zebra here"; }, true},
        {"sourceAppName", [](ScreenshotItem& i) { i.sourceAppName = "ZeBrA"; }, true},
        {"sourceWindowTitle", [](ScreenshotItem& i) { i.sourceWindowTitle = "zebra.txt"; }, true},
        {"ocrText", [](ScreenshotItem& i) { i.ocrText = "line\nZEBRA"; }, true},
        {"summary", [](ScreenshotItem& i) { i.summary = "zebras"; }, true},
        {"fileName", [](ScreenshotItem& i) { i.fileName = "Zebra.png"; }, true},
        {"tags",
         [](ScreenshotItem& i) {
             // The hit is in the second tag, so looking at the first one alone would fail.
             i.tags = {"x", "zebra"};
         },
         true},
        {"autoTags", [](ScreenshotItem& i) { i.autoTags = {"Zebra"}; }, true},
        {"smartFileName", [](ScreenshotItem& i) { i.smartFileName = "zebra"; }, false},
        {"filePath", [](ScreenshotItem& i) { i.filePath = "/zebra/x.png"; }, false},
        {"captureMode", [](ScreenshotItem& i) { i.captureMode = "zebra"; }, false},
        {"presetName", [](ScreenshotItem& i) { i.presetName = "zebra"; }, false},
    };
    for (const Case& c : cases) {
        ScreenshotItem item = makeItem(1);
        c.put(item);
        // matches() is given a query already in lower case, whereas filter() below gets "ZEBRA"
        // and has to lower it itself. The set of meaning hits is empty there, so the flag adds
        // nothing.
        EXPECT_EQ(HistorySearchModel::matches(item, "zebra"), c.found) << c.field;
        EXPECT_EQ(HistorySearchModel::filter({item}, "ZEBRA", {}, true).size(), c.found ? 1 : 0)
            << c.field;
    }
}

TEST(HistorySearch, LowerCasingIsUnicodeAware) {
    ScreenshotItem item = makeItem(1, "Ärger im Büro");
    // Both the query and the title must be lowered beyond ASCII: "ÄRGER" has to become "ärger" to
    // be found.
    EXPECT_EQ(HistorySearchModel::filter({item}, "ÄRGER", {}, false).size(), 1);
    EXPECT_EQ(HistorySearchModel::filter({item}, "BÜRO", {}, false).size(), 1);
    EXPECT_EQ(HistorySearchModel::filter({item}, "burо", {}, false).size(), 0);  // Cyrillic о
    // A text made of spaces is searched as it is.
    EXPECT_EQ(HistorySearchModel::filter({item}, " ", {}, false).size(), 1);
    EXPECT_EQ(HistorySearchModel::filter({makeItem(2, "NoSpaces")}, " ", {}, false).size(), 0);
}

// Meaning hits are a fallback and are never mixed with text hits.
TEST(HistorySearch, TextHitsWinOverMeaningAndMeaningKeepsHistoryOrder) {
    QList<ScreenshotItem> items = makeItems(1, 6);
    items[2].title = "Invoice March";
    // Holds every record except the one titled "Invoice March". One text hit is enough to keep all
    // five out, and an empty query returns the full list whatever the set holds.
    const QSet<QUuid> semantic = {items[0].id, items[3].id, items[4].id, items[5].id, items[1].id};
    EXPECT_EQ(idsOf(HistorySearchModel::filter(items, "", semantic, true)), idsOf(items));
    EXPECT_EQ(idsOf(HistorySearchModel::filter(items, "invoice", semantic, true)),
              QList<QUuid>{items[2].id});

    // Names item 2 before item 0, yet the result is 0, 2: the order comes from the history, not
    // from the set.
    const QSet<QUuid> threeAndOne = {items[2].id, items[0].id};
    EXPECT_EQ(idsOf(HistorySearchModel::filter(items, "nothing matches", threeAndOne, true)),
              (QList<QUuid>{items[0].id, items[2].id}));
    EXPECT_TRUE(HistorySearchModel::filter(items, "nothing matches", threeAndOne, false).isEmpty());
    EXPECT_TRUE(HistorySearchModel::filter(items, "nothing matches", {}, true).isEmpty());
    EXPECT_TRUE(HistorySearchModel::filter({}, "nothing matches", threeAndOne, true).isEmpty());
}

// scanCount() rises only when an answer is computed, so it shows which calls were served from the
// cache.
TEST(HistorySearch, CacheComputesOnceAndSeesEveryFieldChange) {
    HistorySearchModel model;
    QList<ScreenshotItem> items = makeItems(1, 3);
    items[1].title = "Old title";
    EXPECT_EQ(model.results(items, "old", {}, true).size(), 1);
    EXPECT_EQ(model.results(items, "old", {}, true).size(), 1);
    EXPECT_EQ(model.scanCount(), 1);

    // Same ids, same text, a changed title: computed again.
    items[1].title = "New title";
    EXPECT_TRUE(model.results(items, "old", {}, true).isEmpty());
    EXPECT_EQ(model.scanCount(), 2);
    EXPECT_EQ(model.results(items, "new", {}, true)[0].title, QStringLiteral("New title"));
    EXPECT_EQ(model.scanCount(), 3);

    // Any other input counts too; a field that search ignores still changes the key.
    items[0].presetName = "Other";
    // Four calls, each differing from the one before in a single input: a record's preset, the
    // set, the flag, the letter case of the query. The count goes from 3 to 7, and the repeat
    // below leaves it there.
    model.results(items, "new", {}, true);
    model.results(items, "new", {items[0].id}, true);
    model.results(items, "new", {items[0].id}, false);
    model.results(items, "New", {items[0].id}, false);
    EXPECT_EQ(model.scanCount(), 7);
    model.results(items, "New", {items[0].id}, false);
    EXPECT_EQ(model.scanCount(), 7);
}

TEST(HistorySearch, IndexedResultsAgreeWithTheDirectTest) {
    QList<ScreenshotItem> items = makeItems(1, 8);
    // These texts include letters whose case mapping is not one to one: ß, the dotted İ, which
    // lowers to two code points, and the sigma with its separate final form.
    items[0].ocrText = "Straße und GRÖSSE";
    items[1].summary = "İstanbul trip";
    items[2].tags = {"Zebra", "Work"};
    items[3].autoTags = {"kernel"};
    items[4].sourceWindowTitle = "ΣΊΣΥΦΟΣ";
    items[5].fileName = "ärger.png";
    items[6].sourceAppName = "Konsole";
    const QStringList queries = {"straße", "GRÖSSE",  "istanbul", "i̇stanbul", "zebra",
                                 "KERNEL", "σίσυφοσ", "σίσυφος",  "ÄRGER",    "konsole",
                                 "shot",   "e\xFF",   "png",      "w",        " "};
    // One model serves both rounds, so what it indexed in the first is still there when the edited
    // records are searched.
    HistorySearchModel model;
    for (int round = 0; round < 2; ++round) {
        for (const QString& q : queries)
            EXPECT_EQ(idsOf(model.results(items, q, {}, false)),
                      idsOf(HistorySearchModel::filter(items, q, {}, false)))
                << qPrintable(q);
        // The index follows edits of the records between searches.
        items[2].tags = {"Giraffe"};
        // The edits cover a changed tag list, a cleared optional field, a removed record and a new
        // one at the front, which moves all the others by one place. One out and one in keeps the
        // list at eight, so index 7 is valid in both rounds.
        items[6].sourceAppName = std::nullopt;
        items.removeAt(7);
        items.prepend(makeItem(30, "Zebra crossing"));
    }
}
