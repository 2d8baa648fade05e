// The step views of the first-run window: the keycaps, what each step shows for the install
// state, the stored shortcuts and the permission model, and which buttons it offers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>

#include "FakeTime.h"
#include "TestEnvironment.h"
#include "fakes/FakeInstallFileOperations.h"
#include "fakes/FakeOnboardingPermission.h"
#include "model/AppSettings.h"
#include "model/UserDefaultsShortcutStore.h"
#include "onboarding/OnboardingView.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

using State = OnboardingFlowState;
using S = ScreenRecordingState;

// The bundle lies outside kApps, so the install step has two different paths to show: this one as
// the current location and kApps with the bundle's name appended as the recommended one.
const QString kBundle = QStringLiteral("/home/ada/Downloads/Tavrine.app");
const QString kApps = QStringLiteral("/home/ada/Applications");

// A run of letters and digits makes one keycap and another symbol makes its own, while plus signs
// and spaces only separate. "⌘⇧F12" therefore gives three caps with F12 whole, and "Ctrl+," keeps
// the comma. Text that holds no token comes back unchanged as the single entry, as the last two
// rows show, so the list is not empty for them.
TEST(OnboardingKeycaps, TokensAreLetterAndDigitRunsAndSingleSymbols) {
    struct Case {
        QString text;
        QStringList tokens;
    };
    const Case cases[] = {
        {QStringLiteral("Ctrl+Alt+C"),
         {QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("C")}},
        {QStringLiteral("Shift+Super+F12"),
         {QStringLiteral("Shift"), QStringLiteral("Super"), QStringLiteral("F12")}},
        {QStringLiteral("⌃⌥C"), {QStringLiteral("⌃"), QStringLiteral("⌥"), QStringLiteral("C")}},
        {QStringLiteral("⌘⇧F12"),
         {QStringLiteral("⌘"), QStringLiteral("⇧"), QStringLiteral("F12")}},
        {QStringLiteral("⌃ + Space"), {QStringLiteral("⌃"), QStringLiteral("Space")}},
        {QStringLiteral(" ⌘⇧4 "), {QStringLiteral("⌘"), QStringLiteral("⇧"), QStringLiteral("4")}},
        {QStringLiteral("⌘⌘"), {QStringLiteral("⌘"), QStringLiteral("⌘")}},
        {QStringLiteral("Ctrl+,"), {QStringLiteral("Ctrl"), QStringLiteral(",")}},
        {QString(), {QString()}},
        {QStringLiteral(" + "), {QStringLiteral(" + ")}},
    };
    // The text is added to the message because a failing row would otherwise be hard to tell from
    // the others.
    for (const Case& c : cases)
        EXPECT_EQ(OnboardingView::keycapTokens(c.text), c.tokens) << c.text.toStdString();
}

// Walks one store through its cases in order: nothing stored, a stored combination, a removed one,
// and finally no store at all.
TEST(OnboardingKeycaps, TheStoredShortcutOrItsFallbackIsShown) {
    UserDefaults defaults;
    UserDefaultsShortcutStore store(defaults);
    const QString fallback = QStringLiteral("Ctrl+Alt+C");
    // The default of the area capture: control+option C.
    EXPECT_EQ(OnboardingView::shortcutDisplayText(&store, ShortcutName::captureArea, fallback),
              QStringLiteral("Ctrl+Alt+C"));
    // The command modifier is shown as Super, and Shift comes before it whatever the order in the
    // flags: command and shift with 4 becomes the caps Shift, Super, 4.
    store.setShortcut(
        ShortcutName::captureArea,
        KeyCombination{carbonKeyCode::digit4, carbonModifier::command | carbonModifier::shift});
    EXPECT_EQ(OnboardingView::keycapTokens(
                  OnboardingView::shortcutDisplayText(&store, ShortcutName::captureArea, fallback)),
              (QStringList{QStringLiteral("Shift"), QStringLiteral("Super"), QStringLiteral("4")}));
    // A shortcut the user removed shows the fallback.
    store.setShortcut(ShortcutName::captureArea, std::nullopt);
    EXPECT_EQ(OnboardingView::shortcutDisplayText(&store, ShortcutName::captureArea, fallback),
              fallback);
    // A null store is allowed and gives the caller's fallback, so the view can be built without a
    // shortcut store.
    EXPECT_EQ(OnboardingView::shortcutDisplayText(nullptr, ShortcutName::captureWindow,
                                                  QStringLiteral("Ctrl+Alt+W")),
              QStringLiteral("Ctrl+Alt+W"));
}

// The view is built but not shown, and handleAppear is not called, so no check runs on opening and
// a test sees the step exactly as its flow state, settings and model describe it. Tests change the
// shared fakes first, call open, then look widgets up by object name.
class OnboardingStepsTest : public ::testing::Test {
protected:
    // The settings and the shortcut store share one defaults object, and the permission fake
    // delays its answers on the same fake clock that the view uses as its scheduler.
    OnboardingStepsTest() : settings(defaults, time), shortcuts(defaults), permission(&time) {}
    ~OnboardingStepsTest() override { close(); }

    // The reference returned stays valid until the next open or close, since both destroy the view
    // behind it.
    OnboardingView& open(State initial,
                         std::optional<AppMover::FileOperations> ops = std::nullopt) {
        close();
        OnboardingView::Dependencies deps;
        deps.settings = &settings;
        deps.permission = &permission;
        deps.scheduler = &time;
        deps.shortcuts = &shortcuts;
        deps.bundlePath = [] { return kBundle; };
        deps.applicationsDirectory = [] { return kApps; };
        deps.runsFromApplicationsFolder = [] { return false; };
        // Without operations of its own a test gets the fake's, so no real file is touched.
        deps.fileOperations = ops ? *ops : files.operations();
        view = std::make_unique<OnboardingView>(std::move(deps), initial);
        return *view;
    }
    // Does nothing when no view is open, so open and the destructor can both call it. The poll is
    // cancelled before the view is destroyed, and the clock is then run on so that suspended tasks
    // end before the fakes they use go away.
    void close() {
        if (!view) return;
        view->cancelAutoValidatePoll();
        view.reset();
        for (int i = 0; i < 5; ++i) {
            time.runPending();
            time.advanceSeconds(5);
        }
    }
    // A change of state reaches the widgets through the event loop, so this goes between an action
    // and a look at the result. The second round takes in what handlers of the first one left
    // behind.
    void redraw() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // A missing label reads as an empty string. A comparison with the expected wording then fails
    // with a readable message instead of following a null pointer.
    QString text(const char* name) const {
        const auto* label = view->findChild<QLabel*>(QLatin1String(name));
        return label ? label->text() : QString();
    }
    // Looks for QWidget, the common base, so the same helper finds labels, progress lines and
    // cards. The pointer becomes true when something was found.
    bool has(const char* name) const { return view->findChild<QWidget*>(QLatin1String(name)); }
    // Returns null when the step has no such button; the callers use the result directly, so they
    // may name only buttons that the open step offers.
    QPushButton* buttonNamed(const char* name) const {
        return view->findChild<QPushButton*>(QLatin1String(name));
    }
    // Lists the buttons in the order of the widget tree. The accessible name is used because the
    // visible text doubles its ampersands for Qt.
    QStringList buttons() const {
        QStringList out;
        for (const QPushButton* b : view->findChildren<QPushButton*>()) out << b->accessibleName();
        return out;
    }

    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    UserDefaultsShortcutStore shortcuts;
    test::FakeOnboardingPermission permission;
    test::FakeInstallFileOperations files;
    std::unique_ptr<OnboardingView> view;
};

// Follows one move through the install step: both paths before it, the progress line while the
// copy is held, and the failure after it. Progress and failure exclude each other at the points
// checked here.
TEST_F(OnboardingStepsTest, TheInstallStepShowsBothPathsAndTheMovesProgressOrFailure) {
    // The copy is held until the progress line has been seen.
    auto release = std::make_shared<std::atomic<bool>>(false);
    AppMover::FileOperations held = files.operations();
    auto copy = held.copyItem;
    // The flag is owned jointly by the test and the lambda, so it lives as long as the thread that
    // copies still reads it.
    held.copyItem = [release, copy](const QString& a, const QString& b) {
        while (!release->load()) QThread::msleep(2);
        return copy(a, b);
    };
    OnboardingView& v = open(State::installRequired, held);
    EXPECT_EQ(text("stepCaption"), QStringLiteral("INSTALL"));
    EXPECT_EQ(text("stepTitle"), QStringLiteral("Install Tavrine in Applications"));
    // X11 ties no permission to the copy: the reasons are the ones that hold here.
    EXPECT_EQ(text("stepDescription"),
              QStringLiteral("Finish the install first so the login item, updates, and the "
                             "first-launch experience all stay attached to the same app copy."));
    EXPECT_EQ(text("currentLocation"), kBundle);
    // The destination is the Applications directory joined with the bundle's own name, not the
    // directory alone.
    EXPECT_EQ(text("recommendedLocation"), kApps + QStringLiteral("/Tavrine.app"));
    EXPECT_EQ(text("currentLocationLabel"), QStringLiteral("CURRENT LOCATION"));
    // The path must be selectable with the mouse, so that a user can copy it out of the window.
    EXPECT_TRUE(
        view->findChild<QLabel*>(QStringLiteral("currentLocation"))->textInteractionFlags() &
        Qt::TextSelectableByMouse);
    EXPECT_FALSE(has("moveProgress"));
    EXPECT_FALSE(has("moveFailure"));
    EXPECT_EQ(buttons(),
              (QStringList{QStringLiteral("Quit"), QStringLiteral("Move to Applications")}));

    files.addBundle(kBundle);
    // The operations were taken from the fake earlier and still deliver this error, because they
    // look at the fake's state when they run, not when they were handed out.
    files.copyError = QStringLiteral("No space left on device");
    v.moveToApplications();
    // The move has started, but its progress line appears only after the event loop has run.
    redraw();
    EXPECT_EQ(text("moveProgressText"),
              QStringLiteral("Moving Tavrine and relaunching the installed copy…"));
    EXPECT_FALSE(has("moveFailure"));
    release->store(true);
    // The copy runs on a real thread, so advancing the fake clock would not help; this waits in
    // real time while events are handled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.isMoveRunning(); }, test::kEventWaitMs));
    redraw();
    EXPECT_FALSE(has("moveProgress"));
    // The error of the failed operation is put after a fixed introduction, so the user sees the
    // actual cause.
    EXPECT_EQ(text("moveFailure"),
              QStringLiteral("Failed to move to Applications: No space left on device"));
    // The buttons stay available after a failure.
    EXPECT_TRUE(buttonNamed("moveToApplicationsButton")->isEnabled());
    EXPECT_TRUE(buttonNamed("quitButton")->isEnabled());
}

// The three rows cover three sources of a shortcut: the area capture has its default, the window
// capture a stored combination, and the fullscreen capture was removed and falls back.
TEST_F(OnboardingStepsTest, TheFirstCaptureStepShowsTheStoredShortcutsAsKeycaps) {
    shortcuts.setShortcut(
        ShortcutName::captureWindow,
        KeyCombination{carbonKeyCode::w, carbonModifier::command | carbonModifier::shift});
    // Storing nullopt means removed, which is not the same as never set; the row then shows its
    // fallback, Ctrl+Alt+F.
    shortcuts.setShortcut(ShortcutName::captureFullscreen, std::nullopt);
    open(State::readyForFirstCapture);
    EXPECT_EQ(text("stepCaption"), QStringLiteral("FIRST CAPTURE"));
    // No prompt is promised: X11 never shows one.
    EXPECT_EQ(text("stepDescription"),
              QStringLiteral("Start with one capture. X11 needs no Screen Recording permission, so "
                             "Tavrine gets you straight into capture mode."));
    // Collects the keycaps inside one row only, since caps in all rows share one object name. A
    // missing row gives an empty list, which fails the comparison.
    const auto caps = [&](const char* row) {
        QStringList tokens;
        const QWidget* r = view->findChild<QWidget*>(QLatin1String(row));
        if (!r) return tokens;
        for (const QLabel* cap : r->findChildren<QLabel*>(QStringLiteral("keycap")))
            tokens << cap->text();
        return tokens;
    };
    EXPECT_EQ(caps("shortcutRow_captureArea"),
              (QStringList{QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("C")}));
    EXPECT_EQ(caps("shortcutRow_captureWindow"),
              (QStringList{QStringLiteral("Shift"), QStringLiteral("Super"), QStringLiteral("W")}));
    EXPECT_EQ(caps("shortcutRow_captureFullscreen"),
              (QStringList{QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("F")}));
    // The list is compared whole and in order, so an extra button or a swapped pair fails too.
    EXPECT_EQ(buttons(), (QStringList{QStringLiteral("Not Now"),
                                      QStringLiteral("Take Your First Screenshot")}));
}

TEST_F(OnboardingStepsTest, TheReadyStepSpeaksOfTheFirstCaptureOrOfCapturingThatWorks) {
    open(State::completed);
    EXPECT_EQ(text("stepCaption"), QStringLiteral("READY"));
    EXPECT_EQ(text("stepTitle"), QStringLiteral("Starting your first capture…"));
    EXPECT_EQ(text("stepDescription"), QStringLiteral("The overlay will appear in a moment."));
    // The step passes by itself on a first run, so it offers nothing to press.
    EXPECT_TRUE(buttons().isEmpty());
    // The flag alone changes the wording of the completed step. The view is opened again after the
    // change and reads the same settings object.
    settings.setHasCompletedOnboarding(true);
    open(State::completed);
    // Reached from "Screen Recording..." once capturing works: X11 asks for no permission, so it
    // speaks of no repair.
    EXPECT_EQ(text("stepTitle"), QStringLiteral("Capturing works"));
    EXPECT_EQ(text("stepDescription"), QStringLiteral("X11 needs no Screen Recording permission."));
}

// The flow state chooses the step and the model's status refines it. Within the repair step,
// staleRecord asks to fix the record, grantedNeedsValidation to finish validating, and the other
// statuses here share the relaunch wording but differ in their buttons.
TEST_F(OnboardingStepsTest, ThePermissionStepFollowsTheFlowStateAndTheModel) {
    const QString waitingGuidance = QStringLiteral(
        "Tavrine is waiting for the X11 display to accept screen captures. Keep your X11 session "
        "running and return here — Tavrine will re-check automatically.");
    const QString relaunchGuidance = QStringLiteral(
        "The system has the permission record, but the current app process still needs a clean "
        "relaunch.");
    // The title is kept as UTF-8 bytes because one of them has a typographic apostrophe. The
    // detail is the name the status card gives to its state, which need not equal the status:
    // denied appears as notGranted.
    struct Case {
        State state;
        S status;
        const char* title;
        QString guidance;
        QStringList buttons;
        const char* detail;
        bool banner;
    };
    // The repair buttons follow what can still be done: staleRecord offers the installed copy, a
    // reset and a check; needsRelaunch drops the first; grantedNeedsValidation and
    // configurationFailed leave only the check; repairing and working leave only Done.
    const Case cases[] = {
        {State::grantScreenRecording,
         S::denied,
         "Grant Screen Recording when you’re ready",
         QStringLiteral("Tavrine only asks for Screen Recording when you start a real capture."),
         {QStringLiteral("Not Now"), QStringLiteral("Grant Screen Recording")},
         "notGranted",
         false},
        {State::waitingForSettingsReturn,
         S::grantedNeedsValidation,
         "Finish setting up Screen Recording",
         waitingGuidance,
         {QStringLiteral("Check Again")},
         "grantedNeedsValidation",
         false},
        {State::repairStalePermissionRecord,
         S::staleRecord,
         "Fix the Screen Recording record",
         QStringLiteral("The system is still pointing Screen Recording at a different Tavrine "
                        "copy. Use the installed app and refresh the permission once."),
         {QStringLiteral("Open Applications Copy"), QStringLiteral("Reset & Relaunch"),
          QStringLiteral("Check Again")},
         "staleRecord",
         true},
        {State::repairStalePermissionRecord,
         S::needsRelaunch,
         "Finish applying Screen Recording",
         relaunchGuidance,
         {QStringLiteral("Reset & Relaunch"), QStringLiteral("Check Again")},
         "needsRelaunch",
         false},
        {State::repairStalePermissionRecord,
         S::repairing,
         "Finish applying Screen Recording",
         relaunchGuidance,
         {QStringLiteral("Done")},
         "repairing",
         false},
        {State::repairStalePermissionRecord,
         S::working,
         "Finish applying Screen Recording",
         relaunchGuidance,
         {QStringLiteral("Done")},
         "working",
         false},
        {State::repairStalePermissionRecord,
         S::grantedNeedsValidation,
         "Finish validating Screen Recording",
         QStringLiteral("Tavrine has a matching Screen Recording record, but the system still "
                        "needs one successful live validation before capture can continue."),
         {QStringLiteral("Check Again")},
         "grantedNeedsValidation",
         false},
        {State::repairStalePermissionRecord,
         S::configurationFailed,
         "Finish applying Screen Recording",
         relaunchGuidance,
         {QStringLiteral("Check Again")},
         "configurationFailed",
         false},
    };
    for (const Case& c : cases) {
        // Names the state and status of the row in a failure, since the checks below are the same
        // for all rows.
        SCOPED_TRACE(caseName(c.state).toStdString() + " " + caseName(c.status).toStdString());
        PermissionUIModel model;
        model.status = c.status;
        model.shouldShowStaleRecordBanner = c.status == S::staleRecord;
        // A recognisable text tells apart what the view takes from the model and what it words by
        // itself: it must appear in the status card and not in the step's description.
        model.guidanceText = QStringLiteral("Guidance from the coordinator.");
        // The model is set before the view opens, so the first build of the step already shows the
        // row's status.
        permission.setModel(model);
        open(c.state);
        EXPECT_EQ(text("stepCaption"), QStringLiteral("PERMISSIONS"));
        EXPECT_EQ(text("stepTitle"), QString::fromUtf8(c.title));
        EXPECT_EQ(text("stepDescription"), c.guidance);
        EXPECT_EQ(buttons(), c.buttons);
        const QWidget* card = view->findChild<QWidget*>(QStringLiteral("permissionStatusCard"));
        // The next line reads through this pointer, so a missing card has to end the test here.
        ASSERT_NE(card, nullptr);
        // The card publishes its state as a dynamic property, which lets the test check it without
        // comparing colours or icons.
        EXPECT_EQ(card->property("permissionDetail").toString(), QLatin1String(c.detail));
        // For working the card replaces the model's guidance with a fixed sentence; the other
        // statuses in the table show the guidance as it was given.
        EXPECT_EQ(text("statusMessage"),
                  c.status == S::working
                      ? QStringLiteral("Tavrine is ready to capture screenshots.")
                      : QStringLiteral("Guidance from the coordinator."));
        EXPECT_EQ(has("staleRecordBanner"), c.banner);
        if (c.banner) {
            // The banner names the directory from the dependencies, so a different Applications
            // directory changes the text with it.
            EXPECT_EQ(text("staleRecordBanner"),
                      QStringLiteral("If you moved Tavrine after granting access, open the "
                                     "installed copy from ") +
                          kApps + QStringLiteral(" before re-checking."));
        }
        EXPECT_EQ(has("repairingProgress"), c.status == S::repairing);
        // Qt's default text format guesses whether a string is markup. Labels here also show paths
        // and outside messages, so plain text is demanded and a "<" in them stays a "<".
        for (const QLabel* label : view->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // In a button's text a single ampersand marks a shortcut letter and "&&" draws one
        // ampersand. The text "Reset && Relaunch" must therefore be announced as "Reset &
        // Relaunch".
        for (const QPushButton* b : view->findChildren<QPushButton*>())
            EXPECT_EQ(b->accessibleName(),
                      QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
    }
}

// Shows the two kinds of progress one after the other: during a manual check the button is
// disabled, while during the automatic validation it stays usable under another label.
TEST_F(OnboardingStepsTest, TheWaitingStepShowsItsCheckAndTheAutomaticValidation) {
    PermissionUIModel model;
    model.status = S::grantedNeedsValidation;
    permission.setModel(model);
    OnboardingView& v = open(State::waitingForSettingsReturn);
    // Opening alone starts no check in this fixture, so the step is at rest before the manual one.
    EXPECT_FALSE(has("checkingProgress"));
    EXPECT_TRUE(buttonNamed("settingsReturnButton")->isEnabled());
    // A manual check: its progress line, the button disabled.
    permission.delay = Milliseconds(500);
    // The answer is held back for 500 ms of fake time, which leaves the check open long enough to
    // look at it; then this single scripted status arrives.
    permission.answers = {S::grantedNeedsValidation};
    v.handleSettingsReturn();
    redraw();
    EXPECT_EQ(text("checkingProgressText"), QStringLiteral("Checking Screen Recording…"));
    EXPECT_EQ(buttonNamed("settingsReturnButton")->text(), QStringLiteral("Check Again"));
    EXPECT_FALSE(buttonNamed("settingsReturnButton")->isEnabled());
    // Its result starts the automatic validation.
    time.advance(Milliseconds(500));
    // The clock has delivered the answer to the view, but the widgets follow only when events are
    // handled.
    redraw();
    EXPECT_TRUE(v.isAutoValidatingAfterSettings());
    EXPECT_EQ(text("checkingProgressText"), QStringLiteral("Validating permission…"));
    EXPECT_EQ(buttonNamed("settingsReturnButton")->text(), QStringLiteral("Try Again"));
    EXPECT_TRUE(buttonNamed("settingsReturnButton")->isEnabled());
    // The description has to use the button's present label, or it would point at a button that is
    // not there.
    EXPECT_TRUE(text("stepDescription").contains(QStringLiteral("Try Again")));
    permission.delay = Milliseconds(0);
}

}  // namespace
}  // namespace tavrine
