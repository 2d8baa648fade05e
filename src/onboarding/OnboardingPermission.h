#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <cstdint>

#include "capture_engine/CaptureEngineTypes.h"
#include "model/CaptureMode.h"

namespace tavrine {

class PermissionCoordinator;

// The settings-return poll's parameters as the onboarding window asks for them.
struct SettingsReturnPoll {
    double requestWindowSeconds = 10.0;
    std::uint64_t finalDelayNanoseconds = 350'000'000;
    std::uint64_t pollIntervalNanoseconds = 1'000'000'000;
    int attempts = 5;

    bool operator==(const SettingsReturnPoll&) const = default;
};

// What the onboarding window asks of the Screen Recording permission coordinator. Main thread.
class OnboardingPermissionCoordinating : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~OnboardingPermissionCoordinating() override = default;

    virtual PermissionUIModel permissionUIModel() const = 0;
    // The passive check, its publication not forced.
    virtual QCoro::Task<ScreenRecordingState> refreshPassiveStatus() = 0;
    virtual QCoro::Task<ScreenRecordingState> runPrimeValidation() = 0;
    virtual void requestPermission() = 0;
    // Single-flight validations: the interactive check, and the poll after a return from the
    // place where access is granted.
    virtual QCoro::Task<ScreenRecordingState> validateInteractively() = 0;
    virtual QCoro::Task<ScreenRecordingState> validateAfterSettingsReturn(
        SettingsReturnPoll poll) = 0;
    virtual QCoro::Task<bool> resetAndRelaunch() = 0;
    virtual bool pendingCaptureResumeRequiresRelaunch() const = 0;
    // Marks the pending capture as not waiting for a relaunch and records it at the
    // coordinator's current time.
    virtual void savePendingCaptureResume(CaptureMode mode) = 0;
    virtual void clearPendingCaptureResume() = 0;

Q_SIGNALS:
    void permissionUIModelChanged();
};

// The production coordinator seen through that interface.
class PermissionCoordinatorOnboarding final : public OnboardingPermissionCoordinating {
    Q_OBJECT
public:
    explicit PermissionCoordinatorOnboarding(PermissionCoordinator& coordinator,
                                             QObject* parent = nullptr);

    PermissionUIModel permissionUIModel() const override;
    QCoro::Task<ScreenRecordingState> refreshPassiveStatus() override;
    QCoro::Task<ScreenRecordingState> runPrimeValidation() override;
    void requestPermission() override;
    QCoro::Task<ScreenRecordingState> validateInteractively() override;
    QCoro::Task<ScreenRecordingState> validateAfterSettingsReturn(SettingsReturnPoll poll) override;
    QCoro::Task<bool> resetAndRelaunch() override;
    bool pendingCaptureResumeRequiresRelaunch() const override;
    void savePendingCaptureResume(CaptureMode mode) override;
    void clearPendingCaptureResume() override;

private:
    PermissionCoordinator& m_coordinator;
};

// A permission model that answers from a script, for the test harness's onboarding switch: each
// check answers the next status of the list and publishes it; the last status repeats. Nothing
// is asked of the system. Resetting answers false.
class ScriptedOnboardingPermission final : public OnboardingPermissionCoordinating {
    Q_OBJECT
public:
    explicit ScriptedOnboardingPermission(QList<ScreenRecordingState> script,
                                          QObject* parent = nullptr);
    // "denied,grantedNeedsValidation,working": the case names, comma-separated; nothing when a
    // name is unknown or the list is empty.
    static std::optional<QList<ScreenRecordingState>> parseScript(const QString& text);

    PermissionUIModel permissionUIModel() const override { return m_model; }
    QCoro::Task<ScreenRecordingState> refreshPassiveStatus() override;
    QCoro::Task<ScreenRecordingState> runPrimeValidation() override;
    void requestPermission() override {}
    QCoro::Task<ScreenRecordingState> validateInteractively() override;
    QCoro::Task<ScreenRecordingState> validateAfterSettingsReturn(SettingsReturnPoll poll) override;
    QCoro::Task<bool> resetAndRelaunch() override;
    bool pendingCaptureResumeRequiresRelaunch() const override { return false; }
    void savePendingCaptureResume(CaptureMode) override {}
    void clearPendingCaptureResume() override {}

private:
    ScreenRecordingState next();

    QList<ScreenRecordingState> m_script;
    int m_next = 0;
    PermissionUIModel m_model;
};

}  // namespace tavrine
