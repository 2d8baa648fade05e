// The quick-access panel on a real X server with openbox, as a user meets it: it comes up at the
// bottom right without taking the focus from the application in front, on every desktop, goes
// after its time unless the pointer rests on it, and is never in a capture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QToolTip>
#include <atomic>
#include <memory>
#include <thread>

#include "FakeTime.h"
#include "StateOverFakes.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"
#include "platform/x11/X11ScreenCaptureService.h"

using namespace tavrine;
using namespace tavrine::test;
using namespace tavrine::test::x11;

namespace {

const bool s_colorWindow = runColorWindowIfRequested();

// The bottom-right corner of the screen, twice as large, for people to look at.
void saveCorner(const QString& name) {
    grabRoot(QRect(1360, 750, 560, 330))
        .scaled(1120, 660, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .save(screenshotPath(name));
}

// Qt's window of the help text shown at the moment, if any.
QWidget* toolTipWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) return w;
    return nullptr;
}

std::shared_ptr<ProcessedScreenshot> makeShot() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    return ProcessedScreenshot::make(image, CaptureContext{});
}

class QuickAccessX11Test : public test::DeskSuite {
protected:
    static void SetUpTestSuite() { startDesk(QRect(200, 150, 700, 450)); }

    void SetUp() override {
        xdotool({"mousemove", "500", "300"});
        pumpFor(50);
        front = activeWindow();
    }
    void TearDown() override {
        overlay.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpFor(50);
    }

    QRect expectedRect(QSize size) const {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        return QRect(QuickAccessOverlay::panelOrigin(area, size), size);
    }

    // Shows a panel and waits until it is on screen.
    QuickAccessPanel* showPanel(std::shared_ptr<ProcessedScreenshot> shot) {
        overlay->show(std::move(shot));
        QuickAccessPanel* panel = overlay->panel();
        if (!panel) return nullptr;
        pumpUntil([&] { return placementOf(panel).viewable; });
        pumpFor(200);
        return panel;
    }

    // A rectangle of the display as every capture takes it, with our own application left out;
    // a null image when the capture has not ended within 30 s. The wait for the screen under our
    // hidden windows ends when the server shows it repainted; its longest, 50 ms for users, is
    // one no loaded machine reaches here unless given.
    static QImage captureLeavingUsOut(
        const QRect& area, std::chrono::milliseconds longestWait = std::chrono::seconds(10)) {
        auto service = X11ScreenCaptureService::make(
            {.hideSettle = longestWait,
             .unmapLimit = std::chrono::milliseconds(test::kEventWaitMs),
             .scheduler = &Scheduler::main(),
             .registry = &OwnWindowRegistry::shared()});
        const std::vector<DisplayMapping> displays = service->displayMappings();
        if (displays.empty()) return {};
        ShareableDisplay display;
        display.displayID = displays[0].displayID;
        display.frame = displays[0].points;
        display.scale = displays[0].scale;
        display.nativeGeometry = displays[0].native;
        const ContentFilter filter = ContentFilter::forDisplay(
            display, {ShareableApplication{::getpid(), QStringLiteral("com.tavrine.app"),
                                           QStringLiteral("Tavrine")}});
        StreamConfiguration configuration;
        configuration.sourceRect = QRectF(area);
        configuration.width = area.width();
        configuration.height = area.height();
        auto captured = std::make_shared<QImage>();
        auto done = std::make_shared<bool>(false);
        spawn([service, filter, configuration, captured, done](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<QImage> capturing = service->captureImage(filter, configuration);
            *captured = co_await std::move(capturing);
            *done = true;
        });
        if (!pumpUntil([done] { return *done; }, test::kEventWaitMs)) return {};
        return *captured;
    }

    quint32 front = 0;
    FakeTime time;
    test::StateOverFakes fakes{time};
    AppState& state = fakes.state;
    std::vector<CaptureQuickAction> handled;
    std::shared_ptr<QuickAccessOverlay> overlay = QuickAccessOverlay::make({
        .appState = state,
        .scheduler = time,
        .handleAction = [this](CaptureQuickAction action,
                               std::shared_ptr<ProcessedScreenshot>) { handled.push_back(action); },
        .screens = [] { return QGuiApplication::screens(); },
        .mainScreen = [] { return QGuiApplication::primaryScreen(); },
        .ownWindows = &OwnWindowRegistry::shared(),
    });
};

TEST_F(QuickAccessX11Test, ComesUpBottomRightOnEveryDesktopWithoutTakingTheFocus) {
    ASSERT_NE(front, 0u);
    const auto shot = makeShot();
    state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, shot->id());
    QuickAccessPanel* panel = showPanel(shot);
    ASSERT_NE(panel, nullptr);
    const RootPlacement where = placementOf(panel);
    EXPECT_TRUE(where.viewable);
    EXPECT_EQ(where.rect, expectedRect(panel->size()));
    EXPECT_EQ(where.rect.right() + 1 + 20, 1920);
    EXPECT_EQ(where.rect.bottom() + 1 + 20, 1080);
    EXPECT_EQ(activeWindow(), front);
    EXPECT_FALSE(panel->isActiveWindow());
    EXPECT_EQ(windowDesktop(panel->windowHandle()), 0xFFFFFFFFLL);
    EXPECT_TRUE(panel->view()->moreButton()->isSpinning());
    saveCorner(QStringLiteral("quick-access-pending"));

    // Clicking a button acts without the panel taking the focus either.
    QAbstractButton* copy = panel->view()->buttons().front();
    click(copy->mapToGlobal(copy->rect().center()));
    EXPECT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], CaptureQuickAction::copy);
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_EQ(activeWindow(), front);
}

TEST_F(QuickAccessX11Test, ClosesAfterItsTimeAndStaysWhileHovered) {
    QPointer<QuickAccessPanel> panel = showPanel(makeShot());
    ASSERT_TRUE(panel);
    time.advance(Milliseconds(6'000));
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !panel || !placementOf(panel).viewable; }));

    panel = showPanel(makeShot());
    ASSERT_TRUE(panel);
    const QRect rect = placementOf(panel).rect;
    xdotool({"mousemove", QString::number(rect.center().x()), QString::number(rect.center().y())});
    ASSERT_TRUE(pumpUntil([&] { return !overlay->hasDismissTimer(); }));
    time.advance(Milliseconds(60'000));
    EXPECT_EQ(overlay->panel(), panel.data());
    EXPECT_TRUE(placementOf(panel).viewable);
    saveCorner(QStringLiteral("quick-access-hovered"));
    EXPECT_EQ(activeWindow(), front);

    xdotool({"mousemove", "500", "300"});
    ASSERT_TRUE(pumpUntil([&] { return overlay->hasDismissTimer(); }));
    time.advance(Milliseconds(5'999));
    EXPECT_EQ(overlay->panel(), panel.data());
    time.advance(Milliseconds(1));
    EXPECT_EQ(overlay->panel(), nullptr);
}

TEST_F(QuickAccessX11Test, ACaptureWhileItIsUpContainsNoneOfItsPixels) {
    const QRect area = expectedRect(QSize(228, 52)).adjusted(-30, -30, 10, 10);
    const QImage before = grabRoot(area);
    const auto shot = makeShot();
    PIIDetectionResult result;
    result.screenshotID = shot->id();
    result.detections.append(
        PIIDetection{PIIType::email, QStringLiteral("j***@example.com"), QRectF(), 0.9f});
    state.setPIIResult(result);
    QuickAccessPanel* panel = showPanel(shot);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(area), before); }))
        << "the panel never showed";
    saveCorner(QStringLiteral("quick-access-findings"));

    const QImage captured = captureLeavingUsOut(area);
    EXPECT_TRUE(samePixels(captured, before)) << describeDifference(captured, before);

    // It comes back after the capture, still on every desktop, still without the focus.
    EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
    EXPECT_EQ(windowDesktop(panel->windowHandle()), 0xFFFFFFFFLL);
    EXPECT_EQ(activeWindow(), front);
}

// The panel leaves the screen as soon as it is hidden, but what lay under it shows only once the
// window beneath has repainted itself, which a slow application does long after: a capture made
// while the panel is up waits for that repaint, whatever its longest wait, and so never holds the
// panel's pixels, which stay on the screen until then.
TEST_F(QuickAccessX11Test, ACaptureWaitsUntilTheWindowBeneathHasRepaintedItself) {
    const QRect panelArea = expectedRect(QSize(228, 52)).adjusted(-8, -8, 8, 8);
    const QRgb beneath = qRgb(201, 74, 129);
    ForeignWindow slow(QRect(1240, 560, 680, 520), beneath, QStringLiteral("Viewer"),
                       QStringLiteral("Slow"), 400);
    QImage filled(panelArea.size(), QImage::Format_RGB32);
    filled.fill(beneath);
    ASSERT_TRUE(
        pumpUntil([&] { return samePixels(grabRoot(panelArea), filled); }, test::kEventWaitMs))
        << "the slow window does not lie under the panel: "
        << describeDifference(grabRoot(panelArea), filled);
    slow.slowDown();

    QuickAccessPanel* panel = showPanel(makeShot());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(panelArea), filled); }))
        << "the panel never showed";
    saveCorner(QStringLiteral("quick-access-over-a-slow-window"));

    // Far longer than any test runs: only the repaint can end the wait.
    const QImage captured = captureLeavingUsOut(panelArea, std::chrono::minutes(10));
    ASSERT_FALSE(captured.isNull()) << "the capture waited for its longest wait, not the repaint";
    EXPECT_TRUE(samePixels(captured, filled)) << describeDifference(captured, filled);
    EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
}

// A window whose background the server fills (white) as soon as the panel leaves it, and whose
// client paints its content over that only some time after the server told it to (as a browser or
// a toolkit application does on its next frame): a capture made while the panel is up waits for
// the client's content, not the background, whatever the client's delay.
TEST_F(QuickAccessX11Test, ACaptureShowsTheContentALateClientBeneathPaintsNotItsBackground) {
    const QRect panelArea = expectedRect(QSize(228, 52)).adjusted(-8, -8, 8, 8);
    // A colour of its own for each window, so that the one before it, going away at the same
    // place, is never taken for it.
    const struct {
        int delayMs;
        QRgb beneath;
    } cases[] = {{5, qRgb(129, 201, 74)}, {15, qRgb(201, 180, 40)}, {30, qRgb(90, 60, 170)}};
    for (const auto& [delayMs, beneath] : cases) {
        SCOPED_TRACE(testing::Message() << "the client paints " << delayMs << " ms late");
        QImage filled(panelArea.size(), QImage::Format_RGB32);
        filled.fill(beneath);
        ForeignWindow late(QRect(1240, 560, 680, 520), beneath, QStringLiteral("Viewer"),
                           QStringLiteral("Late"), delayMs, qRgb(255, 255, 255));
        ASSERT_TRUE(
            pumpUntil([&] { return samePixels(grabRoot(panelArea), filled); }, test::kEventWaitMs))
            << "the late window does not lie under the panel: "
            << describeDifference(grabRoot(panelArea), filled);
        late.slowDown();

        QPointer<QuickAccessPanel> panel = showPanel(makeShot());
        ASSERT_TRUE(panel);
        ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(panelArea), filled); }))
            << "the panel never showed";

        // Its longest wait far longer than the client's delay on any machine: only the
        // client's drawing can end it in time.
        const QImage captured = captureLeavingUsOut(panelArea);
        ASSERT_FALSE(captured.isNull());
        EXPECT_TRUE(samePixels(captured, filled)) << describeDifference(captured, filled);
        EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));

        time.advance(Milliseconds(6'000));
        ASSERT_TRUE(pumpUntil([&] { return !panel || !placementOf(panel).viewable; }));
    }
}

// Where the window beneath never repaints itself, the screen never shows what lies under the
// panel: the capture does not wait for ever, but ends at its longest wait with what the screen
// shows then.
TEST_F(QuickAccessX11Test, ACaptureOverAWindowThatNeverRepaintsEndsAtItsLongestWait) {
    const QRect panelArea = expectedRect(QSize(228, 52)).adjusted(-8, -8, 8, 8);
    const QRgb beneath = qRgb(74, 129, 201);
    ForeignWindow stuck(QRect(1240, 560, 680, 520), beneath, QStringLiteral("Viewer"),
                        QStringLiteral("Stuck"), 3600 * 1000);
    QImage filled(panelArea.size(), QImage::Format_RGB32);
    filled.fill(beneath);
    ASSERT_TRUE(
        pumpUntil([&] { return samePixels(grabRoot(panelArea), filled); }, test::kEventWaitMs))
        << "the stuck window does not lie under the panel";
    stuck.slowDown();

    QuickAccessPanel* panel = showPanel(makeShot());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(panelArea), filled); }))
        << "the panel never showed";

    const QImage captured = captureLeavingUsOut(panelArea, std::chrono::milliseconds(200));
    ASSERT_FALSE(captured.isNull()) << "the capture waited past its longest wait";
    EXPECT_FALSE(samePixels(captured, filled)) << "the stuck window repainted after all";
    EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
}

// A busy window manager takes the panel's frame off the screen only some time after the panel is
// hidden, and until then the screen still shows the panel: a capture waits for that, however short
// its wait for the repaint, and never holds the panel's pixels.
TEST_F(QuickAccessX11Test, ACaptureWaitsForABusyWindowManagerToTakeThePanelAway) {
    const QRect panelArea = expectedRect(QSize(228, 52)).adjusted(-8, -8, 8, 8);
    // A window the server paints itself: once the panel has gone, it shows at once.
    const QRgb beneath = qRgb(40, 150, 160);
    ForeignWindow plain(QRect(1240, 560, 680, 520), beneath, QStringLiteral("Viewer"),
                        QStringLiteral("Plain"));
    QImage filled(panelArea.size(), QImage::Format_RGB32);
    filled.fill(beneath);
    ASSERT_TRUE(
        pumpUntil([&] { return samePixels(grabRoot(panelArea), filled); }, test::kEventWaitMs))
        << "the window does not lie under the panel";
    QuickAccessPanel* panel = showPanel(makeShot());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(panelArea), filled); }))
        << "the panel never showed";

    // The window manager stands still from before the capture until 300 ms after the panel's
    // own window has gone (and so long after the capture's 20 ms wait for the repaint), as
    // one busy elsewhere does.
    const pid_t windowManager = windowManagerPid();
    ASSERT_GT(windowManager, 0);
    ASSERT_EQ(::kill(windowManager, SIGSTOP), 0);
    const auto panelWindow = static_cast<xcb_window_t>(panel->winId());
    std::atomic<bool> captured{false};
    std::thread resuming([&] {
        xcb_connection_t* c = connectToTestDisplay();
        for (bool shown = true; shown && c && !captured.load();) {
            auto* attributes = xcb_get_window_attributes_reply(
                c, xcb_get_window_attributes(c, panelWindow), nullptr);
            shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (shown) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (c) xcb_disconnect(c);
        for (int ms = 0; ms < 300 && !captured.load(); ms += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(windowManager, SIGCONT);
    });
    const QImage image = captureLeavingUsOut(panelArea, std::chrono::milliseconds(20));
    captured = true;
    resuming.join();
    ::kill(windowManager, SIGCONT);
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(samePixels(image, filled)) << describeDifference(image, filled);
    EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }, test::kEventWaitMs));
}

TEST_F(QuickAccessX11Test, TheMoreMenuLooksFinished) {
    QuickAccessPanel* panel = showPanel(makeShot());
    ASSERT_NE(panel, nullptr);
    saveCorner(QStringLiteral("quick-access-plain"));
    QAbstractButton* more = panel->view()->moreButton();
    click(more->mapToGlobal(more->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return panel->view()->moreMenu()->isVisible(); }));
    pumpFor(200);
    // The open menu keeps the panel up.
    EXPECT_FALSE(overlay->hasDismissTimer());
    saveCorner(QStringLiteral("quick-access-menu"));
    panel->view()->moreMenu()->hide();
    pumpFor(100);
}

// Enrichment finds personal data while the user is at the "More" menu: a menu the user opened
// stays open with its entries, and so does one whose press began before the panel changed; the
// panel takes its new row once the menu has closed.
TEST_F(QuickAccessX11Test, TheMoreMenuStaysOpenWhenEnrichmentChangesThePanel) {
    auto entryTexts = [](const QMenu* menu) {
        QStringList texts;
        for (const QAction* a : menu->actions()) texts << a->text();
        return texts;
    };
    const QStringList entriesBefore = {QStringLiteral("Pin"),      QStringLiteral("Beautify"),
                                       QStringLiteral("Redact"),   QStringLiteral("Markdown"),
                                       QStringLiteral("Citation"), QStringLiteral("Dismiss")};

    for (const bool pressedBefore : {false, true}) {
        SCOPED_TRACE(pressedBefore ? "pressed before the change" : "opened before the change");
        const auto shot = makeShot();
        auto findingsArrive = [&] {
            PIIDetectionResult result;
            result.screenshotID = shot->id();
            result.detections.append(
                PIIDetection{PIIType::creditCard, QStringLiteral("**** 1111"), QRectF(), 0.9f});
            state.setPIIResult(result);
            state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, shot->id());
        };
        state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, shot->id());
        QuickAccessPanel* panel = showPanel(shot);
        ASSERT_NE(panel, nullptr);
        QuickAccessOverlayView* view = panel->view();
        ASSERT_EQ(view->buttons().size(), 3);
        const QPoint more = centreOf(view->moreButton());
        QMenu* menu = view->moreMenu();
        if (pressedBefore) {
            xdotool({"mousemove", QString::number(more.x()), QString::number(more.y())});
            pumpFor(100);
            xdotool({"mousedown", "1"});
            // The change must come while the button is held, however late the press arrives.
            ASSERT_TRUE(pumpUntil([&] { return view->moreButton()->isDown(); }))
                << "the press never reached the button";
            findingsArrive();
            pumpFor(300);
            xdotool({"mouseup", "1"});
        } else {
            click(more);
            ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
            pumpFor(200);
            findingsArrive();
        }
        EXPECT_TRUE(pumpUntil([&] { return menu->isVisible(); })) << "no menu";
        pumpFor(500);
        EXPECT_TRUE(menu->isVisible()) << "the menu closed";
        EXPECT_EQ(entryTexts(menu), entriesBefore);
        EXPECT_TRUE(placementOf(menu).viewable);
        EXPECT_EQ(overlay->panel(), panel);
        saveCorner(QStringLiteral("quick-access-menu-held"));

        xdotool({"key", "Escape"});
        EXPECT_TRUE(pumpUntil([&] { return !menu->isVisible(); }));
        // Closed, the panel shows what enrichment found.
        EXPECT_TRUE(pumpUntil([&] { return view->buttons().size() == 4; }));
        EXPECT_EQ(view->buttons().back()->action(), CaptureQuickAction::redact);
        EXPECT_FALSE(entryTexts(menu).contains(QStringLiteral("Redact")));
        EXPECT_TRUE(handled.empty());
        overlay->dismiss();
        pumpFor(100);
    }

    // An entry picked from a menu held open is carried out as it was shown.
    const auto shot = makeShot();
    state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, shot->id());
    QuickAccessPanel* panel = showPanel(shot);
    ASSERT_NE(panel, nullptr);
    QMenu* menu = panel->view()->moreMenu();
    click(centreOf(panel->view()->moreButton()));
    ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
    PIIDetectionResult result;
    result.screenshotID = shot->id();
    result.detections.append(
        PIIDetection{PIIType::email, QStringLiteral("j***@example.com"), QRectF(), 0.9f});
    state.setPIIResult(result);
    pumpFor(200);
    // Pin, Beautify, Redact.
    for (int i = 0; i < 3; ++i) xdotool({"key", "Down"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    EXPECT_EQ(handled, std::vector<CaptureQuickAction>{CaptureQuickAction::redact});
    EXPECT_TRUE(pumpUntil([&] { return overlay->panel() == nullptr; }));
}

// Each button's help text (its title) shows over the panel, which never becomes active, and the
// keyboard stays with the application in front.
TEST_F(QuickAccessX11Test, HelpTextsShowWithoutTakingTheFocus) {
    QuickAccessPanel* panel = showPanel(makeShot());
    ASSERT_NE(panel, nullptr);
    QList<QAbstractButton*> buttons;
    for (QuickActionButton* b : panel->view()->buttons()) buttons << b;
    buttons << panel->view()->moreButton();
    const QStringList titles = {QStringLiteral("Copy"), QStringLiteral("Save"),
                                QStringLiteral("Annotate"), QStringLiteral("More")};
    const QImage before = grabRoot();
    ASSERT_EQ(buttons.size(), titles.size());
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(titles[i].toStdString());
        const QPoint at = centreOf(buttons[i]);
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
        EXPECT_TRUE(
            pumpUntil([&] { return QToolTip::isVisible() && QToolTip::text() == titles[i]; },
                      test::kEventWaitMs))
            << "no help text; showing: " << QToolTip::text().toStdString();
        // On the screen, not only shown to Qt.
        EXPECT_TRUE(pumpUntil([&] {
            const QWidget* tip = toolTipWindow();
            return tip && !samePixels(grabRoot(tip->geometry()), before.copy(tip->geometry()));
        })) << "the help text is not on the screen";
        if (i == 0) saveCorner(QStringLiteral("quick-access-help-text"));
        EXPECT_EQ(activeWindow(), front);
        EXPECT_FALSE(panel->isActiveWindow());
    }
    xdotool({"mousemove", "500", "300"});
    pumpUntil([] { return !QToolTip::isVisible(); });
}

// A drag on the panel's background moves it, and a layout change then keeps it where the user put
// it. A drag that starts on a button moves nothing and clicks nothing; a click is still a click.
TEST_F(QuickAccessX11Test, ADragOnTheBackgroundMovesThePanel) {
    const auto shot = makeShot();
    QuickAccessPanel* panel = showPanel(shot);
    ASSERT_NE(panel, nullptr);
    const QRect before = placementOf(panel).rect;
    // The left margin, beside the first button.
    const QPoint grip(before.left() + 4, before.center().y());
    drag(grip, grip + QPoint(-300, -200));
    EXPECT_TRUE(pumpUntil([&] { return placementOf(panel).rect == before.translated(-300, -200); },
                          test::kEventWaitMs))
        << "the panel did not follow the drag";
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(overlay->panel(), panel);
    EXPECT_EQ(activeWindow(), front);
    saveScreenshot(QStringLiteral("quick-access-moved"));

    const QRect moved = placementOf(panel).rect;
    QAbstractButton* copy = panel->view()->buttons().front();
    drag(centreOf(copy), centreOf(copy) + QPoint(-120, -80));
    pumpFor(300);
    EXPECT_EQ(placementOf(panel).rect, moved);
    EXPECT_TRUE(handled.empty());

    // Redact comes: the panel grows from its right edge where it stands.
    PIIDetectionResult result;
    result.screenshotID = shot->id();
    result.detections.append(
        PIIDetection{PIIType::email, QStringLiteral("j***@example.com"), QRectF(), 0.9f});
    state.setPIIResult(result);
    EXPECT_TRUE(pumpUntil([&] {
        const QRect now = placementOf(panel).rect;
        return now.width() > moved.width() && now.right() == moved.right() &&
               now.top() == moved.top();
    })) << "the panel went back to its corner";

    // The buttons were made anew for the new layout.
    copy = panel->view()->buttons().front();
    click(centreOf(copy));
    EXPECT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], CaptureQuickAction::copy);
}

// The next capture starts while the panel is up: its grab hides our windows for a moment and shows
// them again, its overlay then covers the screen while the user selects, the pointer crossing the
// panel's place on the way (the window system reports leaves and enters, and the pointer's place is
// checked every 250 ms), and the user cancels. The panel's 6 s hold while the capture is under way:
// back on the screen it stays its full 6 s, however long the capture took. A panel shown while a
// capture is still finishing starts its 6 s once it has.
TEST_F(QuickAccessX11Test, ACaptureUnderWayHoldsTheSixSeconds) {
    for (const bool pointerRests : {false, true}) {
        SCOPED_TRACE(pointerRests ? "the pointer rests on the panel" : "the pointer is away");
        QPointer<QuickAccessPanel> panel = showPanel(makeShot());
        ASSERT_TRUE(panel);
        const QPoint onPanel = placementOf(panel).rect.center();
        if (pointerRests) {
            xdotool({"mousemove", QString::number(onPanel.x()), QString::number(onPanel.y())});
            ASSERT_TRUE(pumpUntil([&] { return !overlay->hasDismissTimer(); }));
        }
        time.advance(Milliseconds(2'000));

        state.setIsCapturing(true);
        const OwnWindowRegistry::HiddenWindows hidden =
            OwnWindowRegistry::shared().hideVisibleWindows();
        ASSERT_TRUE(pumpUntil([&] { return !placementOf(panel).viewable; }));
        OwnWindowRegistry::shared().showAgain(hidden);
        ASSERT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
        // The selection: the pointer crosses the panel's place and goes on.
        xdotool({"mousemove", QString::number(onPanel.x()), QString::number(onPanel.y())});
        pumpFor(400);
        xdotool({"mousemove", "500", "300"});
        pumpFor(600);
        time.advance(Milliseconds(8'000));
        EXPECT_EQ(overlay->panel(), panel.data()) << "the 6 s ran out during the capture";
        state.setIsCapturing(false);  // cancelled

        time.advance(Milliseconds(5'999));
        EXPECT_EQ(overlay->panel(), panel.data()) << "back on the screen for less than 6 s";
        time.advance(Milliseconds(1));
        EXPECT_EQ(overlay->panel(), nullptr);
        EXPECT_TRUE(pumpUntil([&] { return !panel || !placementOf(panel).viewable; }));
    }

    // Shown while the capture that made it is still finishing.
    state.setIsCapturing(true);
    QPointer<QuickAccessPanel> panel = showPanel(makeShot());
    time.advance(Milliseconds(10'000));
    EXPECT_EQ(overlay->panel(), panel.data());
    state.setIsCapturing(false);
    time.advance(Milliseconds(5'999));
    EXPECT_EQ(overlay->panel(), panel.data());
    time.advance(Milliseconds(1));
    EXPECT_EQ(overlay->panel(), nullptr);
}

}  // namespace
