/*
 * Tests one history card by itself, outside the view that normally holds it. The card writes
 * renames and tags into the AppState, the state signals the change, and a connection made in
 * makeCell feeds the new record back to the card, so a test can check both the stored record and
 * what is shown. The fixture's `record` is only a local copy: edits made through the card show up
 * in current(), and changes to `record` reach the history only through setHistory.
 */
#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "HistoryWindowFixture.h"
#include "TestEnvironment.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/TagChip.h"

namespace tavrine {
namespace {

class GridItemTest : public test::HistoryWindowFixture {
protected:
    // Title and app name are both removed, so a card starts out on the last fallback, "Untitled",
    // and any title found later was put there by the test.
    GridItemTest() {
        record = makeRecord(QStringLiteral("Safari"), QString());
        record.title.reset();
        record.sourceAppName.reset();
        setHistory({record});
    }

    // The record as the history holds it now.
    ScreenshotItem current() const { return state.recentScreenshots().value(0); }

    std::unique_ptr<HistoryGridItem> makeCell(bool selected) {
        auto cell = std::make_unique<HistoryGridItem>(record, selected, state, thumbnails);
        // Does the part of the view: the card is given the stored record again after each change.
        // The card is also the context object, so the connection ends with it and the captured
        // pointer is not used afterwards.
        QObject::connect(&state, &AppState::recentScreenshotsChanged, cell.get(),
                         [this, c = cell.get()] { c->setItem(current()); });
        return cell;
    }

    ScreenshotItem record;
};

// Only a missing title falls back. An empty one counts as a title, so the last case expects an
// empty text and not "Safari".
TEST_F(GridItemTest, DisplayTitleFallsBackToAppThenUntitled) {
    struct Case {
        std::optional<QString> title;
        std::optional<QString> app;
        QString expected;
    };
    for (const Case& c : {Case{"Plan", "Safari", "Plan"}, Case{std::nullopt, "Safari", "Safari"},
                          Case{std::nullopt, std::nullopt, "Untitled"}, Case{"", "Safari", ""}}) {
        ScreenshotItem item = record;
        item.title = c.title;
        item.sourceAppName = c.app;
        EXPECT_EQ(HistoryGridItem::displayTitle(item), c.expected);
    }
}

TEST_F(GridItemTest, RenameTrimsSavesAndIgnoresBlank) {
    auto cell = makeCell(true);
    EXPECT_TRUE(cell->pencilButton()->isVisibleTo(cell.get()));
    cell->pencilButton()->click();
    EXPECT_TRUE(cell->isEditingTitle());
    EXPECT_EQ(cell->editingTitle(), "Untitled");
    // Return with the text untouched still commits, so the fallback "Untitled" becomes a real
    // stored title. The save is then pending and not yet written.
    QTest::keyClick(cell->titleField(), Qt::Key_Return);
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_EQ(current().title, std::optional<QString>("Untitled"));
    EXPECT_TRUE(state.hasPendingSave());

    cell->beginTitleEdit();
    // A title of nothing but whitespace closes the editor and keeps the old title; it does not
    // clear it.
    cell->setEditingTitle(QStringLiteral(" \t  "));
    cell->commitTitleEdit();
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_EQ(current().title, std::optional<QString>("Untitled"));

    cell->beginTitleEdit();
    // Outer spaces and the tab go, while the markup inside is kept and shown literally.
    cell->setEditingTitle(QStringLiteral("  Quarterly <b>plan</b>\t"));
    QTest::keyClick(cell->titleField(), Qt::Key_Return);
    EXPECT_EQ(current().title, std::optional<QString>("Quarterly <b>plan</b>"));
    EXPECT_EQ(cell->titleLabel()->text(), "Quarterly <b>plan</b>");
    EXPECT_EQ(cell->titleLabel()->textFormat(), Qt::PlainText);

    cell->beginTitleEdit();
    EXPECT_EQ(cell->editingTitle(), "Quarterly <b>plan</b>");
    cell->setEditingTitle(QStringLiteral("Other"));
    // Escape leaves the field without storing, so "Other" is dropped.
    QTest::keyClick(cell->titleField(), Qt::Key_Escape);
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_EQ(current().title, std::optional<QString>("Quarterly <b>plan</b>"));
}

// Both editors are open with text in them when the selection goes. Neither text may reach the
// record, and selecting the card again must not bring an editor back.
TEST_F(GridItemTest, LosingSelectionClosesEditorsWithoutSaving) {
    auto cell = makeCell(true);
    cell->beginTitleEdit();
    cell->setEditingTitle(QStringLiteral("Never saved"));
    cell->beginAddingTag();
    cell->setNewTagText(QStringLiteral("draft"));
    cell->setSelected(false);
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_FALSE(cell->isAddingTag());
    EXPECT_FALSE(cell->tagPopover()->isVisible());
    EXPECT_FALSE(current().title.has_value());
    EXPECT_TRUE(current().tags.isEmpty());
    cell->setSelected(true);
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_FALSE(cell->isAddingTag());
}

TEST_F(GridItemTest, AddingTagsTrimsKeepsCaseAndSkipsDuplicates) {
    auto cell = makeCell(true);
    ASSERT_NE(cell->addTagButton(), nullptr);
    cell->addTagButton()->click();
    EXPECT_TRUE(cell->isAddingTag());
    EXPECT_TRUE(cell->tagPopover()->isVisible());
    cell->setNewTagText(QStringLiteral("  \t "));
    EXPECT_FALSE(cell->addButton()->isEnabled());
    // Commits directly, because the disabled button would not pass a click on; the blank check has
    // to hold on this path too.
    cell->commitNewTag();
    EXPECT_TRUE(cell->isAddingTag());  // a blank tag keeps the popover open

    cell->setNewTagText(QStringLiteral("  Invoice\t"));
    EXPECT_TRUE(cell->addButton()->isEnabled());
    cell->addButton()->click();
    EXPECT_FALSE(cell->isAddingTag());
    EXPECT_EQ(current().tags, QStringList{"Invoice"});

    cell->beginAddingTag();
    EXPECT_EQ(cell->newTagText(), "");
    // Duplicates are found without regard to case, and the spelling stored first stays: "invoice"
    // changes nothing next to "Invoice".
    cell->setNewTagText(QStringLiteral("invoice"));
    QTest::keyClick(cell->tagField(), Qt::Key_Return);
    EXPECT_EQ(current().tags, QStringList{"Invoice"});
}

// One click on a "work" chip takes out both "work" entries but leaves "Work", so removal respects
// case although adding does not. The automatic tag has no TagChip, hence three chips for four
// tags, and it survives.
TEST_F(GridItemTest, RemovingATagRemovesExactMatchesOnly) {
    record.tags = {"work", "Work", "work"};
    record.autoTags = {"receipt"};
    setHistory({record});
    auto cell = makeCell(false);
    const auto chips = cell->findChildren<TagChip*>();
    ASSERT_EQ(chips.size(), 3);
    chips[0]->removeButton()->click();
    EXPECT_EQ(current().tags, QStringList{"Work"});
    EXPECT_EQ(current().autoTags, QStringList{"receipt"});
}

TEST_F(GridItemTest, TimeIsTheTimeOfDayWithoutSeconds) {
    // The default locale is shared by the whole process, so it is put back at the end. The loop
    // uses EXPECT and not ASSERT, which would return early and leave the changed locale to later
    // tests.
    const QLocale saved;
    // The 37 seconds are cut off, not rounded: 14:05:37 reads 14:05.
    const QDateTime at(QDate(2027, 3, 9), QTime(14, 5, 37));
    struct Case {
        QLocale locale;
        QString expected;
    };
    for (const Case& c : {Case{QLocale::c(), "14:05"}, Case{QLocale(QLocale::German), "14:05"},
                          Case{QLocale(QLocale::English, QLocale::UnitedStates), "2:05 PM"}}) {
        QLocale::setDefault(c.locale);
        QString text = HistoryGridItem::timeText(at);
        text.replace(QChar(0x202F), QLatin1Char(' '));  // some locale data uses a narrow space
        EXPECT_EQ(text, c.expected) << c.locale.name().toStdString();
    }
    QLocale::setDefault(saved);
}

TEST_F(GridItemTest, RowsFollowTheRecordAndSelection) {
    // The cards are never shown, so isVisible would be false for everything in them. isVisibleTo
    // tells whether a row would appear if the card did.
    auto plain = makeCell(false);
    EXPECT_FALSE(plain->tagsRow()->isVisibleTo(plain.get()));
    EXPECT_FALSE(plain->summaryLabel()->isVisibleTo(plain.get()));
    EXPECT_FALSE(plain->pencilButton()->isVisibleTo(plain.get()));
    EXPECT_EQ(plain->timeLabel()->text(), HistoryGridItem::timeText(record.timestamp));

    // A selected card shows the tag row even without tags, because the row holds the button that
    // adds one.
    plain->setSelected(true);
    EXPECT_TRUE(plain->tagsRow()->isVisibleTo(plain.get()));
    EXPECT_TRUE(plain->addTagButton()->isVisibleTo(plain.get()));
    EXPECT_TRUE(plain->findChildren<TagChip*>().isEmpty());

    record.summary = QStringLiteral("<i>A receipt</i>");
    record.autoTags = {"receipt"};
    // Built straight from the changed `record`; the history was not told, so `plain` stays as it
    // was.
    auto rich = makeCell(false);
    EXPECT_TRUE(rich->summaryLabel()->isVisibleTo(rich.get()));
    EXPECT_TRUE(rich->tagsRow()->isVisibleTo(rich.get()));
    for (QLabel* label : rich->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(GridItemTest, LoadsItsThumbnailOffTheMainThread) {
    // The load may finish before a spy could be attached, so wait on the cell's own state.
    auto cell = makeCell(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell->isLoadingThumbnail(); }, test::kEventWaitMs));
    ASSERT_TRUE(cell->thumbnail().has_value());
    EXPECT_EQ(cell->thumbnail()->size(), QSize(240, 160));
    // Requests count every lookup, also those the cache answers and the one for a record without a
    // file: three in the end, one of them a hit.
    EXPECT_EQ(thumbnails.metrics().requests, 1);

    // A second cell for the same record is served from the cache.
    HistoryGridItem again(record, false, state, thumbnails);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.isLoadingThumbnail(); }, test::kEventWaitMs));
    ASSERT_TRUE(again.thumbnail().has_value());
    EXPECT_EQ(thumbnails.metrics().hits, 1);

    // With no file path the loading still has to end, leaving the card without a thumbnail instead
    // of waiting forever.
    ScreenshotItem missing = makeRecord(QStringLiteral("Mail"), QString(), false);
    HistoryGridItem empty(missing, false, state, thumbnails);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !empty.isLoadingThumbnail(); }, test::kEventWaitMs));
    EXPECT_FALSE(empty.thumbnail().has_value());
    EXPECT_EQ(thumbnails.metrics().requests, 3);
}

}  // namespace
}  // namespace tavrine
