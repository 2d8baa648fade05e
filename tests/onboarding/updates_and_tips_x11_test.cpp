// The updater's windows, the tip window and the edit tip's command path under Xvfb with a window
// manager, as a user meets them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "FakeTime.h"
#include "LogCapture.h"
#include "LoopbackFeedServer.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "app/AppCommandController.h"
#include "app/HotKeyManager.h"
#include "app/MenuBarView.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/AnnotationWindowController.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "onboarding/OnboardingTipsController.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/updates/UpdaterWindows.h"
#include "platform/x11/ShortcutCenter.h"
#include "updates/UpdateManager.h"

namespace tavrine {
namespace {

using namespace test::x11;
using Mode = test::LoopbackFeedServer::Mode;

// Hidden windows don't count, so one that was closed but not yet deleted is passed over. Null
// means "not there yet", which lets callers use the result directly as the condition of a
// pumpUntil.
QWidget* visibleWindowNamed(const QString& objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible()) return w;
    return nullptr;
}

// The window as the screen shows it, frame included, saved for people to look at.
// A window that goes away meanwhile (a progress window whose check ended) is taken where it was.
void screenshotOf(QWidget* window, const QString& name) {
    // The frame is read before the pump because the window may be deleted while events run; the
    // pointer is not touched after this line. The margin adds 8 pixels on each side, so a 360x220
    // frame is saved as 376x236.
    const QRect frame = window->frameGeometry().adjusted(-8, -8, 8, 8);
    pumpFor(300);
    grabRoot(frame).save(screenshotPath(name));
    std::printf("screenshot: %s\n", qPrintable(screenshotPath(name)));
}

class UpdatesAndTipsX11 : public test::WindowManagerSuite {
protected:
    // A failed ASSERT leaves a test early with its windows still up. Closing them here keeps
    // visibleWindowNamed in the next test from finding a leftover of the same name.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        pumpFor(50);
    }
};

// The menu over the real update manager, our updater and its windows, reading a loopback feed.
class UpdateMenu {
public:
    explicit UpdateMenu(QUrl feed)
        : settings(defaults, Scheduler::main()),
          state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr, nullptr,
                Clock::system(), Scheduler::main()),
          shortcuts(defaults, std::make_unique<NullKeyGrabBackend>(), &notifications),
          watcher(notifications) {
        // Set before the manager is made, so that the checks the test triggers are the ones it
        // observes.
        settings.setCheckForUpdatesAutomatically(false);
        HotKeyManager::declareNames(shortcuts);
        UpdaterController::Configuration c;
        c.feedUrl = std::move(feed);
        c.currentVersion = QStringLiteral("1.4.0");
        c.timeout = Milliseconds(3000);  // the test's own, much shorter than the 15 s default
        UpdaterController::Dependencies d;
        d.defaults = &defaults;
        d.clock = &Clock::system();
        d.scheduler = &Scheduler::main();
        d.userInterface = &windows;
        // Release pages are recorded in a list instead of being opened, so the test can compare
        // the exact URLs. The lambda holds this, so the object has to stay where it was built.
        d.openUrl = [this](const QUrl& url) { opened << url; };
        manager = UpdateManager::make(settings, c, d, Scheduler::main());
        menu = std::make_unique<MenuBarView>(state, settings, *manager, watcher, shortcuts, router);
    }
    // The menu goes first because it was built over *manager. Both go while the settings, the
    // updater windows and the list of opened URLs still exist, since the manager was given
    // pointers to them.
    ~UpdateMenu() {
        menu.reset();
        manager.reset();
    }
    QAction* item(const char* name) { return menu->action(QString::fromLatin1(name)); }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse.
    // The defaults come before the settings, state and shortcuts that use them, and the
    // notifications before the shortcuts and the watcher.
    UserDefaults defaults;
    AppSettings settings;
    AppState state;
    NotificationCenter notifications;
    ShortcutCenter shortcuts;
    GlobalShortcutsWatcher watcher;
    AppCommandRouter router;
    UpdaterWindows windows;
    QList<QUrl> opened;
    std::unique_ptr<UpdateManager> manager;
    std::unique_ptr<MenuBarView> menu;
};

// A window without the label gives an empty string, so a comparison fails with readable text
// instead of crashing. The window itself must not be null; callers assert that first.
QString messageOf(QWidget* window) {
    auto* label = window->findChild<QLabel*>(QStringLiteral("updateMessage"));
    return label ? label->text() : QString();
}

// Four checks run in turn on one manager and one menu: no answer, a newer version, the same
// version, a truncated feed. Each step waits for its final state before the next trigger, because
// the menu item is disabled while a check runs.
TEST_F(UpdatesAndTipsX11, CheckForUpdatesFromTheMenu) {
    test::LoopbackFeedServer server;
    UpdateMenu m(server.url());
    QAction* check = m.item("checkForUpdates");
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->isEnabled());

    // While the server takes its time the progress window shows.
    server.mode = Mode::silent;
    // The server's mode is set before this trigger, since the trigger starts the request that the
    // mode is meant to hold up.
    check->trigger();
    QWidget* checking = nullptr;
    // The assignment inside the condition keeps the window that was found, and the wait ends once
    // it is not null. The later steps use the same pattern.
    ASSERT_TRUE(pumpUntil([&] { return (checking = visibleWindowNamed("updateCheckingWindow")); }));
    EXPECT_EQ(m.manager->state(), UpdateState::checking());
    EXPECT_FALSE(check->isEnabled()) << "one check at a time";
    // The screenshot pumps events for 300 ms, which comes out of the 3000 ms time-out, so the
    // check is still pending when it is taken.
    screenshotOf(checking, QStringLiteral("update-checking"));
    // It never answers: a failure with a clear summary after the time-out.
    QWidget* error = nullptr;
    // This wait has to outlast what is left of the 3000 ms time-out, as the error cannot appear
    // sooner.
    ASSERT_TRUE(pumpUntil([&] { return (error = visibleWindowNamed("updateErrorWindow")); },
                          test::kEventWaitMs));
    // The "3 seconds" comes from the 3000 ms time-out set in UpdateMenu; changing one means
    // changing the other, here and in the state below.
    EXPECT_EQ(messageOf(error),
              QStringLiteral("The update server did not answer within 3 seconds."));
    // The window and the manager's state need not change in the same turn of the event loop, so
    // the state is waited for. Only then is the menu item expected to be enabled again.
    EXPECT_TRUE(pumpUntil([&] {
        return m.manager->state() == UpdateState::failed(QStringLiteral(
                                         "The update server did not answer within 3 seconds."));
    }));
    EXPECT_TRUE(check->isEnabled());
    screenshotOf(error, QStringLiteral("update-error-timeout"));
    // Dismissed now because the truncated step looks for a window of the same name and would
    // otherwise find this one at once.
    error->findChild<QPushButton*>(QStringLiteral("updateOK"))->click();

    // A newer release: its window offers the release page.
    server.serve(server.feed(QStringLiteral("1.5.0")));
    check->trigger();
    QWidget* found = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (found = visibleWindowNamed("updateFoundWindow")); },
                          test::kEventWaitMs));
    EXPECT_EQ(messageOf(found),
              QStringLiteral("Tavrine 1.5.0 is now available—you have 1.4.0. Its release page "
                             "tells you how to install it."));
    EXPECT_TRUE(pumpUntil([&] {
        return m.manager->state() == UpdateState::updateAvailable(QStringLiteral("1.5.0"));
    }));
    EXPECT_TRUE(m.item("updateStatus")->text().startsWith(QStringLiteral("Update Available")));
    screenshotOf(found, QStringLiteral("update-found"));
    found->findChild<QPushButton*>(QStringLiteral("openReleasePage"))->click();
    // Compared right after the click, without a wait: the page has to be requested within the
    // click itself. The window may close a little later, so that is waited for.
    EXPECT_EQ(m.opened,
              QList<QUrl>{QUrl(QStringLiteral("https://tavrine.example/releases/1.5.0"))});
    EXPECT_TRUE(pumpUntil([] { return !visibleWindowNamed("updateFoundWindow"); }));

    // The same version: up to date.
    server.serve(server.feed(QStringLiteral("1.4.0")));
    // The feed now carries 1.4.0, equal to the currentVersion set in UpdateMenu, so there is
    // nothing to offer.
    check->trigger();
    QWidget* upToDate = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (upToDate = visibleWindowNamed("updateNotFoundWindow")); },
                          test::kEventWaitMs));
    EXPECT_EQ(messageOf(upToDate),
              QStringLiteral("Tavrine 1.4.0 is currently the newest version available."));
    EXPECT_TRUE(pumpUntil([&] { return m.manager->state() == UpdateState::upToDate(); }));
    screenshotOf(upToDate, QStringLiteral("update-up-to-date"));
    upToDate->findChild<QPushButton*>(QStringLiteral("updateOK"))->click();

    // A truncated feed: a failure.
    server.mode = Mode::truncated;
    check->trigger();
    ASSERT_TRUE(pumpUntil([&] { return (error = visibleWindowNamed("updateErrorWindow")); },
                          test::kEventWaitMs));
    // Only the fixed start of the message is checked, since the reason after it can vary; the full
    // text is printed on failure. The state below is compared by kind for the same reason.
    EXPECT_TRUE(
        messageOf(error).startsWith(QStringLiteral("The release feed could not be downloaded: ")))
        << messageOf(error).toStdString();
    EXPECT_TRUE(pumpUntil([&] { return m.manager->state().kind == UpdateState::Kind::failed; }));
    screenshotOf(error, QStringLiteral("update-error-truncated"));
    // Still the one page from the 1.5.0 step: neither the up-to-date result nor the failure opened
    // another.
    EXPECT_EQ(m.opened.size(), 1);
}

TEST_F(UpdatesAndTipsX11, WithoutAFeedTheMenuItemIsDisabled) {
    // The braces are needed: with round brackets, UpdateMenu m(QUrl()) would declare a function
    // instead of building an object.
    UpdateMenu m{QUrl()};
    EXPECT_FALSE(m.manager->canCheckForUpdates());
    EXPECT_FALSE(m.item("checkForUpdates")->isEnabled());
}

TEST_F(UpdatesAndTipsX11, TheTipWindowShowsWithoutTakingTheFocus) {
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings(defaults, time);
    settings.setHasCompletedOnboarding(true);
    OnboardingTipsController tips(settings);

    QWidget other;
    other.setWindowTitle(QStringLiteral("Another window"));
    other.resize(500, 300);
    other.show();
    other.activateWindow();
    // The other window must really be active first; otherwise finding it active later would say
    // nothing about the tip.
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &other; }));

    tips.show(ContextualOnboardingTip::edit);
    QWidget* tip = tips.presenter().window();
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return tip->isVisible() && tip->windowHandle()->isExposed(); }));
    // Gives the window manager time to move the focus if it is going to. Checked straight after
    // the tip appears, the expectation could pass too early.
    pumpFor(500);
    EXPECT_EQ(QApplication::activeWindow(), &other) << "the tip took the focus";
    screenshotOf(tip, QStringLiteral("tip-edit"));
    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The distance is the horizontal plus the vertical offset, so 10 across and 25 down counts as
    // 35 and passes. The slack is wider than for a bare window because geometry() leaves out the
    // frame, which shifts the centre. The other window was open before the tip, so the tip does
    // not move beside it.
    EXPECT_LE((tip->geometry().center() - screen.center()).manhattanLength(), 40);
    tip->findChild<QPushButton*>(QStringLiteral("gotItButton"))->click();
    EXPECT_TRUE(pumpUntil([&] { return tips.presenter().window() == nullptr; }));
}

// One run of the app's command path for Annotate, over defaults kept in a file.
class AnnotateRun {
public:
    // Two runs given the same file see the same stored defaults, which is how the test imitates a
    // restart. The history goes to a new temporary folder each time.
    explicit AnnotateRun(const QString& defaultsFile)
        : defaults(defaultsFile),
          settings(defaults, Scheduler::main()),
          state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr, nullptr,
                Clock::system(), Scheduler::main()),
          tips(settings) {
        AppCommandController::Routing r;
        r.showTip = [this](ContextualOnboardingTip tip) { tips.show(tip); };
        AppCommandController::Dependencies d;
        d.state = &state;
        d.settings = &settings;
        d.clock = &Clock::system();
        // A plain widget is enough here: the command needs some window to open, and the test looks
        // only at the tip.
        d.makeAnnotationView = [](std::shared_ptr<ProcessedScreenshot>, FeatureWindowController&,
                                  AppCommandController::AnnotationSaveHandler) {
            return new QWidget();
        };
        controller = std::make_unique<AppCommandController>(onboarding, history, annotation,
                                                            std::move(r), std::move(d));
        QImage image(320, 200, QImage::Format_ARGB32);
        image.fill(Qt::white);
        // The command works on the last capture, so one has to be in the state before annotate()
        // is called.
        state.setLastScreenshot(ProcessedScreenshot::make(image, CaptureContext{}));
    }
    // The controller goes first, as it refers to the window controllers and its showTip calls into
    // tips. The windows are then closed and their events handled while those members still exist,
    // so none is left for the next run.
    ~AnnotateRun() {
        controller.reset();
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        pumpFor(50);
    }
    void annotate() { controller->handle(AppCommand::annotateLastCapture); }
    // The window is looked up on every pass because the presenter returns null once a tip has
    // closed. When no tip is expected, the full 1500 ms is spent before the answer is false.
    bool tipShows() {
        return pumpUntil(
            [this] { return tips.presenter().window() && tips.presenter().window()->isVisible(); },
            1500);
    }

    UserDefaults defaults;
    AppSettings settings;
    AppState state;
    FeatureWindowController onboarding, history, annotation;
    OnboardingTipsController tips;
    std::unique_ptr<AppCommandController> controller;
};

TEST_F(UpdatesAndTipsX11, TheFirstAnnotateAfterOnboardingShowsTheEditTipOnceEver) {
    // Declared outside both runs, so the count at the end covers all three annotate() calls.
    test::LogCapture logs;
    const QString file = test::makeTempFolder() + QStringLiteral("/defaults.json");
    const QString shown = QStringLiteral("funnel_event=contextual_tip_shown tip=edit");
    {
        AnnotateRun run(file);
        run.settings.setHasCompletedOnboarding(true);
        run.annotate();
        ASSERT_TRUE(run.tipShows());
        EXPECT_EQ(run.tips.presenter().view()->content().title,
                  QStringLiteral("Edit the capture you already have"));
        // Closed first, so that the next tipShows() can only be true for a new tip.
        run.tips.presenter().window()->close();
        pumpFor(100);
        run.annotate();
        EXPECT_FALSE(run.tipShows());
    }
    {
        // After a restart.
        AnnotateRun run(file);
        // Onboarding was marked done only in the first run, so this value came from the file. It
        // also rules out the wrong reason for the missing tip below: a run before onboarding shows
        // none either.
        EXPECT_TRUE(run.settings.hasCompletedOnboarding());
        run.annotate();
        EXPECT_FALSE(run.tipShows());
    }
    EXPECT_EQ(logs.messages(QStringLiteral("Onboarding")).count(shown), 1);
}

// The first Annotate after onboarding: the editor opens in the middle of the screen and the edit
// tip, which the command shows just before it, stands beside it, clear of its toolbar.
TEST_F(UpdatesAndTipsX11, TheEditTipStandsBesideTheEditorItExplains) {
    UserDefaults defaults;
    AppSettings settings(defaults, Scheduler::main());
    settings.setHasCompletedOnboarding(true);
    AppState state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr,
                   nullptr, Clock::system(), Scheduler::main());
    OnboardingTipsController tips(settings);
    FeatureWindowController onboarding, history, annotation;
    AppCommandController::Routing r;
    r.showTip = [&tips](ContextualOnboardingTip tip) { tips.show(tip); };
    AppCommandController::Dependencies d;
    d.state = &state;
    d.settings = &settings;
    d.clock = &Clock::system();
    // Uses the real annotation view, because the tip's place depends on the size the editor really
    // opens at.
    d.makeAnnotationView = [](std::shared_ptr<ProcessedScreenshot> shot,
                              FeatureWindowController& controller,
                              AppCommandController::AnnotationSaveHandler save) -> QWidget* {
        return AnnotationWindowController::makeView(shot->image(), controller.presenter,
                                                    std::move(save));
    };
    AppCommandController commands(onboarding, history, annotation, std::move(r), std::move(d));
    // A full-screen capture's worth: the editor opens at its largest, 800 points wide.
    QImage image(1600, 1000, QImage::Format_RGB32);
    image.fill(QColor(0x3a, 0x6e, 0xa5));
    state.setLastScreenshot(ProcessedScreenshot::make(image, CaptureContext{}));

    commands.handle(AppCommand::annotateLastCapture);
    QWidget* tip = tips.presenter().window();
    QWidget* editor = annotation.presenter.window();
    // Both windows must exist as soon as handle() returns; only their appearance on screen is
    // waited for.
    ASSERT_NE(tip, nullptr);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(pumpUntil(
        [&] { return tip->windowHandle()->isExposed() && editor->windowHandle()->isExposed(); }));
    pumpFor(800);  // the window manager has framed both
    const QRect tipFrame = tip->frameGeometry();
    const QRect editorFrame = editor->frameGeometry();
    EXPECT_FALSE(tipFrame.intersects(editorFrame))
        << "tip " << tipFrame.x() << "," << tipFrame.y() << " " << tipFrame.width() << "x"
        << tipFrame.height() << ", editor " << editorFrame.x() << "," << editorFrame.y() << " "
        << editorFrame.width() << "x" << editorFrame.height();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(tipFrame));
    // Beside it, level with its toolbar.
    EXPECT_LE(std::abs(tipFrame.top() - editorFrame.top()), 2);
    grabRoot().save(screenshotPath(QStringLiteral("tip-beside-annotation-editor")));
    std::printf("screenshot: %s\n",
                qPrintable(screenshotPath(QStringLiteral("tip-beside-annotation-editor"))));
    // The tip is closed before the editor because it closes along with the window it explains, and
    // this pointer could then be stale.
    tip->close();
    editor->close();
    pumpFor(100);
}

}  // namespace
}  // namespace tavrine
