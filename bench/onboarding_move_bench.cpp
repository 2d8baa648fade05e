// The move into the Applications folder of a 100 MB bundle with the onboarding window up: the
// copy's wall time; the longest single main-thread step while the copy ran (one turn of the event
// loop doing the window's work; it must stay under 50 ms for the window to stay responsive); and
// the longest gap between two turns of a 2 ms heartbeat, with the same gap measured while idle for
// comparison (on a loaded machine the scheduler alone adds gaps). The copy is real (real files,
// the live operations); the relaunch and the quit are not.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>

#include "QtBenchMain.h"
#include "model/AppSettings.h"
#include "onboarding/OnboardingView.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using namespace tavrine;

// A permission model that is never asked: the install step checks nothing.
class Unasked final : public OnboardingPermissionCoordinating {
public:
    PermissionUIModel permissionUIModel() const override { return {}; }
    QCoro::Task<ScreenRecordingState> refreshPassiveStatus() override {
        co_return ScreenRecordingState::working;
    }
    QCoro::Task<ScreenRecordingState> runPrimeValidation() override {
        co_return ScreenRecordingState::working;
    }
    void requestPermission() override {}
    QCoro::Task<ScreenRecordingState> validateInteractively() override {
        co_return ScreenRecordingState::working;
    }
    QCoro::Task<ScreenRecordingState> validateAfterSettingsReturn(SettingsReturnPoll) override {
        co_return ScreenRecordingState::working;
    }
    QCoro::Task<bool> resetAndRelaunch() override { co_return false; }
    bool pendingCaptureResumeRequiresRelaunch() const override { return false; }
    void savePendingCaptureResume(CaptureMode) override {}
    void clearPendingCaptureResume() override {}
};

// A bundle of files summing to about 100 MB: one large file and many small ones.
void makeBundle(const QString& path) {
    QDir().mkpath(path + QStringLiteral("/lib"));
    const QByteArray block(1 << 20, 'x');
    QFile big(path + QStringLiteral("/word-vectors.bin"));
    big.open(QIODevice::WriteOnly);
    for (int i = 0; i < 90; ++i) big.write(block);
    big.close();
    for (int i = 0; i < 400; ++i) {
        QFile small(path + QStringLiteral("/lib/part-%1.dat").arg(i));
        small.open(QIODevice::WriteOnly);
        small.write(block.left(25 * 1024));
    }
    for (const char* name : {"tavrine", "version.json"}) {
        QFile f(path + QLatin1Char('/') + QLatin1String(name));
        f.open(QIODevice::WriteOnly);
        f.write("{}");
    }
}

void BM_MoveHundredMegabyteBundle(benchmark::State& state) {
    QTemporaryDir dir;
    const QString bundle = dir.path() + QStringLiteral("/Downloads/Tavrine.app");
    const QString applications = dir.path() + QStringLiteral("/Applications");
    makeBundle(bundle);
    UserDefaults defaults;
    AppSettings settings(defaults, Scheduler::main());
    Unasked permission;
    double longestStepMs = 0;
    double longestIdleMs = 0;
    double longestGapMs = 0;
    for (auto _ : state) {
        QDir(applications).removeRecursively();
        OnboardingView::Dependencies deps;
        deps.settings = &settings;
        deps.permission = &permission;
        deps.scheduler = &Scheduler::main();
        deps.bundlePath = [bundle] { return bundle; };
        deps.applicationsDirectory = [applications] { return applications; };
        deps.runsFromApplicationsFolder = [] { return false; };
        deps.fileOperations = AppMover::live();
        deps.fileOperations.relaunch = [](const QString&) -> AppMover::Failure {
            return std::nullopt;
        };
        deps.fileOperations.terminate = [] {};
        OnboardingView view(std::move(deps), OnboardingFlowState::installRequired);
        view.resize(560, 480);
        view.show();
        QCoreApplication::processEvents();

        // The main loop's heartbeat: the longest gap between two turns while the copy runs.
        QElapsedTimer sinceLastTurn;
        double longest = 0;
        QTimer heartbeat;
        heartbeat.setInterval(2);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceLastTurn.nsecsElapsed() / 1e6);
            sinceLastTurn.restart();
        });
        // The same heartbeat with nothing to do, for comparison: what the machine itself adds.
        {
            QElapsedTimer idle;
            idle.start();
            sinceLastTurn.start();
            heartbeat.start();
            while (idle.elapsed() < 100)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            heartbeat.stop();
            longestIdleMs = std::max(longestIdleMs, longest);
            longest = 0;
        }
        QElapsedTimer wall;
        wall.start();
        view.moveToApplications();
        sinceLastTurn.start();
        heartbeat.start();
        double longestTurn = 0;
        while (view.isMoveRunning()) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longestTurn = std::max(longestTurn, turn.nsecsElapsed() / 1e6);
            QThread::usleep(500);
        }
        heartbeat.stop();
        state.SetIterationTime(wall.nsecsElapsed() / 1e9);
        longestStepMs = std::max(longestStepMs, longestTurn);
        longestGapMs = std::max(longestGapMs, longest);
        if (view.installState() != AppInstallState::moving())
            state.SkipWithError(view.installState().message.toUtf8().constData());
    }
    state.counters["longest_main_thread_step_ms"] = longestStepMs;
    state.counters["longest_heartbeat_gap_ms"] = longestGapMs;
    state.counters["longest_idle_heartbeat_gap_ms"] = longestIdleMs;
}
BENCHMARK(BM_MoveHundredMegabyteBundle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QApplication>(argc, argv);
}
