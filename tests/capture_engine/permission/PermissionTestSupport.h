/*
 * Runs a real PermissionCoordinator against scripted system answers and a clock that moves only
 * when a test advances it. FakePermissionSystem turns its fields into the coordinator's operations
 * and counts the calls; CoordinatorFixture owns it together with the clock, the defaults and the
 * coordinator. A test sets answers and stored evidence, then calls a helper such as interactive(),
 * which starts the flow and steps the clock until it has a result. Counters, alerts and stored
 * keys can then be checked.
 */
#pragma once

// Fakes of the coordinator's thirteen operations, driven by FakeTime.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <deque>
#include <memory>
#include <optional>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine::test {

using S = ScreenRecordingState;
using R = ScreenCaptureAccessProbeResult;
using A = ScreenCapturePermissionAlertAction;

// Calls with equal arguments give equal fields; a test passes another path or team to stand for a
// changed installation.
inline PermissionIdentity testIdentity(
    const QString& path = "/home/u/Applications/Tavrine.app/tavrine",
    const QString& team = "unknown.team") {
    return {"com.tavrine.app", path, team, "applications-folder", QString(64, 'd')};
}

// Scripted answers and a record of every call. Probes, repairs and alerts may take time on the
// fake clock (their delays), so that tests can overlap flows.
struct FakePermissionSystem {
    explicit FakePermissionSystem(FakeTime& t) : time(t) {}

    FakeTime& time;
    // Answers both the passive check and the permission request, so a request does not change the
    // outcome by itself.
    bool preflight = true;
    PermissionIdentity identity = testIdentity();

    // Answers are used up from the front. When none are left, the default below repeats for every
    // further call.
    std::deque<R> interactiveResults;  // then interactiveDefault
    R interactiveDefault = R::transientFailure;
    std::deque<R> primeResults;
    // Unlike the interactive and repair defaults, this one succeeds, so an unscripted prime check
    // is authorized while the other two fail transiently.
    R primeDefault = R::authorized;
    std::deque<R> repairResults;  // then repairDefault
    R repairDefault = R::transientFailure;
    bool resetSucceeds = false;
    std::deque<A> alertAnswers;  // then cancel

    // Applies to prime checks, interactive checks and repairs; alerts have their own delay, and
    // resets take no fake time.
    Milliseconds probeDelay{0};
    Milliseconds alertDelay{0};

    // Each counter goes up when its call begins, before any delay, so a test can see a probe that
    // is still in flight.
    int passiveChecks = 0, interactiveChecks = 0, primeChecks = 0, repairs = 0, resets = 0,
        relaunches = 0, stateResets = 0, requests = 0;
    std::vector<PermissionState> alertsShown;
    QStringList statusMessages;
    A lastAction = A::cancel;

    // Takes one scripted answer or falls back. With a queue of one authorized and a fallback of
    // transientFailure, the first call gives authorized and later ones transientFailure.
    static R next(std::deque<R>& queue, R fallback) {
        if (queue.empty()) return fallback;
        const R r = queue.front();
        queue.pop_front();
        return r;
    }

    QCoro::Task<void> wait(Milliseconds delay) {
        // With a zero delay the clock is not involved, so the flow goes on without an advance.
        if (delay.count() > 0) co_await time.sleep(delay);
    }

    // The operations capture this object by pointer: it must outlive the coordinator and stay at
    // its address, and fields changed later affect the next call.
    PermissionCoordinatorOperations operations() {
        PermissionCoordinatorOperations ops;
        ops.passiveCheck = [this] {
            ++passiveChecks;
            return preflight;
        };
        ops.primeCheck = [this]() -> QCoro::Task<R> {
            ++primeChecks;
            co_await wait(probeDelay);
            // The answer is taken after the delay, so overlapping probes draw from the queue in
            // the order in which they wake up.
            co_return next(primeResults, primeDefault);
        };
        ops.interactiveCheck = [this]() -> QCoro::Task<R> {
            ++interactiveChecks;
            co_await wait(probeDelay);
            co_return next(interactiveResults, interactiveDefault);
        };
        ops.alertPresenter = [this](PermissionState kind) -> QCoro::Task<void> {
            // Recorded before the delay, so an open alert is already visible to the test; its
            // answer is fixed only when the delay ends.
            alertsShown.push_back(kind);
            co_await wait(alertDelay);
            lastAction = alertAnswers.empty() ? A::cancel : alertAnswers.front();
            if (!alertAnswers.empty()) alertAnswers.pop_front();
        };
        // Reports on the latest alert that has been answered, and gives false before the first one
        // because lastAction starts as cancel.
        ops.alertRequestedRelaunch = [this] { return lastAction == A::restartApp; };
        ops.permissionRequester = [this] {
            ++requests;
            return preflight;
        };
        ops.identityProvider = [this]() -> QCoro::Task<PermissionIdentity> {
            PermissionIdentity copy = identity;
            co_return copy;
        };
        ops.statusMessageSink = [this](QString text) { statusMessages << text; };
        ops.clock = &time;
        ops.repairSCKAccess = [this]() -> QCoro::Task<R> {
            ++repairs;
            co_await wait(probeDelay);
            co_return next(repairResults, repairDefault);
        };
        ops.resetTCCEntry = [this]() -> QCoro::Task<bool> {
            ++resets;
            co_return resetSucceeds;
        };
        ops.relaunchApp = [this] { ++relaunches; };
        ops.sckStateResetter = [this] { ++stateResets; };
        return ops;
    }
};

// One coordinator over in-memory defaults, fake operations and fake time.
class CoordinatorFixture : public ::testing::Test {
public:
    // Declared before system, which keeps a reference to it and must be built after it.
    FakeTime time;
    UserDefaults defaults;
    FakePermissionSystem system{time};
    bool wayland = false;
    std::unique_ptr<PermissionCoordinator> coordinator;
    LogCapture logs;

    void SetUp() override { makeCoordinator(); }
    void TearDown() override {
        // The coordinator goes first, while its fakes and the log still exist; the tasks that are
        // then ready get to run before the members are destroyed.
        coordinator.reset();
        time.runPending();
    }

    // A new coordinator over the same defaults: what the next process sees after a relaunch.
    void makeCoordinator() {
        // The old coordinator is gone before the new one is built, so the two never share the
        // defaults. Counters and scripted answers in system carry over.
        coordinator.reset();
        time.runPending();
        coordinator = std::make_unique<PermissionCoordinator>(defaults, system.operations(), time,
                                                              [this] { return wayland; });
    }

    // Starts a coroutine and runs everything that is ready; the result is filled when it ends.
    template <typename T>
    std::shared_ptr<std::optional<T>> start(std::function<QCoro::Task<T>()> body) {
        // Shared with the spawned task, which may fill it long after start() has returned; it
        // stays empty while the flow waits on the clock.
        auto result = std::make_shared<std::optional<T>>();
        spawn([body = std::move(body), result](CancelToken) -> QCoro::Task<void> {
            *result = co_await body();
        });
        time.runPending();
        return result;
    }

    // Runs a flow to its end (advancing fake time as far as needed).
    template <typename T>
    T run(std::function<QCoro::Task<T>()> body, Milliseconds limit = Milliseconds(600'000)) {
        auto result = start<T>(std::move(body));
        const auto step = Milliseconds(50);
        // The limit is fake time, 600 seconds by default, so a stuck flow ends without a real
        // wait. Time moves in 50 ms steps: a flow that sleeps once for 120 ms ends on the third
        // step, with the clock 150 ms further on.
        for (Milliseconds waited{0}; !result->has_value() && waited < limit; waited += step) {
            time.advance(step);
        }
        EXPECT_TRUE(result->has_value()) << "flow did not finish";
        // An unfinished flow yields a default value, so the test goes on after the recorded
        // failure instead of reading an empty optional.
        return result->value_or(T{});
    }

    S refresh(bool force = false) {
        return run<S>([this, force] { return coordinator->refreshPassiveStatus(force); });
    }
    S interactive() {
        // This flow goes through validate(), as do captureFailure() and settingsReturn(); prime()
        // and refresh() call the coordinator directly.
        return run<S>([this] {
            return coordinator->validate([this] { return coordinator->runInteractiveCheck(); });
        });
    }
    S prime() {
        return run<S>([this] { return coordinator->runPrimeValidation(); });
    }
    S captureFailure() {
        return run<S>([this] {
            return coordinator->validate([this] { return coordinator->handleCaptureFailure(); });
        });
    }
    S settingsReturn(double windowSeconds = 10.0, int attempts = 5) {
        return run<S>([this, windowSeconds, attempts] {
            return coordinator->validate([this, windowSeconds, attempts] {
                // The order differs from this helper's own parameters: here attempts comes before
                // windowSeconds.
                return coordinator->pollAfterSettingsReturn(350'000'000, 1'000'000'000, attempts,
                                                            windowSeconds);
            });
        });
    }
    bool resetAndRelaunch() {
        return run<bool>([this] { return coordinator->resetAndRelaunch(); });
    }

    // Evidence helpers.
    void storeWorkingFingerprint(const PermissionIdentity& id) {
        // Written straight into the defaults, so this evidence also remains when makeCoordinator()
        // replaces the coordinator.
        defaults.set(PermissionStore::kLastWorkingIdentityFingerprintKey, id.fingerprint());
        defaults.set(PermissionStore::kLastWorkingExecutablePathKey, id.executablePath);
    }
    void savePending(CaptureMode mode, double secondsAgo = 0) {
        // The age is turned into whole milliseconds before the fake now: 2.5 seconds ago is stored
        // as now minus 2500 ms.
        defaults.set(PermissionStore::kPendingCaptureResumeRequestedAtKey,
                     time.now().addMSecs(-static_cast<qint64>(secondsAgo * 1000)));
        defaults.set(PermissionStore::kPendingCaptureResumeModeKey, mode.rawValue());
    }
    bool hasPending() const {
        // Either key counts as pending, so a false result proves that both are gone.
        return defaults.contains(PermissionStore::kPendingCaptureResumeModeKey) ||
               defaults.contains(PermissionStore::kPendingCaptureResumeRequestedAtKey);
    }
    void lastAlertSecondsAgo(double s) {
        // Goes through the current coordinator's store, so a coordinator must exist; SetUp() makes
        // the first one.
        coordinator->store().setLastBlockingAlertAt(
            time.now().addMSecs(-static_cast<qint64>(s * 1000)));
    }
    void lastRelaunchOfferSecondsAgo(double s) {
        coordinator->store().setLastAutoRepairRelaunchAt(
            time.now().addMSecs(-static_cast<qint64>(s * 1000)));
    }
    S modelStatus() const { return coordinator->permissionUIModel().status; }
};

}  // namespace tavrine::test
