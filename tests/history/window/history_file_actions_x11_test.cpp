// Open and Show in Folder in the history window on a desktop (openbox) that has nothing to open an
// image with and no file manager: the user is told so over the window, which keeps the keyboard.
#include <QApplication>
#include <QMenu>
#include <QTest>

#include "HistoryWindowFixture.h"
#include "TestEnvironment.h"
#include "capture/overlay/X11TestSupport.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/HistoryWindowController.h"
#include "platform/ui/BriefNotice.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

class HistoryFileActionsX11Test : public test::HistoryWindowFixture {
protected:
    static void SetUpTestSuite() {
        s_wm = new x11::WindowManager();
        ASSERT_TRUE(s_wm->start()) << "openbox did not start";
    }
    static void TearDownTestSuite() {
        delete s_wm;
        s_wm = nullptr;
    }
    // No program to hand a file to: the desktop's URL handler is not on the path, only the tool
    // that plays the user.
    void SetUp() override {
        m_path = qgetenv("PATH");
        const QString tools = test::makeTempFolder(QStringLiteral("bin"));
        ASSERT_TRUE(
            QFile::link(QStringLiteral("/usr/bin/xdotool"), tools + QStringLiteral("/xdotool")));
        qputenv("PATH", tools.toLocal8Bit());
    }
    void TearDown() override { qputenv("PATH", m_path); }

    // On the cell's thumbnail.
    static QPoint onThumbnail(HistoryGridItem* cell) {
        return cell->mapToGlobal(QPoint(cell->width() / 2, 30));
    }
    // The cell's context menu, opened with a right click as a user does.
    QMenu* openContextMenu(HistoryGridItem* cell) {
        const QPoint at = onThumbnail(cell);
        x11::xdotool(
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        x11::pumpFor(100);
        x11::xdotool({QStringLiteral("click"), QStringLiteral("3")});
        QMenu* menu = nullptr;
        x11::pumpUntil([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        });
        return menu;
    }

    static inline x11::WindowManager* s_wm = nullptr;
    QByteArray m_path;
};

TEST_F(HistoryFileActionsX11Test, AFailedOpenOrShowInFolderIsToldOverTheWindow) {
    const ScreenshotItem record = makeRecord(QStringLiteral("XTerm"), QString());
    setHistory({record});
    HistoryView::Dependencies env = environment();
    // The desktop's own ways to open and reveal a file.
    env.openFile = nullptr;
    env.revealFile = nullptr;
    HistoryWindowController controller;
    ASSERT_TRUE(controller.show(state, time, std::move(env)));
    QWidget* window = controller.presenter.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    const auto front = static_cast<quint32>(window->winId());
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == front; }))
        << "the history window never became active";
    HistoryView* view = controller.presenter.view();
    ASSERT_TRUE(x11::pumpUntil([&] { return view->cellFor(record.id) != nullptr; }));
    HistoryGridItem* cell = view->cellFor(record.id);

    struct Case {
        const char* name;
        QString entry;  // of the context menu; empty: a double click
        QString told;
    };
    const Case cases[] = {
        {"double click", QString(), HistoryView::noOpenerStatus},
        {"Open", QStringLiteral("Open"), HistoryView::noOpenerStatus},
        {"Show in Folder", QStringLiteral("Show in Folder"), HistoryView::noFileManagerStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.setStatusMessage(QString());
        if (view->notice()) view->notice()->hide();
        if (c.entry.isEmpty()) {
            const QPoint at = onThumbnail(cell);
            x11::xdotool(
                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            x11::pumpFor(100);
            x11::xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                          QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("1")});
        } else {
            QMenu* menu = openContextMenu(cell);
            ASSERT_NE(menu, nullptr) << "no context menu";
            QAction* entry = nullptr;
            for (QAction* a : menu->actions())
                if (a->text() == c.entry) entry = a;
            ASSERT_NE(entry, nullptr);
            x11::click(menu->mapToGlobal(menu->actionGeometry(entry).center()));
        }
        ASSERT_TRUE(x11::pumpUntil([&] { return view->notice() && view->notice()->isVisible(); }))
            << "nothing was told; status: " << state.statusMessage().toStdString();
        BriefNotice* notice = view->notice();
        EXPECT_EQ(notice->text(), c.told);
        EXPECT_EQ(state.statusMessage(), c.told);
        // Over the window, on the screen as its pixels show, left out of our captures, and the
        // keyboard still the window's.
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::placementOf(notice).viewable; }));
        const x11::RootPlacement placed = x11::placementOf(notice);
        EXPECT_TRUE(window->frameGeometry().contains(placed.rect))
            << "the notice is not over the window";
        bool leftOut = false;
        for (const auto& w : OwnWindowRegistry::shared().visibleWindows().widgets)
            leftOut = leftOut || w == notice;
        EXPECT_TRUE(leftOut);
        x11::pumpFor(300);
        EXPECT_EQ(x11::activeWindow(), front);
        if (c.entry == QLatin1String("Show in Folder"))
            x11::saveScreenshot(QStringLiteral("history-show-in-folder-failed"));
    }
    window->close();
    // The window and its notice go now, while this test's clock is still there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace tavrine
