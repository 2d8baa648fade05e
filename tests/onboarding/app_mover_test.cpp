// The move into the Applications folder over fake file operations: every road with its message,
// its log lines and the operations it runs; and the asynchronous form with the file work off the
// main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "fakes/FakeInstallFileOperations.h"
#include "onboarding/AppMover.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {
namespace {

const QString kBundle = QStringLiteral("/home/ada/Downloads/Tavrine.app");
const QString kApps = QStringLiteral("/home/ada/Applications");
const QString kDest = QStringLiteral("/home/ada/Applications/Tavrine.app");

struct Road {
    const char* name;
    bool previousCopy = false;
    std::optional<QString> trashError, copyError, restoreError, removeError, quarantineError,
        relaunchError;
    bool trashReportsLocation = true;
    QStringList copyOmits;
    // Expected.
    AppInstallState result;
    bool relaunched = false;
    // What stands at the destination afterwards: the new copy, the previous one, or nothing.
    enum class After { newCopy, previousCopy, nothing } after = After::newCopy;
    QStringList infoLines;
    QStringList errorLines;
};

TEST(AppMover, EveryRoadOfTheMoveEndsWithItsMessageAndLogLines) {
    const QString trashed = QStringLiteral("Trashed existing copy at /Applications");
    const QString copied = QStringLiteral("Copied app to /Applications");
    const QString verified = QStringLiteral("Post-copy verification passed");
    const QString restored = QStringLiteral("Restored previous copy from trash");
    const QString incomplete =
        QStringLiteral("Post-copy verification failed: destination bundle is incomplete");
    using After = Road::After;
    std::vector<Road> roads;
    {
        Road r{"no previous copy"};
        r.result = AppInstallState::moving();
        r.relaunched = true;
        r.infoLines = {copied, verified};
        roads.push_back(r);
    }
    {
        Road r{"previous copy replaced"};
        r.previousCopy = true;
        r.result = AppInstallState::moving();
        r.relaunched = true;
        r.infoLines = {trashed, copied, verified};
        roads.push_back(r);
    }
    {
        Road r{"trash fails"};
        r.previousCopy = true;
        r.trashError = QStringLiteral("Permission denied");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: Permission denied"));
        r.after = After::previousCopy;
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"copy fails, previous copy restored"};
        r.previousCopy = true;
        r.copyError = QStringLiteral("No space left on device");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: No space left on device"));
        r.after = After::previousCopy;
        r.infoLines = {trashed, restored};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"copy fails, no previous copy"};
        r.copyError = QStringLiteral("No space left on device");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: No space left on device"));
        r.after = After::nothing;
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"copy fails, Trash gave no location"};
        r.previousCopy = true;
        r.trashReportsLocation = false;
        r.copyError = QStringLiteral("Input/output error");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: Input/output error"));
        r.after = After::nothing;
        r.infoLines = {trashed};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"copy fails, restore fails"};
        r.previousCopy = true;
        r.copyError = QStringLiteral("No space left on device");
        r.restoreError = QStringLiteral("File exists");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: No space left on device; rollback "
                           "also failed: File exists"));
        r.after = After::nothing;
        r.infoLines = {trashed};
        r.errorLines = {QStringLiteral("Failed to restore previous copy from trash: File exists"),
                        r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"executable missing, previous copy restored"};
        r.previousCopy = true;
        r.copyOmits = {QStringLiteral("tavrine")};
        r.result = AppInstallState::moveFailed(incomplete);
        r.after = After::previousCopy;
        r.infoLines = {trashed, copied, restored};
        r.errorLines = {incomplete};
        roads.push_back(r);
    }
    {
        Road r{"version file missing, no previous copy"};
        r.copyOmits = {QStringLiteral("version.json")};
        r.result = AppInstallState::moveFailed(incomplete);
        r.after = After::nothing;
        r.infoLines = {copied};
        r.errorLines = {incomplete};
        roads.push_back(r);
    }
    {
        Road r{"executable missing, removal fails (ignored)"};
        r.copyOmits = {QStringLiteral("tavrine")};
        r.removeError = QStringLiteral("Device or resource busy");
        r.result = AppInstallState::moveFailed(incomplete);
        r.after = After::newCopy;  // the incomplete copy could not be removed
        r.infoLines = {copied};
        r.errorLines = {incomplete};
        roads.push_back(r);
    }
    {
        Road r{"executable missing, restore fails"};
        r.previousCopy = true;
        r.copyOmits = {QStringLiteral("tavrine")};
        r.restoreError = QStringLiteral("No such file or directory");
        r.result = AppInstallState::moveFailed(
            incomplete + QStringLiteral("; rollback also failed: No such file or directory"));
        r.after = After::nothing;
        r.infoLines = {trashed, copied};
        r.errorLines = {
            QStringLiteral("Failed to restore previous copy from trash: No such file or directory"),
            r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"relaunch fails"};
        r.relaunchError = QStringLiteral("Exec format error");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to relaunch from Applications: Exec format error"));
        r.infoLines = {copied, verified};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"clearing the download marking fails"};
        r.quarantineError = QStringLiteral("Operation not permitted");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to relaunch from Applications: Operation not permitted"));
        r.infoLines = {copied, verified};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }

    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        test::FakeInstallFileOperations fs;
        fs.addBundle(kBundle);
        fs.items.insert(kBundle + QStringLiteral("/word-vectors.bin"));
        if (road.previousCopy) {
            fs.addBundle(kDest);
            fs.items.insert(kDest + QStringLiteral("/old-only.txt"));
        }
        fs.trashError = road.trashError;
        fs.copyError = road.copyError;
        fs.restoreError = road.restoreError;
        fs.removeError = road.removeError;
        fs.quarantineError = road.quarantineError;
        fs.relaunchError = road.relaunchError;
        fs.trashReportsLocation = road.trashReportsLocation;
        fs.copyOmits = road.copyOmits;

        test::LogCapture logs;
        const AppInstallState result = AppMover::performMove(kBundle, kDest, fs.operations());
        EXPECT_EQ(result, road.result) << result.message.toStdString();

        const QStringList calls = fs.recordedCalls();
        // The relaunch is attempted once the copy verified and the download marking is cleared.
        EXPECT_EQ(calls.contains(QStringLiteral("relaunch ") + kDest),
                  road.relaunched || road.relaunchError.has_value());
        EXPECT_EQ(fs.terminates, road.relaunched ? 1 : 0);
        switch (road.after) {
            case Road::After::newCopy:
                EXPECT_TRUE(fs.exists(kDest + QStringLiteral("/word-vectors.bin")));
                EXPECT_FALSE(fs.exists(kDest + QStringLiteral("/old-only.txt")));
                break;
            case Road::After::previousCopy:
                EXPECT_TRUE(fs.exists(kDest + QStringLiteral("/old-only.txt")));
                EXPECT_FALSE(fs.exists(kDest + QStringLiteral("/word-vectors.bin")));
                break;
            case Road::After::nothing:
                EXPECT_FALSE(fs.exists(kDest));
                break;
        }
        QStringList info, errors;
        for (const LogRecord& r : logs.records()) {
            if (r.category != QLatin1String("AppMover")) continue;
            (r.level == LogLevel::Error ? errors : info) << r.fullMessage;
        }
        EXPECT_EQ(info, road.infoLines);
        EXPECT_EQ(errors, road.errorLines);
    }
}

// The executable is found at its fixed place, so a bundle folder under another name verifies.
TEST(AppMover, ABundleFolderUnderAnotherNameStillVerifies) {
    test::FakeInstallFileOperations fs;
    const QString bundle = QStringLiteral("/tmp/x/Tavrine 2.app");
    fs.addBundle(bundle);
    const QString dest = AppMover::destination(bundle, kApps);
    EXPECT_EQ(dest, kApps + QStringLiteral("/Tavrine 2.app"));
    EXPECT_EQ(AppMover::performMove(bundle, dest, fs.operations()), AppInstallState::moving());
    EXPECT_TRUE(fs.recordedCalls().contains(QStringLiteral("relaunch ") + dest));
}

TEST(AppMover, RelaunchingTheInstalledCopyNeedsOneToBeThere) {
    {
        test::FakeInstallFileOperations fs;
        EXPECT_FALSE(AppMover::relaunchInstalledCopy(kDest, fs.operations()));
        EXPECT_EQ(fs.terminates, 0);
    }
    {
        test::FakeInstallFileOperations fs;
        fs.addBundle(kDest);
        fs.relaunchError = QStringLiteral("Permission denied");
        test::LogCapture logs;
        EXPECT_FALSE(AppMover::relaunchInstalledCopy(kDest, fs.operations()));
        EXPECT_TRUE(logs.contains(
            QStringLiteral("Failed to relaunch from Applications: Permission denied")));
        EXPECT_EQ(fs.terminates, 0);
    }
    {
        test::FakeInstallFileOperations fs;
        fs.addBundle(kDest);
        EXPECT_TRUE(AppMover::relaunchInstalledCopy(kDest, fs.operations()));
        EXPECT_EQ(fs.terminates, 1);
    }
    EXPECT_FALSE(AppMover::relaunchInstalledCopyIfTranslocated());
}

// The asynchronous form: in place, nothing is touched; otherwise the file work runs off the main
// thread and the relaunch back on it.
TEST(AppMover, TheMoveRunsItsFileWorkOffTheMainThread) {
    {
        test::FakeInstallFileOperations fs;
        std::optional<AppInstallState> result;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<AppInstallState> move =
                AppMover::moveToApplications(kDest, kApps, true, fs.operations());
            result = co_await move;
        });
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, AppInstallState::inApplications());
        EXPECT_TRUE(fs.recordedCalls().isEmpty());
    }
    test::FakeInstallFileOperations fs;
    fs.addBundle(kBundle);
    AppMover::FileOperations ops = fs.operations();
    bool copiedOnMainThread = true;
    bool relaunchedOnMainThread = false;
    auto copy = ops.copyItem;
    ops.copyItem = [&, copy](const QString& a, const QString& b) {
        copiedOnMainThread = isMainThread();
        return copy(a, b);
    };
    auto relaunch = ops.relaunch;
    ops.relaunch = [&, relaunch](const QString& bundle) {
        relaunchedOnMainThread = isMainThread();
        return relaunch(bundle);
    };
    std::optional<AppInstallState> result;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<AppInstallState> move =
            AppMover::moveToApplications(kBundle, kApps, false, ops);
        result = co_await move;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    EXPECT_EQ(*result, AppInstallState::moving());
    EXPECT_FALSE(copiedOnMainThread);
    EXPECT_TRUE(relaunchedOnMainThread);
    EXPECT_EQ(fs.terminates, 1);
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

TEST(AppMover, TheBundleVersionJoinsVersionAndBuildNumber) {
    const QString complete = test::makeTempFolder(QStringLiteral("v"));
    {
        QFile f(complete + QStringLiteral("/version.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"shortVersion":"1.2.0","buildNumber":"42"})");
    }
    EXPECT_EQ(AppMover::bundleVersionString(complete), QStringLiteral("1.2.0|42"));
    const QString partial = test::makeTempFolder(QStringLiteral("v"));
    {
        QFile f(partial + QStringLiteral("/version.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"shortVersion":"1.2.0"})");
    }
    EXPECT_EQ(AppMover::bundleVersionString(partial), std::nullopt);
    // The build writes the file into its own bundle.
    const QString built =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../Tavrine.app");
    const std::optional<QString> own = AppMover::bundleVersionString(built);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->startsWith(QStringLiteral(TAVRINE_VERSION "|"))) << own->toStdString();
}

}  // namespace
}  // namespace tavrine
