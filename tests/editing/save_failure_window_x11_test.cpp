// A failed save on a desktop without a notification service (openbox, and nobody owning
// org.freedesktop.Notifications on the session bus) with a save folder that cannot be made
// (/proc/tavrine-shots): our own window tells it, above the application in front without taking
// its keyboard, and is worked with the keyboard and with the accessibility actions.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <memory>

#include "PrivateSessionBus.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "capture/output/CaptureTestSupport.h"
#include "capture/output/FileOrganizer.h"
#include "capture/overlay/X11TestSupport.h"
#include "capture/pipeline/SaveFailureReporter.h"
#include "editing/SaveFailureWindow.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/system/DesktopNotifications.h"
#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;
using namespace tavrine::test;
using namespace tavrine::test::x11;

namespace {

// The call runs while the program's globals are initialised, ahead of any test; the call is what
// matters here, not the value it leaves.
const bool s_colorWindow = runColorWindowIfRequested();

// The kernel makes up the contents of /proc, so creating a folder there fails for root too. The
// failure does not depend on who runs the test.
const QString kImpossibleFolder = QStringLiteral("/proc/tavrine-shots");

// Returns the first failure window that is visible, or null. Hidden ones are passed over, because
// a dismissed window can stay among the top-level widgets until its deferred deletion runs.
SaveFailureWindow* visibleFailureWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<SaveFailureWindow*>(w); window && window->isVisible())
            return window;
    return nullptr;
}

// Each test gets its own session bus and a reporter that it builds itself with makeReporter. The
// desk with the application in front is set up once for the suite.
class SaveFailureWindowX11 : public test::DeskSuite {
protected:
    static void SetUpTestSuite() { startDesk(QRect(200, 150, 700, 450)); }

    void SetUp() override {
        ASSERT_TRUE(bus.start()) << "no private D-Bus daemon";
        // The point (500, 300) lies inside the desk's rectangle, which spans x 200 to 899 and y
        // 150 to 599.
        xdotool({"mousemove", "500", "300"});
        pumpFor(50);
        // Noted before any notice exists, so that a test can tell later whether the notice took
        // the keyboard. Zero is refused, since comparing against no window would prove nothing.
        front = activeWindow();
        ASSERT_NE(front, 0u);
    }
    void TearDown() override {
        // The reporter goes first, then the widgets it left to deleteLater. Those deletions are
        // flushed by name because pumping events does not promise to run them, and a leftover
        // window could be found by the next test.
        reporter.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpFor(50);
    }

    void makeReporter(DesktopNotifying& notifier) {
        reporter = std::make_unique<SaveFailureReporter>(SaveFailureReporter::Dependencies{
            .notifier = notifier,
            .saveDirectory = [] { return kImpossibleFolder; },
            .saveAs = [this](std::shared_ptr<ProcessedScreenshot> s) -> QCoro::Task<QString> {
                // Each use of Save As adds one entry, so the size of the list counts the presses
                // that got through.
                savedByHand.push_back(s);
                // Acts as a user who cancels the dialog. The co_return below is never reached, but
                // it makes the lambda a coroutine: the exception then travels in the task to
                // whoever awaits it, instead of leaving the call itself.
                throw CancellationError();
                co_return QString();
            },
            .saved = [](std::shared_ptr<ProcessedScreenshot>) {},
            .setStatus = [](const QString&) {},
            .makeWindow =
                [](SaveFailureNoticeWindow::Actions actions) {
                    return SaveFailureWindow::make(std::move(actions),
                                                   &OwnWindowRegistry::shared());
                },
            .keptFolder = [this] { return keptFolder; },
            .maxKeptCaptures = maxKeptCaptures,
        });
    }

    // The automatic save of the capture into the folder that cannot be made, as it fails.
    static std::exception_ptr saveIntoImpossibleFolder(std::shared_ptr<ProcessedScreenshot> shot) {
        // The exception is kept as a pointer so that the test can hand it to the reporter as a
        // real failure. A null result means the save went through, which the tests refuse.
        try {
            (void)runToEnd(FileOrganizer::saveScreenshot(std::move(shot), kImpossibleFolder,
                                                         std::nullopt, QStringLiteral("png")));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Declared before the reporter, so it is destroyed after it.
    PrivateSessionBus bus;
    quint32 front = 0;
    QString keptFolder = makeTempFolder(QStringLiteral("runtime"));
    std::unique_ptr<SaveFailureReporter> reporter;
    std::vector<std::shared_ptr<ProcessedScreenshot>> savedByHand;
    int maxKeptCaptures = SaveFailureReporter::kDefaultMaxKeptCaptures;
};

TEST_F(SaveFailureWindowX11, WithoutANotificationServiceOurWindowTellsTheFailedSave) {
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(QColor(0x3c, 0x7d, 0xd9));
    auto shot = ProcessedScreenshot::make(image, CaptureContext{});
    // Taken now because the test gives up its own reference to the capture below.
    const QUuid id = shot->id();
    const std::exception_ptr error = saveIntoImpossibleFolder(shot);
    ASSERT_TRUE(error) << "a folder in /proc was made";

    // A real client of the private bus. Nobody owns the notification name there, so the reporter
    // has to fall back to the window.
    FreedesktopNotifications notifier(bus.connection);
    makeReporter(notifier);
    reporter->report(shot, error);
    // With the test's reference gone, the capture that Save As receives later must come from what
    // the reporter kept.
    shot.reset();

    SaveFailureWindow* window = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (window = visibleFailureWindow()) != nullptr; },
                          test::kEventWaitMs));
    // Becomes null when the window is destroyed, which the end of the test checks.
    QPointer<SaveFailureWindow> guard = window;
    // isVisible is only Qt's view of the window; this waits until the X server has it on screen.
    ASSERT_TRUE(pumpUntil([&] { return placementOf(window).viewable; }, test::kEventWaitMs));
    // Leaves time for painting, and for a wrongly taken focus to show before the check of the
    // active window.
    pumpFor(300);

    // What it says, in plain text: the folder and the system's reason.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Screenshot not saved"));
    EXPECT_EQ(window->folderLabel()->text(), kImpossibleFolder);
    // Without this, two empty strings would pass the comparison that follows.
    EXPECT_FALSE(window->reasonLabel()->text().isEmpty());
    EXPECT_EQ(window->reasonLabel()->text(), SaveFailureReporter::reasonOf(error));
    // A label's default format guesses at rich text, so a folder name that looks like markup would
    // be shown changed.
    for (QLabel* label : window->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    for (QPushButton* button : window->findChildren<QPushButton*>())
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->text().toStdString();
    EXPECT_EQ(window->saveAsButton()->text(), QStringLiteral("Save As..."));
    EXPECT_FALSE(window->accessibleName().isEmpty());

    // Seen: mapped in the top-right corner, above the application in front; the keyboard stays
    // with that application.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Measured by the X server, not by Qt. On an area of 1280 by 800 at the origin, the centre is
    // (639, 399): the left edge must be at 640 or beyond and the top at 398 or above.
    const QRect placed = placementOf(window).rect;
    EXPECT_GT(placed.left(), area.center().x());
    EXPECT_LT(placed.top(), area.center().y());
    EXPECT_EQ(activeWindow(), front);
    const QString png = screenshotPath(QStringLiteral("save-failure-window"));
    // Takes in 16 pixels of the surroundings on each side, so the picture is 32 pixels wider and
    // higher than the window.
    grabRoot(window->frameGeometry().adjusted(-16, -16, 16, 16)).save(png);
    std::printf("screenshot: %s\n", qPrintable(png));

    // What it kept: the capture's PNG in the private folder, not the capture.
    ASSERT_TRUE(pumpUntil([&] { return !reporter->keptFile(id).isEmpty(); }, test::kEventWaitMs));
    // The path is remembered here because the last check needs it after the notice is gone.
    const QString kept = reporter->keptFile(id);

    // The user brings it forward with the keyboard: Return picks Save As.
    xdotool({"windowactivate", QString::number(window->winId())});
    // xdotool sends its keys to whichever window has the focus, so Return has to wait until the
    // window manager has moved it.
    ASSERT_TRUE(
        pumpUntil([&] { return activeWindow() == quint32(window->winId()); }, test::kEventWaitMs));
    pumpFor(100);
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return savedByHand.size() == 1; }, test::kEventWaitMs));
    EXPECT_EQ(savedByHand[0]->id(), id);
    // The dialog was cancelled: Save As is there to pick again, through assistive technology too.
    ASSERT_TRUE(pumpUntil([&] { return window->saveAsButton()->isEnabled(); }, test::kEventWaitMs));
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(window->saveAsButton());
    ASSERT_TRUE(button && button->actionInterface());
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(pumpUntil([&] { return savedByHand.size() == 2; }, test::kEventWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return window->saveAsButton()->isEnabled(); }, test::kEventWaitMs));

    // Escape asks before the capture goes; Escape again answers Keep, and nothing is lost.
    ASSERT_TRUE(
        pumpUntil([&] { return activeWindow() == quint32(window->winId()); }, test::kEventWaitMs));
    xdotool({"key", "Escape"});
    // Existing is not enough: the question must also be the active window, or the second Escape
    // would reach the window behind it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return window->discardQuestion() &&
                   activeWindow() == quint32(window->discardQuestion()->winId());
        },
        test::kEventWaitMs));
    EXPECT_EQ(window->discardQuestion()->text(), QStringLiteral("Discard the screenshot?"));
    pumpFor(200);
    const QString asked = screenshotPath(QStringLiteral("save-failure-discard-question"));
    grabRoot(window->discardQuestion()->frameGeometry().united(window->frameGeometry()))
        .save(asked);
    std::printf("screenshot: %s\n", qPrintable(asked));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return !window->discardQuestion(); }, test::kEventWaitMs));
    pumpFor(100);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(reporter->noticeCount(), 1);
    // Keep leaves all three in place: the window, its notice and the file on disk.
    EXPECT_TRUE(QFile::exists(kept));

    // Close, through assistive technology, asks again; Discard lets the notice go with what it
    // kept.
    QAccessibleInterface* close = QAccessible::queryAccessibleInterface(window->closeButton());
    ASSERT_TRUE(close && close->actionInterface());
    close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // No wait for the focus here, since the accessibility action reaches the button directly.
    ASSERT_TRUE(
        pumpUntil([&] { return window->discardQuestion() != nullptr; }, test::kEventWaitMs));
    QPushButton* discard = nullptr;
    for (QPushButton* b : window->discardQuestion()->findChildren<QPushButton*>())
        if (b->accessibleName() == QStringLiteral("Discard")) discard = b;
    ASSERT_NE(discard, nullptr);
    QAccessibleInterface* discardAction = QAccessible::queryAccessibleInterface(discard);
    ASSERT_TRUE(discardAction && discardAction->actionInterface());
    discardAction->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(pumpUntil([&] { return reporter->noticeCount() == 0; }, test::kEventWaitMs));
    // Runs the window's pending deletion, so that the guard tells a destroyed window from a merely
    // hidden one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_FALSE(QFile::exists(kept));
}

// What a screen reader reads of the window: each label that shows a value is read out as that
// value (the folder, the reason, the note), and says by the caption it is labelled by what the
// value is. The note appears when a newer notice let an older capture go.
TEST_F(SaveFailureWindowX11, ScreenReadersReadTheFolderTheReasonAndTheNote) {
    // With room for one capture, the second report pushes out the first, and the note has one lost
    // capture to tell of.
    maxKeptCaptures = 1;
    FreedesktopNotifications notifier(bus.connection);
    makeReporter(notifier);
    std::vector<std::shared_ptr<ProcessedScreenshot>> shots;
    for (QColor colour : {QColor(0x3c, 0x7d, 0xd9), QColor(0xd9, 0x7d, 0x3c)}) {
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(colour);
        shots.push_back(ProcessedScreenshot::make(image, CaptureContext{}));
    }
    // One failed save is enough: both captures are reported with the same error.
    const std::exception_ptr error = saveIntoImpossibleFolder(shots[0]);
    ASSERT_TRUE(error);
    reporter->report(shots[0], error);
    ASSERT_TRUE(pumpUntil([&] { return visibleFailureWindow() != nullptr; }, test::kEventWaitMs));
    QPointer<SaveFailureWindow> first = visibleFailureWindow();
    // Nothing has been let go yet, so there is no note to show.
    EXPECT_FALSE(first->noteLabel()->isVisible());

    reporter->report(shots[1], error);
    ASSERT_TRUE(pumpUntil(
        [&] {
            SaveFailureWindow* w = visibleFailureWindow();
            // During the handover both windows may be visible, and the lookup could return either.
            // The wait ends only when the first is gone or hidden and a different one is showing.
            return (first.isNull() || !first->isVisible()) && w && w != first.data();
        },
        test::kEventWaitMs));
    SaveFailureWindow* window = visibleFailureWindow();
    EXPECT_EQ(reporter->noticeCount(), 1);
    ASSERT_TRUE(pumpUntil([&] { return placementOf(window).viewable; }, test::kEventWaitMs));
    pumpFor(300);
    EXPECT_TRUE(window->noteLabel()->isVisible());

    struct Value {
        QLabel* label;
        QString text;
        QString caption;
    };
    // The note has no caption, and its empty string makes the loop skip the check of the labels.
    // Its text is the one for a single discarded capture.
    const Value values[] = {
        {window->folderLabel(), kImpossibleFolder, QStringLiteral("Folder:")},
        {window->reasonLabel(), SaveFailureReporter::reasonOf(error), QStringLiteral("Reason:")},
        {window->noteLabel(), SaveFailureReporter::discardedNote(1), QString()},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(v.text.toStdString());
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(v.label);
        ASSERT_NE(read, nullptr);
        // The name must be the value itself. A caption set as the accessible name would replace
        // the text, and the folder would never be read out.
        EXPECT_EQ(read->text(QAccessible::Name), v.text);
        EXPECT_FALSE(read->state().invisible);
        if (v.caption.isEmpty()) continue;
        QStringList labelledBy;
        // Collects the names of the elements that label this one. Comparing whole lists demands
        // exactly one, so a missing or a second caption fails too.
        for (const auto& [other, relation] : read->relations(QAccessible::Label))
            labelledBy << other->text(QAccessible::Name);
        EXPECT_EQ(labelledBy, QStringList{v.caption});
    }
    const QString png = screenshotPath(QStringLiteral("save-failure-window-note"));
    grabRoot(window->frameGeometry().adjusted(-16, -16, 16, 16)).save(png);
    std::printf("screenshot: %s\n", qPrintable(png));
}

}  // namespace
