/*
 * Tests the history view and its window from the outside: search, selection, menus, deletion,
 * copying, the keyboard, accessibility and the bar about the keyring. Most tests fill the
 * AppState, build a view over the fixture's environment, act on its widgets and compare both the
 * state and the recorded effects. Search delays and image loads run on the fake clock, so they
 * move only when a test advances it, whereas window activation and keyring answers are awaited in
 * the real event loop. Derived fixtures add a slow image loader and a fake key store.
 */
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "HistoryWindowFixture.h"
#include "LogCapture.h"
#include "fakes/FakeKeyStore.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryKeyAccess.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/HistoryWindowController.h"

namespace tavrine {
namespace {

// Three records to search in: two with recognised text, and Terminal without any.
class HistoryViewTest : public test::HistoryWindowFixture {
protected:
    HistoryViewTest() {
        safari = makeRecord(QStringLiteral("Safari"), QStringLiteral("Invoice total 42 EUR"));
        mail = makeRecord(QStringLiteral("Mail"), QStringLiteral("Lunch on Friday?"));
        terminal = makeRecord(QStringLiteral("Terminal"), QString());
        // The records were made in the opposite order, so Terminal has the latest time and goes
        // first.
        setHistory({terminal, mail, safari});
    }

    // The view has to be shown and sized because it builds cards only for the rows in view. At
    // this size it has three columns, which the tests on rows and arrow keys count on.
    std::unique_ptr<HistoryView> makeView() {
        auto view = std::make_unique<HistoryView>(state, environment());
        view->resize(600, 500);
        view->show();
        return view;
    }

    static QStringList appsOf(const QList<ScreenshotItem>& items) {
        QStringList apps;
        // A record without an app name gives an empty string, so the list keeps one entry per
        // record.
        for (const auto& item : items) apps << item.sourceAppName.value_or(QString());
        return apps;
    }

    ScreenshotItem safari, mail, terminal;
};

// The fake clock stands still and the fake search finds nothing, so every match here comes from
// the text alone. "safari" matches the app name and "FRIDAY" the recognised text of the Mail
// record, both without regard to case.
TEST_F(HistoryViewTest, FiltersByAppAndRecognisedText) {
    auto view = makeView();
    EXPECT_EQ(appsOf(view->filteredScreenshots()), QStringList({"Terminal", "Mail", "Safari"}));
    EXPECT_EQ(view->countLabel()->text(), "3 screenshots");
    EXPECT_EQ(view->builtCells().size(), 3);

    view->setSearchText(QStringLiteral("safari"));
    EXPECT_EQ(appsOf(view->filteredScreenshots()), QStringList({"Safari"}));
    EXPECT_EQ(view->countLabel()->text(), "1 screenshot");
    EXPECT_EQ(view->builtCells().size(), 1);
    EXPECT_TRUE(view->clearSearchButton()->isVisibleTo(view.get()));

    view->setSearchText(QStringLiteral("FRIDAY"));
    EXPECT_EQ(appsOf(view->filteredScreenshots()), QStringList({"Mail"}));

    view->setSearchText(QStringLiteral("nothing like this"));
    EXPECT_FALSE(view->showsGrid());
    EXPECT_EQ(view->emptyLabel()->text(), "No matching screenshots");
    EXPECT_EQ(view->countLabel()->text(), "0 screenshots");
    // Clearing stays on offer while the search matches nothing, since it goes by the history and
    // not by the filtered list.
    EXPECT_TRUE(view->clearHistoryButton()->isVisibleTo(view.get()));

    view->clearSearchButton()->click();
    EXPECT_EQ(view->searchText(), "");
    EXPECT_TRUE(view->showsGrid());
    EXPECT_EQ(view->searchField()->placeholderText(), "Search by app, title, tag, or text...");
}

// An empty history and a search without matches have different texts, and only the first hides the
// clear button.
TEST_F(HistoryViewTest, EmptyHistoryHasNoClearButton) {
    setHistory({});
    auto view = makeView();
    EXPECT_FALSE(view->showsGrid());
    EXPECT_EQ(view->emptyLabel()->text(), "No screenshots yet");
    EXPECT_EQ(view->countLabel()->text(), "0 screenshots");
    EXPECT_FALSE(view->clearHistoryButton()->isVisibleTo(view.get()));
}

TEST_F(HistoryViewTest, CountText) {
    EXPECT_EQ(HistoryView::countText(0), "0 screenshots");
    EXPECT_EQ(HistoryView::countText(1), "1 screenshot");
    EXPECT_EQ(HistoryView::countText(2), "2 screenshots");
    EXPECT_EQ(HistoryView::countText(12), "12 screenshots");
}

TEST_F(HistoryViewTest, ClickSelectsAndRenameReachesTheHistory) {
    auto view = makeView();
    // This pointer is used on after the rename and the new tag, so the view has to update the card
    // of a record in place and not replace it when the history changes.
    HistoryGridItem* cell = view->cellFor(mail.id);
    ASSERT_NE(cell, nullptr);
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(view->selectedItem().has_value());
    EXPECT_EQ(view->selectedItem()->id, mail.id);
    EXPECT_TRUE(cell->isSelected());
    EXPECT_FALSE(view->cellFor(safari.id)->isSelected());

    cell->beginTitleEdit();
    cell->setEditingTitle(QStringLiteral("  Lunch plans "));
    cell->commitTitleEdit();
    // Index 1 is the Mail record in the order the constructor set.
    EXPECT_EQ(state.recentScreenshots()[1].title, std::optional<QString>("Lunch plans"));
    EXPECT_EQ(view->cellFor(mail.id)->titleLabel()->text(), "Lunch plans");

    cell->beginAddingTag();
    cell->setNewTagText(QStringLiteral("food"));
    cell->commitNewTag();
    EXPECT_EQ(state.recentScreenshots()[1].tags, QStringList{"food"});

    // Another click moves the selection and closes the first cell's editors.
    cell->beginTitleEdit();
    QTest::mouseClick(view->cellFor(safari.id), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(cell->isEditingTitle());
    EXPECT_FALSE(cell->isSelected());

    // The double click includes ordinary presses, yet the file is opened exactly once.
    QTest::mouseDClick(view->cellFor(safari.id), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(opened, QStringList{safari.filePath});
}

TEST_F(HistoryViewTest, ContextMenuOffersOpenCopyShowDelete) {
    auto view = makeView();
    // The caller owns the menu that is returned.
    std::unique_ptr<QMenu> menu(view->makeContextMenu(safari));
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(texts, QStringList({"Open", "Copy", "Show in Folder", "-", "Delete"}));
    menu->actions()[0]->trigger();
    menu->actions()[2]->trigger();
    EXPECT_EQ(opened, QStringList{safari.filePath});
    EXPECT_EQ(revealed, QStringList{safari.filePath});

    // This record has no file path and is not in the history either. Its Open and Show in Folder
    // do nothing, so the counts stay at one.
    ScreenshotItem noFile = makeRecord(QStringLiteral("Notes"), QString(), false);
    std::unique_ptr<QMenu> other(view->makeContextMenu(noFile));
    other->actions()[0]->trigger();
    other->actions()[2]->trigger();
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(revealed.size(), 1);
}

TEST_F(HistoryViewTest, DeleteAsksFirst) {
    auto view = makeView();
    std::optional<QUuid> pendingWhileAsked;
    // Looks at the view while the question is open: the record has to be marked as pending then,
    // and no longer once an answer came, whichever it was.
    onConfirm = [&](const HistoryView::Confirmation&) {
        if (view->itemToDelete()) pendingWhileAsked = view->itemToDelete()->id;
    };
    confirmAnswer = false;
    // The fixture's confirm never suspends, so the answer is in and acted on when this returns,
    // and the checks can follow at once.
    view->askToDelete(mail);
    ASSERT_EQ(confirmations.size(), 1);
    EXPECT_EQ(confirmations[0].title, "Delete Screenshot");
    EXPECT_EQ(confirmations[0].message,
              "Are you sure you want to remove this screenshot from history?");
    EXPECT_EQ(confirmations[0].confirmButton, "Delete");
    EXPECT_EQ(pendingWhileAsked, mail.id);
    EXPECT_EQ(state.recentScreenshots().size(), 3);
    EXPECT_FALSE(view->itemToDelete());

    confirmAnswer = true;
    std::unique_ptr<QMenu> menu(view->makeContextMenu(mail));
    // Delete is the last entry; the same question is asked from the menu as from the direct call.
    menu->actions().last()->trigger();
    EXPECT_EQ(appsOf(state.recentScreenshots()), QStringList({"Terminal", "Safari"}));
    EXPECT_FALSE(view->itemToDelete());
    EXPECT_EQ(view->builtCells().size(), 2);
}

TEST_F(HistoryViewTest, ClearAsksWithATruthfulMessageAndKeepsTheFiles) {
    auto view = makeView();
    // The filter leaves one record in view, but the question must speak of all 3 captures, because
    // clearing removes the whole history and not just the matches.
    view->setSearchText(QStringLiteral("Safari"));
    bool flagWhileAsked = false;
    onConfirm = [&](const HistoryView::Confirmation&) {
        flagWhileAsked = view->showClearHistoryConfirm();
    };
    confirmAnswer = false;
    view->clearHistoryButton()->click();
    ASSERT_EQ(confirmations.size(), 1);
    EXPECT_TRUE(flagWhileAsked);
    EXPECT_FALSE(view->showClearHistoryConfirm());
    EXPECT_EQ(confirmations[0].title, "Clear History");
    EXPECT_EQ(confirmations[0].confirmButton, "Clear");
    EXPECT_EQ(confirmations[0].message, HistoryView::clearHistoryMessage(3));
    EXPECT_TRUE(confirmations[0].message.contains("3 captures"));
    EXPECT_TRUE(confirmations[0].message.contains("saved image files stay on disk"));
    EXPECT_EQ(state.recentScreenshots().size(), 3);
    // The spaces around it make sure of the singular: "1 captures" would not match.
    EXPECT_TRUE(HistoryView::clearHistoryMessage(1).contains(" 1 capture "));

    confirmAnswer = true;
    view->askToClearHistory();
    EXPECT_TRUE(state.recentScreenshots().isEmpty());
    // Only the records are gone; the image files stay, as the question promised.
    for (const auto& item : {safari, mail, terminal})
        EXPECT_TRUE(QFileInfo::exists(item.filePath)) << item.filePath.toStdString();
    // Without the search text the view has to tell an empty history from a search with no matches.
    view->setSearchText(QString());
    EXPECT_EQ(view->emptyLabel()->text(), "No screenshots yet");
    EXPECT_FALSE(view->clearHistoryButton()->isVisibleTo(view.get()));
}

// Each new text starts the wait again. The three texts come 100 ms apart, and after "rec" another
// 100 ms pass without a search; only the further 200 ms bring it, 300 ms after the last change. So
// "r" and "re" are never searched.
TEST_F(HistoryViewTest, SemanticSearchWaitsForThePauseAndSearchesOnce) {
    auto view = makeView();
    semantic->found = {safari.id};
    for (const char* text : {"r", "re", "rec"}) {
        view->setSearchText(QString::fromLatin1(text));
        EXPECT_TRUE(view->semanticResults().isEmpty());
        time.advance(Milliseconds(100));
    }
    EXPECT_TRUE(semantic->queries.isEmpty());
    time.advance(Milliseconds(200));
    EXPECT_EQ(semantic->queries, QStringList{"rec"});
    EXPECT_EQ(semantic->lastLimit, 10);
    EXPECT_DOUBLE_EQ(semantic->lastMinimumScore, 0.25);
    EXPECT_EQ(view->semanticResults(), QSet<QUuid>{safari.id});
    // "rec" matches no record by text, so the records found by meaning are shown.
    EXPECT_EQ(appsOf(view->filteredScreenshots()), QStringList{"Safari"});
    ASSERT_EQ(semantic->cancels.size(), 1);
    // The fake kept a copy of the token, and the copy shows a cancellation made later by the view.
    EXPECT_FALSE(semantic->cancels.front().isCancelled());

    view->clearSearchButton()->click();
    // The search of the text that changed is told to stop: its embedding is dropped.
    EXPECT_TRUE(semantic->cancels.front().isCancelled());
    EXPECT_TRUE(view->semanticResults().isEmpty());
    // An emptied field starts no search, however long the wait.
    time.advance(Milliseconds(1000));
    EXPECT_EQ(semantic->queries.size(), 1);

    view->setSearchText(QStringLiteral("   "));  // spaces still search
    time.advance(Milliseconds(300));
    EXPECT_EQ(semantic->queries.size(), 2);

    // Switched off before the text changes, so the new text schedules nothing and results by
    // meaning stay empty.
    settings.setSemanticSearchEnabled(false);
    view->setSearchText(QStringLiteral("meaning"));
    time.advance(Milliseconds(1000));
    EXPECT_EQ(semantic->queries.size(), 2);
    EXPECT_TRUE(view->semanticResults().isEmpty());
}

class CopyTest : public HistoryViewTest {
protected:
    // Loads take 100 ms of fake time.
    HistoryView::Dependencies slowEnvironment() {
        // Swaps only the loader, so that a test can act while an image is still loading.
        auto env = environment();
        // The path is taken by value because the coroutine sleeps and goes on after the caller has
        // returned. After the sleep it touches only its own path and image, so it does not need
        // the lambda or the view any more.
        env.loadImage = [this](QString path) -> QCoro::Task<std::optional<QImage>> {
            loads.append(path);
            QCoro::Task<bool> pause = time.sleep(Milliseconds(100));
            co_await pause;
            QImage image(path);
            // A file that is missing or cannot be decoded gives a null image, passed on as no
            // value; the status text for a missing file comes from that.
            if (image.isNull()) co_return std::nullopt;
            co_return image;
        };
        return env;
    }
    QStringList loads;
};

TEST_F(CopyTest, StatusTexts) {
    // The view is never shown: copying does not depend on a visible window.
    HistoryView view(state, slowEnvironment());
    ScreenshotItem noFile = makeRecord(QStringLiteral("Notes"), QString(), false);
    // Without a path the message comes at once, with no load and no time advanced.
    view.copyImage(noFile);
    EXPECT_EQ(state.statusMessage(), "No image file recorded for this capture.");
    EXPECT_TRUE(loads.isEmpty());

    ScreenshotItem gone = safari;
    // Nothing exists under the altered path, so the load runs its 100 ms and returns nothing.
    gone.filePath += QStringLiteral(".moved");
    view.copyImage(gone);
    time.advance(Milliseconds(100));
    EXPECT_EQ(state.statusMessage(),
              "Image file is missing \u2014 it may have been moved or deleted from disk.");

    view.copyImage(mail);
    time.advance(Milliseconds(100));
    EXPECT_EQ(state.statusMessage(), "Copied image");
    ASSERT_EQ(copied.size(), 1);
    EXPECT_EQ(copied[0].size(), QSize(240, 160));

    // The load succeeds this time and the clipboard throws; the error has to end up as a status
    // text and not escape the copy.
    copyFails = true;
    view.copyImage(mail);
    time.advance(Milliseconds(100));
    EXPECT_EQ(state.statusMessage(), "Could not copy to the clipboard. Try again.");
}

// The first load would end at 100 ms and the second, started at 50 ms, ends at 150 ms. The clock
// goes to 250 ms, so a first copy that was not cancelled would show up as a second image.
TEST_F(CopyTest, ANewerCopyCancelsTheOlderOne) {
    auto view = std::make_unique<HistoryView>(state, slowEnvironment());
    view->copyImage(safari);
    time.advance(Milliseconds(50));
    view->copyImage(mail);
    const qsizetype messagesBefore = state.recentStatusMessages().size();
    time.advance(Milliseconds(200));
    ASSERT_EQ(copied.size(), 1);
    // The images differ in hue, so one pixel proves that it was the Mail record that got copied.
    EXPECT_EQ(copied[0].pixelColor(0, 0), QImage(mail.filePath).pixelColor(0, 0));
    // The cancelled copy says nothing: a single message is added, for the newer one.
    EXPECT_EQ(state.recentStatusMessages().size(), messagesBefore + 1);

    // Closing the window does not stop a copy in flight.
    view->copyImage(terminal);
    // The view is destroyed while the load sleeps. The copy still reaches the clipboard and the
    // status, so it must not use the view after its wait.
    view.reset();
    time.advance(Milliseconds(100));
    EXPECT_EQ(copied.size(), 2);
    EXPECT_EQ(state.statusMessage(), "Copied image");
}

// 300 records in three columns make 100 rows. Fewer than 40 cards means at most 13 rows are built,
// while the count still covers all records.
TEST_F(HistoryViewTest, BuildsOnlyTheRowsInView) {
    QList<ScreenshotItem> many;
    for (int i = 0; i < 300; ++i)
        many.append(makeRecord(QStringLiteral("App%1").arg(i), {}, false));
    setHistory(many);
    auto view = makeView();
    const int built = static_cast<int>(view->builtCells().size());
    EXPECT_GT(built, 0);
    EXPECT_LT(built, 40);
    EXPECT_EQ(view->countLabel()->text(), "300 screenshots");
    EXPECT_EQ(view->columnCount(), 3);
}

// History from the keyboard: Tab from the search field reaches the first card, the arrow keys go
// from card to card (down is a row of columns further), the card the keyboard is on is the
// selected one, Return opens its file and Delete asks the question the menu's Delete asks, after
// which the keyboard goes on from the card in its place. Assistive tools see every card as a
// selectable list item named after its title and time, whose actions open, show the menu and
// delete.
TEST_F(HistoryViewTest, TheCardsWorkFromTheKeyboardAndForAssistiveTools) {
    // Seven records in three columns: App0 to App2, App3 to App5, and App6 alone in the last row.
    QList<ScreenshotItem> items;
    for (int i = 0; i < 7; ++i) items.append(makeRecord(QStringLiteral("App%1").arg(i), {}));
    setHistory(items);
    auto view = makeView();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_EQ(view->columnCount(), 3);
    // Returns text for anything that has the focus, so a failure names the widget that took it.
    auto focusedRecord = [&]() -> std::string {
        QWidget* focus = QApplication::focusWidget();
        auto* cell = qobject_cast<HistoryGridItem*>(focus);
        if (cell) return cell->item().sourceAppName.value_or(QString()).toStdString();
        return focus ? std::string("not a card: ") + focus->metaObject()->className() : "nothing";
    };
    auto selectedRecord = [&]() -> std::string {
        return view->selectedItem()
                   ? view->selectedItem()->sourceAppName.value_or(QString()).toStdString()
                   : "nothing";
    };

    view->searchField()->setFocus();
    QTest::keyClick(view->searchField(), Qt::Key_Tab);
    EXPECT_EQ(focusedRecord(), "App0");
    // Down adds a row of three: App1 goes to App4. From there the next would be the eighth card,
    // which does not exist, so the focus stays and does not jump to App6. Left on the first card
    // stays as well.
    const struct {
        Qt::Key key;
        const char* lands;
    } steps[] = {
        {Qt::Key_Right, "App1"}, {Qt::Key_Down, "App4"}, {Qt::Key_Down, "App4"},  // no row below
        {Qt::Key_Left, "App3"},  {Qt::Key_Up, "App0"},   {Qt::Key_Left, "App0"},  // the first
        {Qt::Key_Tab, "App1"},
    };
    for (const auto& step : steps) {
        // Looked up anew in each step, since the key before has moved the focus.
        QWidget* from = QApplication::focusWidget();
        ASSERT_NE(from, nullptr);
        QTest::keyClick(from, step.key);
        EXPECT_EQ(focusedRecord(), step.lands) << QKeySequence(step.key).toString().toStdString();
        EXPECT_EQ(selectedRecord(), step.lands);
    }

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(opened, QStringList{items[1].filePath});

    confirmAnswer = false;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    ASSERT_EQ(confirmations.size(), 1);
    EXPECT_EQ(confirmations[0].title, "Delete Screenshot");
    EXPECT_EQ(confirmations[0].message,
              "Are you sure you want to remove this screenshot from history?");
    EXPECT_EQ(confirmations[0].confirmButton, "Delete");
    EXPECT_EQ(state.recentScreenshots().size(), 7);
    confirmAnswer = true;
    // App1 is removed, so App2 moves up into its place and takes the focus. The local `items`
    // keeps its seven entries, and items[2] is still App2 below.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    ASSERT_EQ(confirmations.size(), 2);
    EXPECT_EQ(state.recentScreenshots().size(), 6);
    EXPECT_EQ(focusedRecord(), "App2") << "the keyboard goes on from the card in its place";

    // For assistive tools.
    HistoryGridItem* cell = view->cellFor(items[2].id);
    ASSERT_NE(cell, nullptr);
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(cell);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->role(), QAccessible::ListItem);
    EXPECT_EQ(card->text(QAccessible::Name),
              QStringLiteral("App2, ") + HistoryGridItem::timeText(items[2].timestamp));
    EXPECT_TRUE(card->state().focusable);
    EXPECT_TRUE(card->state().selectable);
    // Selected without a click: the card became so when the focus landed on it after the deletion.
    EXPECT_TRUE(card->state().selected);
    QAccessibleActionInterface* actions = card->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), QStringList({QAccessibleActionInterface::pressAction(),
                                                   QAccessibleActionInterface::showMenuAction(),
                                                   QStringLiteral("Delete")}));
    actions->doAction(QAccessibleActionInterface::pressAction());
    // One file came from Return earlier, the second from this action.
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.last(), items[2].filePath);
    confirmAnswer = false;
    // Goes through the same question as the key, and a declined one leaves the six records alone.
    actions->doAction(QStringLiteral("Delete"));
    EXPECT_EQ(confirmations.size(), 3);
    EXPECT_EQ(state.recentScreenshots().size(), 6);
}

// Escape and Ctrl+W close the history window, as its close button does; Escape in a card's title
// field only ends the renaming.
TEST_F(HistoryViewTest, EscapeAndCtrlWCloseTheWindow) {
    HistoryWindowController controller;
    for (const QKeyCombination key :
         {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL, Qt::Key_W)}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        // True means that a window was opened. The second round gets it only if the first key
        // really closed the window.
        ASSERT_TRUE(controller.show(state, time, environment()));
        HistoryView* view = controller.presenter.view();
        ASSERT_NE(view, nullptr);
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(controller.presenter.window()));
        HistoryGridItem* cell = view->cellFor(terminal.id);
        ASSERT_NE(cell, nullptr);
        cell->setFocus();
        cell->beginTitleEdit();
        // The title field has to keep this Escape to itself; if it went on to the window, history
        // would close in the middle of a rename.
        QTest::keyClick(cell->titleField(), Qt::Key_Escape);
        EXPECT_FALSE(cell->isEditingTitle());
        ASSERT_NE(controller.presenter.window(), nullptr) << "Escape in the field closed history";
        // Sent to whatever has the focus after the rename, so closing must work from there and not
        // just from the window itself.
        QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
        EXPECT_EQ(controller.presenter.window(), nullptr);
        // The presenter forgets the window at once, but deleting it is deferred. Doing it here
        // keeps the old window out of the next round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(HistoryViewTest, WindowOpensOnceAndMeasuresOnce) {
    // Listens before the first opening, since that is when the time is logged.
    test::LogCapture logs;
    HistoryWindowController controller;
    EXPECT_TRUE(controller.show(state, time, environment()));
    QWidget* window = controller.presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tavrine History");
    // False says that no new window was made: the second call keeps the open one and logs no
    // second time.
    EXPECT_FALSE(controller.show(state, time, environment()));
    EXPECT_EQ(controller.presenter.window(), window);
    int lines = 0;
    for (const QString& line : logs.messages(QStringLiteral("HistoryUI")))
        if (line.startsWith("history_window_open_ms=")) ++lines;
    EXPECT_EQ(lines, 1);
    window->close();
}

// The history is not kept across restarts while the keyring cannot keep its key: opening History
// asks the keyring (once), and when the user declines, or there is no keyring, the window says so
// and why, with a Try Again that mouse, keys and assistive tools press alike.
class HistoryKeyBarTest : public HistoryViewTest {
protected:
    HistoryKeyBarTest() {
        // The key store and the crypto state are shared by the whole process, so each test starts
        // with its own fake store and no key left from the test before.
        KeychainHelper::setKeyStore(keyStore);
        HistoryCrypto::resetForTesting();
    }
    ~HistoryKeyBarTest() override {
        // The key access goes first, so it is no longer around when the crypto state is reset and
        // the fake store taken out.
        access.reset();
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
    }
    std::unique_ptr<HistoryView> makeKeyedView() {
        HistoryView::Dependencies env = environment();
        // Set only here, so the views of the other tests run without key access. The view gets a
        // raw pointer and has to be gone before `access` is, which holds for a view local to a
        // test.
        env.keyAccess = access.get();
        auto view = std::make_unique<HistoryView>(state, env);
        view->resize(600, 500);
        view->show();
        return view;
    }
    // Waits in the real event loop for exactly this many requests and for the last to be answered.
    // If a request too many was made, the count no longer matches and the wait fails at its time
    // limit, so each press is proven to ask once.
    bool waitForRequests(int count) {
        return QTest::qWaitFor(
            [&] { return keyStore->requests == count && access->state() != State::asking; },
            test::kEventWaitMs);
    }
    using State = HistoryKeyAccess::State;

    // Declared before the key access, whose factory copies this pointer when it is built. The test
    // and the key access then share one store, and answers set in a test take effect there.
    std::shared_ptr<test::FakeKeyStore> keyStore = std::make_shared<test::FakeKeyStore>();
    std::unique_ptr<HistoryKeyAccess> access = std::make_unique<HistoryKeyAccess>(
        state, [s = keyStore]() -> std::shared_ptr<KeyStore> { return s; });
};

TEST_F(HistoryKeyBarTest, DeclinedSaysWhyAndTryAgainAsksByMouseKeysAndAssistiveTools) {
    // A locked keyring is what leads to a prompt, and the fake then answers as a user who
    // dismisses it.
    keyStore->setLocked(true);
    keyStore->answer = test::FakeKeyStore::Answer::decline;
    auto view = makeKeyedView();
    // Opening History asked the keyring; the user dismissed its prompt.
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_EQ(access->state(), State::notKept);
    EXPECT_TRUE(view->keyBar()->isVisibleTo(view.get()));
    EXPECT_EQ(view->keyBarTitle()->text(), "Screenshots are not kept across restarts");
    EXPECT_EQ(view->keyBarMessage()->text(), access->message());
    EXPECT_TRUE(view->keyBarMessage()->text().contains("keyring was not unlocked"));
    EXPECT_EQ(view->keyBarMessage()->textFormat(), Qt::PlainText);
    QPushButton* tryAgain = view->tryAgainButton();
    ASSERT_TRUE(tryAgain->isVisibleTo(view.get()));
    // The records stay listed.
    EXPECT_EQ(view->builtCells().size(), 3);

    // The count goes up by one for each way of pressing: opening made request 1, the mouse makes
    // 2, the space key 3 and the accessible action 4.
    QTest::mouseClick(tryAgain, Qt::LeftButton);
    ASSERT_TRUE(waitForRequests(2));
    tryAgain->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tryAgain, Qt::Key_Space);
    ASSERT_TRUE(waitForRequests(3));
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(tryAgain);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(QAccessible::Name), "Try Again");
    EXPECT_EQ(button->role(), QAccessible::Button);
    ASSERT_NE(button->actionInterface(), nullptr);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(waitForRequests(4));
    EXPECT_EQ(access->state(), State::notKept);
    // Tab reaches it from the search bar.
    view->searchField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->searchField(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), tryAgain);

    // While the keyring asks, no second prompt can be started; once unlocked the bar goes and the
    // history in memory is handed to the writer.
    keyStore->answer = test::FakeKeyStore::Answer::unlock;
    // Holds the prompt open so that the state in between can be checked: the bar stays, while its
    // button is hidden until there is an answer.
    keyStore->holdPrompt = true;
    tryAgain->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyStore->promptIsUp(); }, test::kEventWaitMs));
    EXPECT_TRUE(view->keyBar()->isVisibleTo(view.get()));
    EXPECT_FALSE(tryAgain->isVisibleTo(view.get()));
    // Counted while the prompt is still up, so the one write that follows is the history handed
    // over after unlocking.
    const std::size_t writes = worker->queued.size();
    keyStore->releasePrompt();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return access->state() == State::kept; }, test::kEventWaitMs));
    EXPECT_FALSE(view->keyBar()->isVisibleTo(view.get()));
    EXPECT_EQ(worker->queued.size(), writes + 1);
    // Five in all: the four that were declined and the one that was unlocked.
    EXPECT_EQ(keyStore->requests, 5);
}

// With no service there is nobody to ask, so the state becomes notKept with no request made. That
// is why this waits for the state and not for a request count. Try Again is offered all the same.
TEST_F(HistoryKeyBarTest, WithoutAKeyringTheWindowSaysSo) {
    keyStore->setReadFailure(keychain_status::notAvailable);
    keyStore->answer = test::FakeKeyStore::Answer::unavailable;
    auto view = makeKeyedView();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return access->state() == State::notKept; }, test::kEventWaitMs));
    EXPECT_EQ(keyStore->requests, 0);
    EXPECT_TRUE(view->keyBar()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->keyBarMessage()->text().contains("No keyring service (Secret Service)"))
        << qPrintable(view->keyBarMessage()->text());
    EXPECT_TRUE(view->tryAgainButton()->isVisibleTo(view.get()));
}

// The fake store is left on its defaults, where the key can be kept: no question is asked and no
// bar appears.
TEST_F(HistoryKeyBarTest, AKeptHistoryShowsNoBar) {
    auto view = makeKeyedView();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return access->state() == State::kept; }, test::kEventWaitMs));
    EXPECT_FALSE(view->keyBar()->isVisibleTo(view.get()));
    EXPECT_EQ(keyStore->requests, 0);
}

}  // namespace
}  // namespace tavrine
