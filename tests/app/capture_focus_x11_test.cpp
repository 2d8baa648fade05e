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

// The title of a window, as xdotool reads it.
QString windowTitle(quint32 window) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
            {QStringLiteral("getwindowname"), QString::number(window)});
    if (!p.waitForFinished(test::kEventWaitMs)) return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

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
            {QStringLiteral("contextualOnboardingTip.share"), true},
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
        ASSERT_TRUE(x11::pumpUntil(
            [] { return windowTitle(x11::activeWindow()) == kTerminalTitle; }, test::kEventWaitMs))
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
            [] { return windowTitle(x11::activeWindow()) == QLatin1String("Tavrine History"); },
            test::kEventWaitMs))
            << log();
        x11::click(kTerminal.topLeft() + QPoint(200, 60));
        quint32 front = 0;
        EXPECT_TRUE(x11::pumpUntil(
            [&] {
                front = x11::activeWindow();
                return windowTitle(front) == kTerminalTitle;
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
            [] { return windowTitle(x11::activeWindow()) == QLatin1String("Tavrine History"); },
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
            << "the active window is \"" << windowTitle(x11::activeWindow()).toStdString()
            << "\", not the terminal; the log:\n"
            << log();
        x11::pumpFor(1000);
        EXPECT_EQ(windowTitle(x11::activeWindow()).toStdString(), kTerminalTitle.toStdString());
    }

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

}  // namespace
}  // namespace tavrine
