/*
 * Stands in for the permission coordinator by feeding scripted statuses to the status checks,
 * which share one private coroutine that logs the call, takes a status and optionally waits. The
 * other requests only log themselves and adjust plain flags, without using up a status. Tests fill
 * the public fields beforehand and read the log and flags afterwards.
 */
#pragma once

#include <QStringList>
#include <deque>
#include <vector>

#include "onboarding/OnboardingPermission.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine::test {

// The onboarding window's permission coordinator, scripted by the test: every check answers the
// next status of `answers` (then `fallback`), after `delay` on the scheduler when one is given, so
// a test can hold a check open and advance time. Every call is recorded in `calls`.
class FakeOnboardingPermission final : public OnboardingPermissionCoordinating {
public:
    explicit FakeOnboardingPermission(Scheduler* scheduler = nullptr) : scheduler(scheduler) {}

    PermissionUIModel permissionUIModel() const override { return model; }
    void setModel(const PermissionUIModel& m) {
        model = m;
        // Emitted after the assignment, so a slot that reads the model back gets the new one, and
        // emitted even when the model is equal to the old one.
        Q_EMIT permissionUIModelChanged();
    }

    QCoro::Task<ScreenRecordingState> refreshPassiveStatus() override {
        return answer(QStringLiteral("refreshPassiveStatus"));
    }
    QCoro::Task<ScreenRecordingState> runPrimeValidation() override {
        return answer(QStringLiteral("runPrimeValidation"));
    }
    void requestPermission() override { calls << QStringLiteral("requestPermission"); }
    QCoro::Task<ScreenRecordingState> validateInteractively() override {
        return answer(QStringLiteral("validateInteractively"));
    }
    QCoro::Task<ScreenRecordingState> validateAfterSettingsReturn(
        SettingsReturnPoll poll) override {
        // Kept for the test to inspect; the poll has no effect on the status or the delay.
        polls.push_back(poll);
        return answer(QStringLiteral("validateAfterSettingsReturn"));
    }
    QCoro::Task<bool> resetAndRelaunch() override {
        calls << QStringLiteral("resetAndRelaunch");
        co_return false;
    }
    bool pendingCaptureResumeRequiresRelaunch() const override { return requiresRelaunch; }
    void savePendingCaptureResume(CaptureMode mode) override {
        // Saving and clearing both lower this flag; only the test raises it.
        requiresRelaunch = false;
        calls << QStringLiteral("savePendingCaptureResume:") + mode.rawValue();
        pendingSaved = true;
    }
    void clearPendingCaptureResume() override {
        requiresRelaunch = false;
        calls << QStringLiteral("clearPendingCaptureResume");
        pendingSaved = false;
    }

    // How many of the recorded calls start with name.
    int count(const QString& name) const {
        int n = 0;
        // A prefix match, so "savePendingCaptureResume" counts every mode, and "validate" counts
        // both the interactive and the settings-return checks.
        for (const QString& c : calls) n += c.startsWith(name) ? 1 : 0;
        return n;
    }

    // Not owned, and it must stay alive while a check is waiting. When null, checks finish without
    // waiting even if a delay is set.
    Scheduler* scheduler = nullptr;
    PermissionUIModel model;
    std::deque<ScreenRecordingState> answers;
    ScreenRecordingState fallback = ScreenRecordingState::working;
    Milliseconds delay{0};
    bool requiresRelaunch = false;
    bool pendingSaved = false;
    QStringList calls;
    std::vector<SettingsReturnPoll> polls;

private:
    QCoro::Task<ScreenRecordingState> answer(QString call) {
        calls << call;
        // The status is taken before the wait, so overlapping checks get theirs in the order they
        // were called, not the order they finish. With one scripted answer, the first check gets
        // it and later ones get the fallback, which is never used up.
        ScreenRecordingState status = fallback;
        if (!answers.empty()) {
            status = answers.front();
            answers.pop_front();
        }
        if (scheduler && delay.count() > 0) {
            QCoro::Task<bool> wait = scheduler->sleep(delay);
            co_await wait;
        }
        co_return status;
    }
};

}  // namespace tavrine::test
