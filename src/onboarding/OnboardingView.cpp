/*
 * Drives the onboarding window's steps from installation through permission to completion. User
 * actions, window activation and the first show start tasks that ask the permission coordinator
 * for a status; applyPermissionStatus() turns that status into a step, and transition() and
 * setFlowState() carry it out and redraw. Flags shared by these paths keep moves and checks from
 * overlapping and remember that a first capture is wanted. Tasks hold the view through a QPointer
 * and test it after each wait, since the window can close meanwhile. Everything runs on the main
 * thread.
 */
#include "onboarding/OnboardingView.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "model/AppSettings.h"
#include "platform/x11/ShortcutKeys.h"

namespace tavrine {

namespace {

using State = OnboardingFlowState;
using S = ScreenRecordingState;

// Each pass sleeps first and then validates, so ten passes of 3000 ms spend 30 seconds sleeping,
// plus the time the validations take.
constexpr Milliseconds kAutoPollInterval{3000};
constexpr int kAutoPollPasses = 10;
constexpr Milliseconds kAutoDismissDelay{800};

}  // namespace

const Logger& OnboardingView::onboardingLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Onboarding"));
    return logger;
}

OnboardingView::OnboardingView(Dependencies dependencies, OnboardingFlowState initialState,
                               QWidget* parent)
    : QWidget(parent),
      m_deps(std::move(dependencies)),
      m_initialState(initialState),
      m_flow(initialState) {
    assertMainThread("OnboardingView::init");
    // Checked before anything else in the body, because the later code uses these three pointers
    // without testing them. The callbacks in the dependencies are optional and are tested where
    // they are used.
    if (!m_deps.settings || !m_deps.permission || !m_deps.scheduler)
        throw std::invalid_argument(
            "OnboardingView needs its settings, permission coordinator and scheduler");
    m_installState = runsFromApplicationsFolder() ? AppInstallState::inApplications()
                                                  : AppInstallState::needsMoveToApplications();
    setObjectName(QStringLiteral("onboardingView"));
    // Mirrors the current step as a property on the widget; setFlowState() keeps it in line with
    // the model.
    setProperty("onboardingStep", caseName(m_flow.currentState));
    // Redraws follow the coordinator's model and every state change, once per turn.
    connect(m_deps.permission, &OnboardingPermissionCoordinating::permissionUIModelChanged, this,
            [this] { Q_EMIT stateChanged(); });
    connect(this, &OnboardingView::stateChanged, this, [this] {
        if (m_rebuildQueued) return;
        m_rebuildQueued = true;
        // Several changes in one turn lead to one redraw: the first queues it and the rest return
        // at the flag. The flag is cleared before rebuild() so that a change made while rebuilding
        // queues another. With this view as context, the timer does nothing once the view is
        // destroyed.
        QTimer::singleShot(0, this, [this] {
            m_rebuildQueued = false;
            rebuild(false);
        });
    });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    // An activation that arrives before the window was first shown is ignored;
                    // handleAppear() does the initial checks itself.
                    if (state == Qt::ApplicationActive && m_appeared) handleAppDidBecomeActive();
                });
    }
    rebuild(false);
}

OnboardingView::~OnboardingView() {
    // Sleeping tasks wake at once and end: nothing of a closed window waits on a timer.
    m_autoValidatePollTask.cancel();
    m_autoDismissTask.cancel();
}

bool OnboardingView::isIdle() const {
    // With no tracked tasks this is true.
    return std::all_of(m_tasks.begin(), m_tasks.end(),
                       [](const TaskHandle& h) { return h.isFinished(); });
}

void OnboardingView::trackTask(TaskHandle handle) {
    // Finished handles are dropped on each call, so the list doesn't grow with every check. A task
    // that ended before reaching this point is never stored.
    std::erase_if(m_tasks, [](const TaskHandle& h) { return h.isFinished(); });
    if (!handle.isFinished()) m_tasks.push_back(std::move(handle));
}

QString OnboardingView::applicationsDirectory() const {
    return m_deps.applicationsDirectory ? m_deps.applicationsDirectory() : QString();
}

QString OnboardingView::bundlePath() const {
    return m_deps.bundlePath ? m_deps.bundlePath() : QString();
}

bool OnboardingView::runsFromApplicationsFolder() const {
    // Without the callback the answer is false, so the app counts as still needing to be moved.
    return m_deps.runsFromApplicationsFolder && m_deps.runsFromApplicationsFolder();
}

QString OnboardingView::installedBundlePath() const {
    // Where the bundle would sit in the Applications folder, computed the same way whether or not
    // a copy is there.
    return AppMover::destination(bundlePath(), applicationsDirectory());
}

void OnboardingView::setChecking(bool checking) {
    // An unchanged value emits nothing and so costs no redraw; the two setters below follow the
    // same rule.
    if (m_isCheckingPermission == checking) return;
    m_isCheckingPermission = checking;
    Q_EMIT stateChanged();
}

void OnboardingView::setAutoValidating(bool validating) {
    if (m_isAutoValidatingAfterSettings == validating) return;
    m_isAutoValidatingAfterSettings = validating;
    Q_EMIT stateChanged();
}

void OnboardingView::setInstallState(AppInstallState state) {
    if (m_installState == state) return;
    m_installState = std::move(state);
    Q_EMIT stateChanged();
}

// MARK: - Hooks

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the window is shown again, but the opening steps run only
    // once. handleAppear() sets the flag too, so calling it directly before the first show doesn't
    // make them run twice.
    if (!m_appeared) {
        m_appeared = true;
        handleAppear();
    }
}

void OnboardingView::handleAppear() {
    m_appeared = true;
    onboardingLogger().info("funnel_event=onboarding_opened state={}",
                            {pub(caseName(m_initialState))});
    // The install state comes first because it can move the flow from installRequired to
    // readyForFirstCapture, and the permission check picks its kind by the current step. Swapped,
    // an app already in place would get no check on opening.
    refreshInstallState();
    checkPermissionOnAppear();
    m_iconAppeared = true;
    Q_EMIT stateChanged();
    // Needed for a view created in the completed state: setFlowState() starts the countdown only
    // when the step changes.
    autoDismissWhenCompleted();
}

void OnboardingView::refreshInstallState() {
    // While the copy runs the move owns the state, and after it the installed copy has been
    // started and this process is ending: moving holds until then.
    if (m_moveRunning || m_installState.kind == AppInstallState::Kind::moving) return;
    const bool inApplications = runsFromApplicationsFolder();
    setInstallState(inApplications ? AppInstallState::inApplications()
                                   : AppInstallState::needsMoveToApplications());
    // Only the install step moves on by itself. A later step stays where it is even if the app now
    // runs from elsewhere; just the install state changes then.
    if (inApplications && m_flow.currentState == State::installRequired)
        transition(State::readyForFirstCapture);
}

void OnboardingView::checkPermissionOnAppear() {
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    switch (m_flow.currentState) {
        case State::installRequired:
            return;
        case State::readyForFirstCapture:
            // The coordinator publishes what it finds; the flow stays where it is.
            trackTask(spawn([permission](CancelToken) -> QCoro::Task<void> {
                QCoro::Task<S> prime = permission->runPrimeValidation();
                co_await prime;
            }));
            return;
        // Covers the permission steps and also completed, so a window opened as completed returns
        // to the grant step if the passive check answers denied.
        default: {
            QPointer<OnboardingView> self(this);
            trackTask(spawn([self, permission](CancelToken) -> QCoro::Task<void> {
                QCoro::Task<S> refresh = permission->refreshPassiveStatus();
                const S status = co_await refresh;
                if (self) self->applyPermissionStatus(status, false);
            }));
            return;
        }
    }
}

void OnboardingView::handleAppDidBecomeActive() {
    // Runs before the switch because it can change the step the switch looks at. After an advance
    // from installRequired, the switch sees readyForFirstCapture and asks for no check.
    refreshInstallState();
    switch (m_flow.currentState) {
        case State::waitingForSettingsReturn:
            // Coming back while waiting gets the longer poll, whereas the grant and repair steps
            // below only make the passive check.
            handleSettingsReturn();
            return;
        case State::grantScreenRecording:
        case State::repairStalePermissionRecord: {
            OnboardingPermissionCoordinating* permission = m_deps.permission;
            QPointer<OnboardingView> self(this);
            trackTask(spawn([self, permission](CancelToken) -> QCoro::Task<void> {
                QCoro::Task<S> refresh = permission->refreshPassiveStatus();
                const S status = co_await refresh;
                if (self) self->applyPermissionStatus(status, false);
            }));
            return;
        }
        case State::installRequired:
        case State::readyForFirstCapture:
        case State::completed:
            return;
    }
}

// MARK: - Transitions

void OnboardingView::transition(OnboardingFlowState target) {
    // The automatic poll belongs to the waiting step, so any other target ends it. A move to the
    // waiting step leaves a running poll alone.
    if (target != State::waitingForSettingsReturn) cancelAutoValidatePoll();
    setFlowState(target);
}

void OnboardingView::setFlowState(OnboardingFlowState target) {
    // Repeating the current step does nothing: previousState is kept, nothing is redrawn, and a
    // running dismiss countdown isn't restarted.
    if (target == m_flow.currentState) return;
    m_flow.setState(target);
    setProperty("onboardingStep", caseName(target));
    // A step change is drawn at once, while other changes wait for the queued redraw.
    rebuild(true);
    autoDismissWhenCompleted();
}

// Maps a check's answer to a step. forceComplete matters only for working, where it ends
// onboarding right away instead of showing the completed step.
void OnboardingView::applyPermissionStatus(ScreenRecordingState status, bool forceComplete) {
    onboardingLogger().info("permission_status state={}", {pub(caseName(status))});
    switch (status) {
        case S::denied:
            transition(State::grantScreenRecording);
            return;
        case S::grantedNeedsValidation:
            // The same answer leads to different places. While waiting, the automatic poll starts
            // and the step stays. Before onboarding has been completed, the flow goes to the
            // first-capture step, where starting a capture runs the live validation. Afterwards it
            // goes to the repair step, or stays there if already shown.
            if (m_flow.currentState == State::waitingForSettingsReturn)
                startAutoValidatePoll();
            else if (!m_deps.settings->hasCompletedOnboarding())
                transition(State::readyForFirstCapture);
            else if (m_flow.currentState != State::repairStalePermissionRecord)
                transition(State::repairStalePermissionRecord);
            return;
        case S::working:
            onboardingLogger().info("funnel_event=screen_recording_working");
            // Only someone who asked for a capture goes straight through to it. Otherwise the
            // completed step is shown, and autoDismissWhenCompleted() decides whether it closes by
            // itself.
            if (forceComplete || m_shouldResumePendingCapture)
                finishOnboarding();
            else
                transition(State::completed);
            return;
        case S::needsRelaunch:
        case S::staleRecord:
        case S::repairing:
        case S::configurationFailed:
            transition(State::repairStalePermissionRecord);
            return;
    }
}

void OnboardingView::applyPendingCaptureRule(ScreenRecordingState result) {
    // Drops the saved capture when the check didn't succeed, unless it has to survive a relaunch.
    // The view's own flag stays set, so a later successful check in this window can still lead to
    // the capture. On working the record is left for finishOnboarding() to clear.
    if (m_shouldResumePendingCapture && result != S::working &&
        !m_deps.permission->pendingCaptureResumeRequiresRelaunch())
        m_deps.permission->clearPendingCaptureResume();
}

// MARK: - Actions

void OnboardingView::moveToApplications() {
    // A second press while the copy runs is ignored: one move at a time.
    if (m_moveRunning) return;
    onboardingLogger().info("funnel_event=move_to_applications_requested");
    // Set before the install state changes and before the task starts, so that a second press, a
    // quit or a refresh of the install state already sees the move as running.
    m_moveRunning = true;
    setInstallState(AppInstallState::moving());
    QPointer<OnboardingView> self(this);
    // The paths and file operations are copied before the task starts, so the move can finish
    // without the view if the window closes.
    const QString bundle = bundlePath();
    const QString applications = applicationsDirectory();
    const bool inPlace = runsFromApplicationsFolder();
    AppMover::FileOperations ops = m_deps.fileOperations;
    trackTask(spawn([self, bundle, applications, inPlace, ops](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<AppInstallState> move =
            AppMover::moveToApplications(bundle, applications, inPlace, ops);
        const AppInstallState result = co_await move;
        if (!self) co_return;
        // Cleared before the result is published, so a failed move can be tried again and the
        // install state can be refreshed.
        self->m_moveRunning = false;
        self->setInstallState(result);
        if (result.kind == AppInstallState::Kind::moveFailed)
            onboardingLogger().error("funnel_event=move_to_applications_failed");
    }));
}

void OnboardingView::quitApplication() {
    // Quitting while the copy runs would leave the old copy in the Trash beside a partial one.
    if (m_moveRunning) return;
    if (m_deps.quit) m_deps.quit();
}

void OnboardingView::openInstalledCopy() {
    // On success the install state isn't touched. Otherwise the step shows a failure that tells
    // the user to move the app first.
    if (AppMover::relaunchInstalledCopy(installedBundlePath(), m_deps.fileOperations)) {
        onboardingLogger().info("funnel_event=relaunch_installed_copy_requested");
        return;
    }
    setInstallState(AppInstallState::moveFailed(QStringLiteral("No copy is available in ") +
                                                applicationsDirectory() +
                                                QStringLiteral(" yet. Move Tavrine there first.")));
}

void OnboardingView::startFirstCapture() {
    onboardingLogger().info("funnel_event=first_capture_requested");
    // The wish is kept twice: the flag serves this window, and the coordinator's record can
    // outlast it. Both are set before the check starts, so that every outcome below finds them.
    m_shouldResumePendingCapture = true;
    m_deps.permission->savePendingCaptureResume(CaptureMode::area);
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    QPointer<OnboardingView> self(this);
    trackTask(spawn([self, permission](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<S> refresh = permission->refreshPassiveStatus();
        const S status = co_await refresh;
        if (!self) co_return;
        // Runs before the switch because the denied branch saves again. For denied with no
        // relaunch required, the record is cleared here and written anew by
        // requestScreenRecording(); in the opposite order the new record would be lost.
        self->applyPendingCaptureRule(status);
        switch (status) {
            case S::denied:
                self->requestScreenRecording();
                break;
            case S::grantedNeedsValidation:
                // The passive answer isn't enough here, so the interactive check follows; passing
                // true makes a working result finish onboarding and start the capture.
                self->checkAgain(true);
                break;
            case S::working:
                self->finishOnboarding();
                break;
            default:
                self->applyPermissionStatus(status, false);
                break;
        }
    }));
}

void OnboardingView::requestScreenRecording() {
    if (m_isCheckingPermission) return;
    onboardingLogger().info("funnel_event=screen_recording_prompt_requested");
    // Saved before the request goes out. A failed check may have cleared the earlier record while
    // the flag stayed set, so it is written again here.
    if (m_shouldResumePendingCapture)
        m_deps.permission->savePendingCaptureResume(CaptureMode::area);
    m_deps.permission->requestPermission();
    transition(State::waitingForSettingsReturn);
}

void OnboardingView::checkAgain(bool forceComplete) {
    // One flag guards this check, the settings-return check and the permission request: while
    // either check runs, further presses and activations are dropped, not queued.
    if (m_isCheckingPermission) return;
    setChecking(true);
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    QPointer<OnboardingView> self(this);
    trackTask(spawn([self, permission, forceComplete](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<S> check = permission->validateInteractively();
        const S status = co_await check;
        if (!self) co_return;
        self->applyPendingCaptureRule(status);
        self->applyPermissionStatus(status, forceComplete);
        // The view is tested again because applying the status can finish onboarding, and the
        // dismiss callback may close the window. Clearing the flag last keeps other checks out
        // until the new step is in place.
        if (self) self->setChecking(false);
    }));
}

void OnboardingView::handleSettingsReturn() {
    if (m_isCheckingPermission) return;
    setChecking(true);
    onboardingLogger().info("funnel_event=screen_recording_settings_returned");
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    QPointer<OnboardingView> self(this);
    trackTask(spawn([self, permission](CancelToken) -> QCoro::Task<void> {
        // Uses the struct's default settings, which ask for 5 attempts one second apart.
        QCoro::Task<S> poll = permission->validateAfterSettingsReturn(SettingsReturnPoll{});
        const S status = co_await poll;
        if (!self) co_return;
        self->applyPendingCaptureRule(status);
        // The flag is read after the poll, so a capture requested in the meantime still counts.
        self->applyPermissionStatus(status, self->m_shouldResumePendingCapture);
        if (self) self->setChecking(false);
    }));
}

void OnboardingView::startAutoValidatePoll() {
    // A valid handle means a poll is running, so a repeated grantedNeedsValidation answer can't
    // start a second one. stop() and cancelAutoValidatePoll() both reset the handle, which allows
    // a new start.
    if (m_autoValidatePollTask.isValid()) return;
    setAutoValidating(true);
    onboardingLogger().info("funnel_event=settings_return_auto_poll_started");
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    Scheduler* scheduler = m_deps.scheduler;
    QPointer<OnboardingView> self(this);
    // The handle is stored before the task can end: the first pass starts with a sleep.
    auto poll = [self, permission, scheduler](CancelToken token) -> QCoro::Task<void> {
        const auto stop = [&self] {
            if (!self) return;
            self->m_autoValidatePollTask = TaskHandle();
            self->setAutoValidating(false);
        };
        for (int pass = 1; pass <= kAutoPollPasses; ++pass) {
            QCoro::Task<bool> sleep = scheduler->sleep(kAutoPollInterval, token);
            const bool slept = co_await sleep;
            // Each pass checks again after its sleep, since the user may have left the waiting
            // step or closed the window during those three seconds.
            if (!slept || token.isCancelled() || !self ||
                self->m_flow.currentState != State::waitingForSettingsReturn) {
                // A cancelled poll was already cleared by whoever cancelled it.
                if (slept && !token.isCancelled()) stop();
                co_return;
            }
            QCoro::Task<S> validation =
                permission->validateAfterSettingsReturn(SettingsReturnPoll{});
            const S status = co_await validation;
            // Cancelled while the validation ran: whoever cancelled has moved on.
            if (!self || token.isCancelled()) co_return;
            self->applyPendingCaptureRule(status);
            // Still unvalidated, so the next pass tries again without applying the status. After
            // the tenth pass the poll is only marked as stopped: the flow stays at the waiting
            // step, and returning to the app or trying again starts a new check.
            if (status == S::grantedNeedsValidation) {
                if (pass == kAutoPollPasses) stop();
                continue;
            }
            // Applying may leave the waiting state, which cancels this very task; it ends here.
            const bool forceComplete = self->m_shouldResumePendingCapture;
            // The handle is reset before the status is applied, so the transition that follows
            // finds no poll to cancel. forceComplete was read beforehand and is passed on from the
            // local.
            stop();
            self->applyPermissionStatus(status, forceComplete);
            co_return;
        }
    };
    m_autoValidatePollTask = spawn(std::move(poll));
    // The list keeps its own handle, so isIdle() still counts the poll after the member has been
    // reset, until the task has really ended.
    trackTask(m_autoValidatePollTask);
}

void OnboardingView::cancelAutoValidatePoll() {
    if (m_autoValidatePollTask.isValid()) m_autoValidatePollTask.cancel();
    // An empty handle lets startAutoValidatePoll() run again; clearing the validating flag brings
    // back the plain waiting text.
    m_autoValidatePollTask = TaskHandle();
    setAutoValidating(false);
}

void OnboardingView::finishOnboarding() {
    // The wish for a capture counts as met here, so the flag and the saved record are both cleared
    // and no later check or relaunch repeats it.
    m_shouldResumePendingCapture = false;
    m_deps.permission->clearPendingCaptureResume();
    m_deps.settings->setHasSeenWelcome(true);
    transition(State::completed);
    if (m_deps.onDismiss) m_deps.onDismiss();
    // The capture starts on the next turn, once the window is gone.
    if (std::function<void()> start = m_deps.onStartFirstCapture)
        m_deps.scheduler->post([start] { start(); });
}

// Closes without starting a capture: the wish and its saved record are dropped, and the welcome is
// marked as seen. The step itself doesn't change.
void OnboardingView::dismissOnboarding() {
    cancelAutoValidatePoll();
    m_shouldResumePendingCapture = false;
    m_deps.permission->clearPendingCaptureResume();
    m_deps.settings->setHasSeenWelcome(true);
    if (m_deps.onDismiss) m_deps.onDismiss();
}

void OnboardingView::autoDismissWhenCompleted() {
    // The old countdown is cancelled before the conditions are tested. As setFlowState() calls
    // this after each change, leaving the completed step also stops a pending dismissal.
    m_autoDismissTask.cancel();
    m_autoDismissTask = TaskHandle();
    if (m_flow.currentState != State::completed || !m_deps.settings->hasCompletedOnboarding())
        return;
    Scheduler* scheduler = m_deps.scheduler;
    QPointer<OnboardingView> self(this);
    m_autoDismissTask = spawn([self, scheduler](CancelToken token) -> QCoro::Task<void> {
        QCoro::Task<bool> sleep = scheduler->sleep(kAutoDismissDelay, token);
        const bool slept = co_await sleep;
        if (!slept || !self) co_return;
        // Both conditions are tested again after the 800 ms, as either may have changed during the
        // sleep.
        if (self->m_flow.currentState == State::completed &&
            self->m_deps.settings->hasCompletedOnboarding())
            self->dismissOnboarding();
    });
    trackTask(m_autoDismissTask);
}

void OnboardingView::repairPrimaryAction() {
    const OnboardingPermissionPresentation p = presentation();
    // The button follows the card being shown: if it offers a repair or another check, pressing
    // runs the interactive check without forcing completion; otherwise it closes onboarding.
    if (p.showsRepairButton || p.showsCheckAgainButton)
        checkAgain(false);
    else
        dismissOnboarding();
}

void OnboardingView::resetAndRelaunch() {
    OnboardingPermissionCoordinating* permission = m_deps.permission;
    // The answer is awaited but not used, and the task captures just the coordinator, so it
    // doesn't touch the view.
    trackTask(spawn([permission](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<bool> reset = permission->resetAndRelaunch();
        co_await reset;
    }));
}

// MARK: - Texts

OnboardingPermissionPresentation OnboardingView::presentation() const {
    // Built anew from the current model on each call, so texts and buttons can't lag behind a
    // published change.
    return OnboardingPermissionPresentation::make(m_deps.permission->permissionUIModel(),
                                                  installedBundlePath());
}

QString OnboardingView::permissionTitle() const {
    switch (m_flow.currentState) {
        case State::waitingForSettingsReturn:
            return QStringLiteral("Finish setting up Screen Recording");
        case State::repairStalePermissionRecord:
            // The repair step serves several causes, so its title depends on the card's detail;
            // permissionGuidance() splits the same way and the two must stay matched.
            switch (presentation().detail) {
                case PermissionDetail::staleRecord:
                    return QStringLiteral("Fix the Screen Recording record");
                case PermissionDetail::grantedNeedsValidation:
                    return QStringLiteral("Finish validating Screen Recording");
                default:
                    return QStringLiteral("Finish applying Screen Recording");
            }
        default:
            return QStringLiteral("Grant Screen Recording when you’re ready");
    }
}

QString OnboardingView::permissionGuidance() const {
    switch (m_flow.currentState) {
        case State::waitingForSettingsReturn:
            // The text changes when the automatic poll starts or stops, because
            // setAutoValidating() asks for a redraw.
            return m_isAutoValidatingAfterSettings
                       ? QStringLiteral(
                             "Validating permission… the X11 display can take a few seconds to "
                             "answer. Tavrine will keep checking — or press Try Again.")
                       : QStringLiteral(
                             "Tavrine is waiting for the X11 display to accept screen captures. "
                             "Keep your X11 session running and return here — Tavrine will "
                             "re-check automatically.");
        case State::repairStalePermissionRecord:
            switch (presentation().detail) {
                case PermissionDetail::staleRecord:
                    return QStringLiteral(
                        "The system is still pointing Screen Recording at a different Tavrine "
                        "copy. Use the installed app and refresh the permission once.");
                case PermissionDetail::grantedNeedsValidation:
                    return QStringLiteral(
                        "Tavrine has a matching Screen Recording record, but the system still "
                        "needs one successful live validation before capture can continue.");
                default:
                    return QStringLiteral(
                        "The system has the permission record, but the current app process still "
                        "needs a clean relaunch.");
            }
        default:
            return QStringLiteral(
                "Tavrine only asks for Screen Recording when you start a real capture.");
    }
}

QString OnboardingView::shortcutDisplayText(const ShortcutStore* shortcuts, ShortcutName name,
                                            const QString& fallback) {
    // The fallback is used when there is no store, when the action has no shortcut, or when its
    // text is blank after trimming.
    if (shortcuts) {
        if (const std::optional<KeyCombination> combination = shortcuts->shortcut(name)) {
            const Shortcut shortcut{combination->carbonKeyCode, combination->carbonModifiers};
            QString text = shortcut.displayText();
            // Spaces and tabs at either end are trimmed.
            qsizetype start = 0;
            qsizetype end = text.size();
            const auto blank = [](QChar c) {
                return c == QLatin1Char(' ') || c == QLatin1Char('\t');
            };
            while (start < end && blank(text.at(start))) ++start;
            while (end > start && blank(text.at(end - 1))) --end;
            text = text.mid(start, end - start);
            if (!text.isEmpty()) return text;
        }
    }
    return fallback;
}

// Splits a shortcut text into one token per key. Letters and digits gather into a run, while any
// other character ends the run and becomes a token itself, except spaces and plus signs, which
// only separate. "Ctrl+Shift+4" gives Ctrl, Shift and 4; "Ctrl+," gives Ctrl and a comma.
QStringList OnboardingView::keycapTokens(const QString& text) {
    QStringList tokens;
    QString run;
    for (const QChar c : text) {
        if (c.isLetterOrNumber()) {
            run += c;
            continue;
        }
        // The exchange hands over the run and empties it in one step, so the next key starts
        // afresh.
        if (!run.isEmpty()) tokens << std::exchange(run, QString());
        if (c.isSpace() || c == QLatin1Char('+')) continue;
        tokens << QString(c);
    }
    if (!run.isEmpty()) tokens << run;
    // The result always has at least one entry: a text made only of separators, such as "+", comes
    // back whole.
    if (tokens.isEmpty()) tokens << text;
    return tokens;
}

// MARK: - Background

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, palette().color(QPalette::Window));
    QColor orange(0xFF, 0x95, 0x00);
    QColor bottom = palette().color(QPalette::Window);
    // Orange at 5 % over the window colour.
    bottom.setRedF(bottom.redF() * 0.95 + orange.redF() * 0.05);
    // On a white window, green becomes 0.95 + 0.584 × 0.05, about 0.979, and blue falls to 0.95,
    // while red stays at 1, which gives a faint warm tint at the bottom edge.
    bottom.setGreenF(bottom.greenF() * 0.95 + orange.greenF() * 0.05);
    bottom.setBlueF(bottom.blueF() * 0.95 + orange.blueF() * 0.05);
    gradient.setColorAt(1, bottom);
    painter.fillRect(rect(), gradient);
}

}  // namespace tavrine
