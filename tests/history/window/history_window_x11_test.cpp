/*
 * Opens the history window on an X11 display and checks its look, its empty state and its keyboard
 * handling. A test fills the fixture's state through setHistory, shows the window through a
 * HistoryWindowController, then reaches the window and its view through the controller's
 * presenter. Exposure, thumbnail loading and key presses are handled by the event loop, so the
 * tests poll for a condition with a time limit before they check it. The keyboard tests share one
 * running window manager and press keys from outside through xdotool.
 */
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "HistoryWindowFixture.h"
#include "TestEnvironment.h"
#include "capture/overlay/X11TestSupport.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/HistoryWindowController.h"

namespace tavrine {
namespace {

class HistoryWindowX11Test : public test::HistoryWindowFixture {
protected:
    // A record whose image looks like a small window: a title bar and a few text lines.
    ScreenshotItem pictureRecord(const QString& app, QColor accent, QSize size) {
        // The painted picture is saved at the path makeRecord gave the item, so the record and its
        // image file belong together.
        ScreenshotItem item = makeRecord(app, QString());
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(248, 248, 250));
        QPainter painter(&image);
        painter.fillRect(QRect(0, 0, size.width(), size.height() / 8), accent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 204, 212));
        // Sizes follow the image with integer division. For 1440x900 the title bar is 112 high,
        // the lines start at y 180, 292 and so on, each 56 high, and their widths repeat as 720,
        // 864 and 1008.
        for (int line = 0; line < 5; ++line)
            painter.drawRoundedRect(size.width() / 12, size.height() / 5 + line * size.height() / 8,
                                    size.width() * (5 + line % 3) / 10, size.height() / 16, 4, 4);
        // Painting is finished before the image is written to disk.
        painter.end();
        image.save(item.filePath, "PNG");
        return item;
    }
};

TEST_F(HistoryWindowX11Test, OpensAFinishedLookingWindow) {
    ScreenshotItem invoice = pictureRecord("Firefox", QColor(255, 149, 0), {1440, 900});
    invoice.title = QStringLiteral("Invoice March");
    invoice.summary = QStringLiteral("An invoice from the hosting provider, due in April.");
    invoice.tags = {"work", "billing"};
    invoice.autoTags = {"invoice"};
    ScreenshotItem chat = pictureRecord("Slack", QColor(74, 21, 75), {1200, 800});
    chat.title = QStringLiteral("Stand-up notes for the quarterly planning with the whole team");
    chat.autoTags = {"chat", "team"};
    ScreenshotItem code = pictureRecord("Code", QColor(0, 122, 204), {1920, 1080});
    code.title = QStringLiteral("Build error");
    code.summary = QStringLiteral(
        "A compiler error about a missing include in the history window's grid cell, reported "
        "by the sanitizer build on the second run of the unit tests.");
    ScreenshotItem term = pictureRecord("Terminal", QColor(40, 40, 40), {800, 600});
    ScreenshotItem missing = makeRecord("Files", QString(), false);
    setHistory({invoice, chat, code, term, missing});

    HistoryWindowController controller;
    ASSERT_TRUE(controller.show(state, time, environment()));
    QWidget* window = controller.presenter.window();
    ASSERT_NE(window, nullptr);
    // The size and the picture are only checked once the window is on the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    EXPECT_EQ(window->windowTitle(), "Tavrine History");
    EXPECT_EQ(window->size(), QSize(600, 500));
    HistoryView* view = controller.presenter.view();
    ASSERT_NE(view, nullptr);
    view->select(invoice);

    // Thumbnails arrive while the event loop runs, so the cells are counted again on each poll.
    // Four is the number of painted records; the fifth record is not needed for the wait to end.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            int loaded = 0;
            for (HistoryGridItem* cell : view->builtCells())
                if (cell->thumbnail()) ++loaded;
            return loaded >= 4;
        },
        test::kEventWaitMs));
    // Gives the event loop a little more time after the fourth thumbnail, so pending updates are
    // handled before the picture is taken.
    QTest::qWait(100);
    const QImage grab = window->grab().toImage();
    // The grab is measured in device pixels: at a ratio of 2 the 600x500 window gives a 1200x1000
    // image.
    EXPECT_EQ(grab.size(), QSize(600, 500) * window->devicePixelRatio());
    // Set this variable to a file path to keep the picture for a look by eye. Unset, it reads as
    // empty and no file is written.
    const QString out = qEnvironmentVariable("TAVRINE_HISTORY_GRAB");
    if (!out.isEmpty()) {
        EXPECT_TRUE(grab.save(out, "PNG"));
    }

    // A repeat only raises the window.
    EXPECT_FALSE(controller.show(state, time, environment()));
    window->close();
}

TEST_F(HistoryWindowX11Test, EmptyHistoryShowsItsMessageInTheMiddle) {
    setHistory({});
    HistoryWindowController controller;
    ASSERT_TRUE(controller.show(state, time, environment()));
    QWidget* window = controller.presenter.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    HistoryView* view = controller.presenter.view();
    ASSERT_TRUE(view->emptyLabel()->isVisible());
    EXPECT_EQ(view->emptyLabel()->text(), "No screenshots yet");
    EXPECT_FALSE(view->clearHistoryButton()->isVisible());
    // The message stands in the middle of the free height.
    const QRect label(view->emptyLabel()->mapTo(window, QPoint(0, 0)), view->emptyLabel()->size());
    // In a window 500 high, the label's centre may lie up to 83 away from 250.
    EXPECT_NEAR(label.center().y(), window->height() / 2, window->height() / 6);
    const QString out = qEnvironmentVariable("TAVRINE_HISTORY_GRAB_EMPTY");
    if (!out.isEmpty()) {
        EXPECT_TRUE(window->grab().toImage().save(out, "PNG"));
    }
    window->close();
}

// Under openbox, with the keyboard only: the history window opens with it, Tab reaches the first
// card, the arrow keys move between cards (the card with the keyboard wears a ring and is the
// selected one), Return opens the card's file, Delete asks before it deletes, and Escape closes
// the window.
class HistoryKeyboardX11Test : public HistoryWindowX11Test {
protected:
    static void SetUpTestSuite() {
        // Stored before start is called, so TearDownTestSuite can delete it even when start fails.
        s_wm = new test::x11::WindowManager();
        ASSERT_TRUE(s_wm->start()) << "openbox did not start";
    }
    static void TearDownTestSuite() {
        delete s_wm;
        s_wm = nullptr;
    }
    // Static because googletest makes a new fixture object for each test while the window manager
    // serves the whole suite.
    static inline test::x11::WindowManager* s_wm = nullptr;
};

TEST_F(HistoryKeyboardX11Test, TheCardsAndTheWindowAnswerTheKeyboard) {
    namespace x11 = test::x11;
    QList<ScreenshotItem> items;
    const QColor accents[] = {QColor(255, 149, 0), QColor(74, 21, 75), QColor(0, 122, 204),
                              QColor(40, 40, 40), QColor(52, 199, 89)};
    for (int i = 0; i < 5; ++i)
        items.append(pictureRecord(QStringLiteral("App%1").arg(i), accents[i], {1200, 800}));
    setHistory(items);
    HistoryWindowController controller;
    ASSERT_TRUE(controller.show(state, time, environment()));
    QWidget* window = controller.presenter.window();
    HistoryView* view = controller.presenter.view();
    // The keys go to whichever window has the focus, so none may be sent before this one is
    // active.
    ASSERT_TRUE(x11::pumpUntil([&] { return window->isActiveWindow(); }))
        << "the window opened without the keyboard";
    // Gives the app name of the focused card, or an empty string when the focus is nowhere or on
    // another kind of widget.
    auto focusedApp = [] {
        auto* cell = qobject_cast<HistoryGridItem*>(QApplication::focusWidget());
        return cell ? cell->item().sourceAppName.value_or(QString()) : QString();
    };

    x11::xdotool({"key", "Tab"});
    EXPECT_TRUE(x11::pumpUntil([&] { return focusedApp() == QStringLiteral("App0"); }));
    x11::xdotool({"key", "Right"});
    // With three cards in a row, Right goes from index 0 to 1 and Down from 1 to 4.
    x11::xdotool({"key", "Down"});
    EXPECT_TRUE(x11::pumpUntil([&] { return focusedApp() == QStringLiteral("App4"); }))
        << focusedApp().toStdString();
    ASSERT_TRUE(view->selectedItem().has_value());
    EXPECT_EQ(view->selectedItem()->id, items[4].id);
    x11::pumpFor(300);
    const QImage picture = window->grab().toImage();
    picture.save(x11::screenshotPath(QStringLiteral("history-card-with-the-keyboard")));
    // The ring around the card with the keyboard, in the highlight colour.
    HistoryGridItem* card = view->cellFor(items[4].id);
    ASSERT_NE(card, nullptr);
    // Samples the middle of the card's top edge, one pixel down, where the ring runs.
    const QPoint edge = card->mapTo(window, QPoint(card->width() / 2, 1));
    const QColor ring = picture.pixelColor(edge * window->devicePixelRatio());
    const QColor highlight = card->palette().color(QPalette::Highlight);
    // Only the hue is compared, so a ring that is blended lighter or darker still passes.
    EXPECT_LT(std::abs(ring.hue() - highlight.hue()), 20)
        << ring.name().toStdString() << " for " << highlight.name().toStdString();

    x11::xdotool({"key", "Return"});
    // The whole list is compared, so a second opening would fail too.
    EXPECT_TRUE(x11::pumpUntil([&] { return opened == QStringList{items[4].filePath}; }));
    // The answer is in place before the key is sent, so the question finds it.
    confirmAnswer = true;
    x11::xdotool({"key", "Delete"});
    EXPECT_TRUE(x11::pumpUntil([&] { return state.recentScreenshots().size() == 4; }));
    EXPECT_EQ(confirmations.size(), 1);
    EXPECT_TRUE(x11::pumpUntil([&] { return !focusedApp().isEmpty(); }))
        << "the keyboard left the cards after the delete";

    x11::xdotool({"key", "Escape"});
    // Asks the presenter again, since the local pointer would not show that the window is gone.
    EXPECT_TRUE(x11::pumpUntil([&] { return controller.presenter.window() == nullptr; }))
        << "Escape did not close history";
}

}  // namespace
}  // namespace tavrine
