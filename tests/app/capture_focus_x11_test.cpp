// Whose a capture is, and where the keyboard goes after it, end to end: the built application
// under the private Xvfb with openbox, its history window open, a terminal (xterm) clicked into
// or left behind the history window, and captured with the shortcuts, a drag and a click, as a
// user does it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <memory>

#include "TavrineProcess.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const QString kTerminalTitle = QStringLiteral("Build log");
// The terminal, clear of the history window that opens in the middle of the screen.
const QRect kTerminal(1300, 40, 420, 160);

class CaptureFocusX11 : public test::WindowManagerSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        for (const char* tool : {"/usr/bin/xterm", "/usr/bin/xdotool"})
            ASSERT_TRUE(QFile::exists(QString::fromLatin1(tool)))
                << tool << " is missing: run scripts/install-deps";
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        saveFolder = app->root + QStringLiteral("/home/Pictures/Tavrine");
        ASSERT_TRUE(app->writeDefaults(QJsonObject{
            {QStringLiteral("hasCompletedOnboarding"), true},
            {QStringLiteral("hasSeenWelcome"), true},
            {QStringLiteral("checkForUpdatesAutomatically"), false},
            {QStringLiteral("autoSaveToDisk"), true},
            {QStringLiteral("autoCopyToClipboard"), true},
            {QStringLiteral("autoDetectPII"), false},
            {QStringLiteral("autoContextDetection"), true},
            {QStringLiteral("smartCropEnabled"), false},
            {QStringLiteral("saveDirectory"), saveFolder},
            {QStringLiteral("contextualOnboardingTip.history"), true},
            {QStringLiteral("contextualOnboardingTip.edit"), true},
            {QStringLiteral("contextualOnboardingTip.share"), shareTipSeen},
        }));
        terminal =
            test::startChild(QStringLiteral("/usr/bin/xterm"),
                             {QStringLiteral("-geometry"),
                              QStringLiteral("60x10+%1+%2").arg(kTerminal.x()).arg(kTerminal.y()),
                              QStringLiteral("-T"), kTerminalTitle, QStringLiteral("-e"),
                              QStringLiteral("/bin/cat")},
                             {QStringLiteral("DISPLAY=") + x11::display()});
        // The terminal is up before the application starts, as the windows a user picks from
        // are. xterm names its window before it maps it, and openbox makes each newly mapped window
        // the active one: wait for that, or on a slow machine the terminal can map after the
        // history window and take the focus the test expects history to have.
        ASSERT_TRUE(
            x11::pumpUntil([] { return x11::windowName(x11::activeWindow()) == kTerminalTitle; },
                           test::kEventWaitMs))
            << "the terminal did not come up";
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
            << log();
    }
    void TearDown() override {
        test::stopChild(terminal, 1000);
        if (app) app->stop();
        app.reset();
    }

    std::string log() const { return app ? app->log().toStdString() : std::string(); }

    // The image files under the save folder.
    QStringList savedImages() const {
        QStringList files;
        QDirIterator it(saveFolder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
        return files;
    }

    // Opens history, clicks into the terminal and waits until it is the active window; that
    // window.
    quint32 historyOpenAndTerminalInFront() {
        EXPECT_EQ(app->runLaterCopy(QStringLiteral("tavrine://history")), 0);
        EXPECT_TRUE(x11::pumpUntil(
            [] { return x11::windowName(x11::activeWindow()) == QLatin1String("Tavrine History"); },
            test::kEventWaitMs))
            << log();
        x11::click(kTerminal.topLeft() + QPoint(200, 60));
        quint32 front = 0;
        EXPECT_TRUE(x11::pumpUntil(
            [&] {
                front = x11::activeWindow();
                return x11::windowName(front) == kTerminalTitle;
            },
            test::kEventWaitMs))
            << "the click did not make the terminal active";
        return front;
    }

    // An area capture from its shortcut and a drag, as a user takes it; true once the pipeline has
    // finished.
    bool captureAnArea(QPoint from = QPoint(100, 100), QPoint to = QPoint(500, 400)) {
        const QString overlay = QStringLiteral("Capture entry: overlay visible at");
        const int overlays = app->count(overlay);
        const int runs = app->count(kFinished);
        if (x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+c")}) != 0) return false;
        if (!app->waitForCount(overlay, overlays + 1, test::kEventWaitMs)) return false;
        x11::pumpFor(200);
        x11::drag(from, to);
        return app->waitForCount(kFinished, runs + 1, test::kEventWaitMs);
    }

    // Opens history and waits until it is the active window.
    bool historyInFront() {
        if (app->runLaterCopy(QStringLiteral("tavrine://history")) != 0) return false;
        return isHistoryActive();
    }
    static bool isHistoryActive() {
        return x11::pumpUntil(
            [] { return x11::windowName(x11::activeWindow()) == QLatin1String("Tavrine History"); },
            test::kEventWaitMs);
    }

    // The image the last capture saved: the one file in the save folder not in `before`.
    QString newImage(const QStringList& before) const {
        QString found;
        x11::pumpUntil(
            [&] {
                for (const QString& file : savedImages())
                    if (!before.contains(file)) found = file;
                return !found.isEmpty();
            },
            test::kEventWaitMs);
        return found;
    }

    static inline const QString kFinished = QStringLiteral("Capture pipeline finished in");

    // The keyboard goes back to `front`, and stays there once the panel is up.
    void expectKeyboardEndsWith(quint32 front) {
        EXPECT_TRUE(
            x11::pumpUntil([&] { return x11::activeWindow() == front; }, test::kEventWaitMs))
            << "the active window is \"" << x11::windowName(x11::activeWindow()).toStdString()
            << "\", not the terminal; the log:\n"
            << log();
        x11::pumpFor(1000);
        EXPECT_EQ(x11::windowName(x11::activeWindow()).toStdString(), kTerminalTitle.toStdString());
    }

    // Set before SetUp: whether the share tip, which follows the first copy from the panel, has
    // been seen already.
    bool shareTipSeen = true;
    std::unique_ptr<TavrineProcess> app;
    QString saveFolder;
    pid_t terminal = -1;
};

// History is open, the user clicks into the terminal and takes an area: the capture is the
// terminal's (its name in the file, the Code preset's folder) and the keyboard is the terminal's
// again once the overlay has gone.
TEST_F(CaptureFocusX11, ACaptureIsTheTerminalsAndLeavesItTheKeyboardWhileHistoryIsOpen) {
    const quint32 front = historyOpenAndTerminalInFront();
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(captureAnArea()) << log();

    QStringList files;
    ASSERT_TRUE(
        x11::pumpUntil([&] { return !(files = savedImages()).isEmpty(); }, test::kEventWaitMs))
        << log();
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(',')).toStdString();
    const QFileInfo file(files.first());
    EXPECT_TRUE(file.fileName().endsWith(QStringLiteral("_XTerm.png")))
        << file.fileName().toStdString();
    // The Code preset's folder: <save folder>/Code/<day>/.
    EXPECT_EQ(QFileInfo(file.absolutePath()).dir().absolutePath().toStdString(),
              QDir(saveFolder + QStringLiteral("/Code")).absolutePath().toStdString());

    expectKeyboardEndsWith(front);
    x11::saveScreenshot(QStringLiteral("capture-focus-after-capture"));
}

// The window manager gets to the overlay's taking and giving back of the keyboard only after the
// capture has ended, as a busy one does: the keyboard still ends with the terminal, not with the
// history window the window manager would fall back to.
TEST_F(CaptureFocusX11, AWindowManagerBehindTheCaptureStillLeavesTheKeyboardWithTheTerminal) {
    const quint32 front = historyOpenAndTerminalInFront();
    ASSERT_FALSE(HasFailure());

    const pid_t windowManager = windowManagerPid();
    ASSERT_GT(windowManager, 0);
    ASSERT_EQ(::kill(windowManager, SIGSTOP), 0);
    const bool ended = captureAnArea();
    x11::pumpFor(300);
    ::kill(windowManager, SIGCONT);
    ASSERT_TRUE(ended) << log();
    expectKeyboardEndsWith(front);
}

// History is in front, the terminal behind it to the right: an area drawn over the terminal, a
// window pick that clicks it and a capture of the whole display are each the terminal's (its
// name in the file, the Code preset's folder), never Tavrine's.
TEST_F(CaptureFocusX11, WithHistoryInFrontEachCaptureIsTheApplicationItIsTakenFrom) {
    ASSERT_TRUE(historyInFront()) << log();
    const QString codeFolder = QDir(saveFolder + QStringLiteral("/Code")).absolutePath();
    auto expectTheTerminals = [&](const QString& file) {
        const QFileInfo info(file);
        EXPECT_TRUE(info.fileName().endsWith(QStringLiteral("_XTerm.png")))
            << info.fileName().toStdString();
        EXPECT_EQ(QFileInfo(info.absolutePath()).dir().absolutePath().toStdString(),
                  codeFolder.toStdString());
    };
    {
        SCOPED_TRACE("an area over the terminal");
        const QStringList before = savedImages();
        ASSERT_TRUE(captureAnArea(kTerminal.topLeft() + QPoint(30, 30),
                                  kTerminal.topLeft() + QPoint(330, 140)))
            << log();
        expectTheTerminals(newImage(before));
    }
    {
        SCOPED_TRACE("a window pick of the terminal");
        ASSERT_TRUE(isHistoryActive()) << "the keyboard did not go back to history";
        const QStringList before = savedImages();
        const int runs = app->count(kFinished);
        const auto overlays = x11::viewableOverrideRedirectWindows().size();
        ASSERT_EQ(x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+w")}), 0);
        ASSERT_TRUE(x11::pumpUntil([&] {
            return x11::viewableOverrideRedirectWindows().size() > overlays;
        })) << "the window picker did not come up; the log:\n"
            << log();
        // The user points at the terminal, it lights up, and the click picks it.
        x11::pumpFor(300);
        for (const QPoint at : {kTerminal.center() - QPoint(20, 10), kTerminal.center()}) {
            x11::xdotool(
                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            x11::pumpFor(300);
        }
        x11::saveScreenshot(QStringLiteral("capture-focus-window-pick"));
        x11::xdotool({QStringLiteral("click"), QStringLiteral("1")});
        ASSERT_TRUE(app->waitForCount(kFinished, runs + 1, test::kEventWaitMs)) << log();
        expectTheTerminals(newImage(before));
    }
    {
        SCOPED_TRACE("the whole display");
        ASSERT_TRUE(isHistoryActive()) << "the keyboard did not go back to history";
        const QStringList before = savedImages();
        const int runs = app->count(kFinished);
        ASSERT_EQ(x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+f")}), 0);
        ASSERT_TRUE(app->waitForCount(kFinished, runs + 1, test::kEventWaitMs)) << log();
        expectTheTerminals(newImage(before));
    }
    EXPECT_EQ(log().find("_Tavrine.png"), std::string::npos);
}

// The user asks for a delayed capture in one terminal and, during the countdown, clicks into
// another that overlaps it. The capture shows the other terminal in front, and the keyboard stays
// with it: the terminal left during the countdown is neither raised nor given the keyboard, by a
// full-screen capture (no overlay of ours ever takes the keyboard) nor by an area capture (the
// keyboard goes back to the terminal the overlay took it from).
TEST_F(CaptureFocusX11, ADelayedCaptureLeavesTheKeyboardWithTheWindowTheUserMovedTo) {
    const quint32 left = x11::activeWindow();
    ASSERT_EQ(x11::windowName(left).toStdString(), kTerminalTitle.toStdString());
    // The second terminal overlaps the first one's lower right part; its background is green.
    const QString otherTitle = QStringLiteral("Notes");
    const QPoint otherAt(kTerminal.x() + 150, kTerminal.y() + 70);
    const pid_t otherTerminal = test::startChild(
        QStringLiteral("/usr/bin/xterm"),
        {QStringLiteral("-geometry"),
         QStringLiteral("60x10+%1+%2").arg(otherAt.x()).arg(otherAt.y()), QStringLiteral("-bg"),
         QStringLiteral("rgb:20/90/40"), QStringLiteral("-T"), otherTitle, QStringLiteral("-e"),
         QStringLiteral("/bin/cat")},
        {QStringLiteral("DISPLAY=") + x11::display()});
    quint32 movedTo = 0;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            movedTo = x11::activeWindow();
            return x11::windowName(movedTo) == otherTitle;
        },
        test::kEventWaitMs))
        << "the second terminal did not come up";
    // Where both terminals lie, and a point of the second that the first does not cover.
    const QPoint overlap = otherAt + QPoint(100, 60);
    const QPoint otherOnly = otherAt + QPoint(300, 120);

    // The countdown asked for: long enough for a loaded machine to switch windows within it.
    constexpr int kCountdownMs = 10'000;
    struct Case {
        const char* name;
        const char* mode;
    };
    for (const Case& c : {Case{"full screen", "fullscreen"}, Case{"area", "area"}}) {
        SCOPED_TRACE(c.name);
        for (const QString& file : savedImages()) QFile::remove(file);
        const int capturesBefore = app->count(QStringLiteral("Capture pipeline finished in"));
        const int countdownsBefore = app->count(QStringLiteral("command=captureDelayed"));
        const int overlaysBefore = app->count(QStringLiteral("Capture entry: overlay visible at"));
        // The user works in the first terminal and asks for the capture there.
        x11::click(kTerminal.topLeft() + QPoint(60, 60));
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == left; }));
        ASSERT_EQ(app->runLaterCopy(QStringLiteral("tavrine://capture/delayed?seconds=%1&mode=%2")
                                        .arg(kCountdownMs / 1000)
                                        .arg(QLatin1String(c.mode))),
                  0);
        ASSERT_TRUE(app->waitForCount(QStringLiteral("command=captureDelayed"),
                                      countdownsBefore + 1, test::kEventWaitMs))
            << log();
        // ... and moves to the other one while the badge counts down.
        x11::click(otherOnly);
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == movedTo; }))
            << "the click did not make the second terminal active";
        ASSERT_EQ(app->count(QStringLiteral("Starting capture")), capturesBefore)
            << "the countdown ended before the test could switch windows";

        if (QLatin1String(c.mode) == QLatin1String("area")) {
            ASSERT_TRUE(app->waitForCount(QStringLiteral("Capture entry: overlay visible at"),
                                          overlaysBefore + 1, kCountdownMs + test::kEventWaitMs))
                << log();
            x11::pumpFor(200);
            x11::drag(QPoint(100, 100), QPoint(500, 400));
        }
        ASSERT_TRUE(app->waitForCount(QStringLiteral("Capture pipeline finished in"),
                                      capturesBefore + 1, kCountdownMs + test::kEventWaitMs))
            << log();

        // The keyboard stays with (or comes back to) the window the user moved to.
        x11::pumpFor(1000);
        EXPECT_EQ(x11::windowName(x11::activeWindow()).toStdString(), otherTitle.toStdString())
            << log();
        if (QLatin1String(c.mode) == QLatin1String("fullscreen")) {
            // The picture shows it in front, over the first terminal.
            QStringList files;
            ASSERT_TRUE(x11::pumpUntil([&] { return !(files = savedImages()).isEmpty(); }));
            const QImage shot(files.first());
            ASSERT_FALSE(shot.isNull());
            const QColor atOverlap = shot.pixelColor(overlap);
            EXPECT_TRUE(atOverlap.green() > 120 && atOverlap.red() < 80 && atOverlap.blue() < 100)
                << "the first terminal was in front in the picture: " << atOverlap.red() << ","
                << atOverlap.green() << "," << atOverlap.blue();
        }
        x11::saveScreenshot(QStringLiteral("capture-focus-after-delayed-%1").arg(c.mode));
    }
    test::stopChild(otherTerminal, 1000);
}

// A window capture of a terminal opened after the application started: the picker outlines the
// window under the pointer, the outline follows the pointer from window to desktop and back, and
// Escape takes the picker away.
TEST_F(CaptureFocusX11, ThePickerOutlinesTheWindowUnderThePointer) {
    const std::vector<quint32> before = x11::viewableOverrideRedirectWindows();
    ASSERT_EQ(app->runLaterCopy(QStringLiteral("tavrine://capture/window")), 0);
    ASSERT_TRUE(x11::pumpUntil([&] {
        return x11::viewableOverrideRedirectWindows().size() > before.size();
    })) << log();
    ASSERT_TRUE(app->waitFor(QStringLiteral("event=picker_visible"))) << log();
    const std::optional<QRect> client = x11::viewableWindowNamed(kTerminalTitle);
    ASSERT_TRUE(client.has_value());
    // Across the terminal's left edge, half way down: the outline (the accent colour) lies there
    // while the terminal is under the pointer; the terminal's white and the desktop otherwise.
    const QRect acrossEdge(client->left() - 12, client->center().y(), 24, 1);
    auto outlined = [&] {
        const QImage strip = x11::grabRoot(acrossEdge);
        for (int x = 0; x < strip.width(); ++x) {
            const QColor c = strip.pixelColor(x, 0);
            if (c.blue() > 200 && c.red() < 60 && c.green() > 90 && c.green() < 170) return true;
        }
        return false;
    };
    const QPoint onTerminal = client->center();
    const QPoint onDesktop(200, 900);
    struct Step {
        QPoint pointer;
        bool outline;
    };
    for (const Step& step :
         {Step{onTerminal, true}, Step{onDesktop, false}, Step{onTerminal, true}}) {
        x11::xdotool(
            {"mousemove", QString::number(step.pointer.x()), QString::number(step.pointer.y())});
        EXPECT_TRUE(x11::pumpUntil([&] { return outlined() == step.outline; }))
            << (step.outline ? "no outline around the terminal under the pointer"
                             : "the outline stayed with the pointer on the desktop");
        if (step.outline) x11::saveScreenshot(QStringLiteral("window-picker-outline"));
    }

    x11::xdotool({"key", "Escape"});
    EXPECT_TRUE(x11::pumpUntil([&] {
        return x11::viewableOverrideRedirectWindows().size() == before.size();
    })) << log();
    EXPECT_TRUE(app->waitFor(QStringLiteral("capture_timeline session_finished mode=window")))
        << log();
}

// The share tip comes up after the first Copy from the quick-access panel, while the user works
// in the terminal: the terminal keeps the keyboard (what is typed goes on going to it), and a
// full-screen capture taken while the tip is still up leaves the tip out, as it leaves the panel.
class TipFocusX11 : public CaptureFocusX11 {
protected:
    TipFocusX11() { shareTipSeen = false; }
};

TEST_F(TipFocusX11, ATipLeavesTheKeyboardWithTheTerminalAndStaysOutOfCaptures) {
    const quint32 terminalWindow = x11::activeWindow();
    ASSERT_EQ(x11::windowName(terminalWindow).toStdString(), kTerminalTitle.toStdString());
    const QString tipTitle = QStringLiteral("Tavrine Tip");

    ASSERT_EQ(app->runLaterCopy(QStringLiteral("tavrine://capture/fullscreen")), 0);
    ASSERT_TRUE(app->waitFor(QStringLiteral("Capture pipeline finished in"))) << log();
    std::optional<QRect> panel;
    ASSERT_TRUE(x11::pumpUntil([&] {
        return (panel = x11::viewableWindowNamed(QStringLiteral("Quick Actions"))).has_value();
    })) << log();
    // Copy, the panel's first button (46 x 34, inside 8 points of margin).
    x11::click(panel->topLeft() + QPoint(8 + 23, 9 + 17));
    ASSERT_TRUE(app->waitFor(QStringLiteral("funnel_event=contextual_tip_shown tip=share")))
        << log();
    std::optional<QRect> tip;
    ASSERT_TRUE(x11::pumpUntil([&] {
        return (tip = x11::viewableWindowNamed(tipTitle)).has_value();
    })) << log();
    x11::pumpFor(1000);
    EXPECT_EQ(x11::windowName(x11::activeWindow()).toStdString(), kTerminalTitle.toStdString())
        << "the tip took the keyboard";
    x11::saveScreenshot(QStringLiteral("tip-beside-the-terminal"));

    // A later full-screen capture, with the tip still up.
    for (const QString& file : savedImages()) QFile::remove(file);
    const int captures = app->count(QStringLiteral("Capture pipeline finished in"));
    ASSERT_EQ(app->runLaterCopy(QStringLiteral("tavrine://capture/fullscreen")), 0);
    ASSERT_TRUE(app->waitForCount(QStringLiteral("Capture pipeline finished in"), captures + 1))
        << log();
    QStringList files;
    ASSERT_TRUE(x11::pumpUntil([&] { return !(files = savedImages()).isEmpty(); })) << log();
    const QImage shot(files.first());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::viewableWindowNamed(tipTitle).has_value(); }))
        << "the tip did not come back after the capture";
    // The tip's middle, in the picture, is the desktop's black, not the tip's light face.
    const QColor middle = shot.pixelColor(tip->center());
    EXPECT_LT(middle.lightness(), 60) << "the capture shows the tip: " << middle.red() << ","
                                      << middle.green() << "," << middle.blue();
    EXPECT_EQ(x11::windowName(x11::activeWindow()).toStdString(), kTerminalTitle.toStdString());
}

}  // namespace
}  // namespace tavrine
