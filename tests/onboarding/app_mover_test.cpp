// The move into the Applications folder over fake file operations: every road with its message,
// its log lines and the operations it runs; and the asynchronous form with the file work off the
// main thread. Then the move over the real file operations, in a child process as a user who is
// not root: a link in the way, and an older copy on a file system the Trash cannot reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "ChildProcess.h"
#include "DesktopTools.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "fakes/FakeInstallFileOperations.h"
#include "onboarding/AppMover.h"
#include "platform/concurrency/Tasks.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {
namespace {

// The paths name nothing on disk, because the fake keeps its items as plain strings. kDest is
// kApps followed by the bundle's own folder name, the same way AppMover::destination builds it.
const QString kBundle = QStringLiteral("/home/ada/Downloads/Tavrine.app");
const QString kApps = QStringLiteral("/home/ada/Applications");
const QString kDest = QStringLiteral("/home/ada/Applications/Tavrine.app");

// One row of the table: the faults to set in the fake, then what the move has to leave behind. An
// error left unset lets that operation succeed, so a row names only what departs from a clean move
// into an empty place.
struct Road {
    const char* name;
    bool previousCopy = false;
    std::optional<QString> trashError, copyError, restoreError, removeError, quarantineError,
        registerError, relaunchError;
    // When false, the old copy goes to the Trash but the move is not told where it lies, so a
    // later failure has nothing to restore from.
    bool trashReportsLocation = true;
    // File names inside the bundle that the fake leaves out while still reporting a successful
    // copy. Only the check after the copy can notice them.
    QStringList copyOmits;
    // Expected.
    AppInstallState result;
    // True only when the new copy was started and the running program was told to quit. A relaunch
    // that was tried and failed leaves it false, which is why the checks below also look at
    // relaunchError.
    bool relaunched = false;
    // What stands at the destination afterwards: the new copy, the previous one, or nothing.
    enum class After { newCopy, previousCopy, nothing } after = After::newCopy;
    // Compared as whole lists, so a missing, extra or reordered line fails the road.
    QStringList infoLines;
    QStringList errorLines;
};

// The roads follow performMove from step to step: trash the old copy, copy, verify, clear the
// download marking, add to the menu, relaunch, quit. A failure up to the verification is rolled
// back. A later one leaves the new copy where it is, because by then its files are known to be
// complete.
TEST(AppMover, EveryRoadOfTheMoveEndsWithItsMessageAndLogLines) {
    const QString trashed = QStringLiteral("Trashed existing copy in the Applications folder");
    const QString copied = QStringLiteral("Copied app to the Applications folder");
    const QString verified = QStringLiteral("Post-copy verification passed");
    const QString restored = QStringLiteral("Restored previous copy from trash");
    const QString incomplete =
        QStringLiteral("Post-copy verification failed: destination bundle is incomplete");
    using After = Road::After;
    std::vector<Road> roads;
    {
        Road r{"no previous copy"};
        // Success is reported as moving, not as installed: the program that asked for the move is
        // about to quit, and the installed copy takes over.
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
        // The move stops before it copies anything, so the old copy is still in place and no info
        // line is expected, not even the one about trashing.
        r.trashError = QStringLiteral("Permission denied");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: Permission denied"));
        r.after = After::previousCopy;
        // The logged error is the very text shown to the user. Taking it from the result keeps the
        // two from drifting apart in the table.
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
        // There is no line about a finished copy between these two: the copy failed, and the
        // rollback followed at once.
        r.infoLines = {trashed, restored};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"copy fails, no previous copy"};
        r.copyError = QStringLiteral("No space left on device");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to move to Applications: No space left on device"));
        // With no earlier copy there is nothing to put back, so the destination has to end up
        // empty and no restore is logged.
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
        // The old copy is in the Trash but cannot be fetched from there, so the place stays empty.
        // The message names the copy error alone, because a restore that was never tried is not a
        // failed rollback.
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
        // Both causes reach the user: the copy error first, then the restore error after "rollback
        // also failed". The log has two errors, the restore failure on its own and then the joined
        // message, in the order in which they happen.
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
        // The copy itself reports success, so its info line appears, and then the verification
        // finds no executable. The incomplete bundle has to be cleared away before the old one can
        // return, or the two would meet at the same path.
        r.copyOmits = {QStringLiteral("tavrine")};
        r.result = AppInstallState::moveFailed(incomplete);
        r.after = After::previousCopy;
        r.infoLines = {trashed, copied, restored};
        r.errorLines = {incomplete};
        roads.push_back(r);
    }
    {
        Road r{"version file missing, no previous copy"};
        // The version file counts as much as the executable: without either one the bundle is
        // incomplete, and the message is the same.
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
        // The failed removal shows up neither in the message nor in the log. The user reads only
        // why the install failed, though the incomplete copy is still at the destination.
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
        // The same joining as for a failed copy, with the verification message as the first part.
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
        // The files are in place and verified, so nothing is rolled back and After keeps its
        // default, newCopy. The running program does not quit, or the user would be left with
        // neither copy running.
        r.relaunchError = QStringLiteral("Exec format error");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to relaunch from Applications: Exec format error"));
        r.infoLines = {copied, verified};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }
    {
        Road r{"adding to the application menu fails, the installed copy starts all the same"};
        // This failure is logged as an error but does not change the result. It is the one road
        // here that ends in moving() and still has an error line.
        r.registerError = QStringLiteral("Read-only file system");
        r.result = AppInstallState::moving();
        r.relaunched = true;
        r.infoLines = {copied, verified};
        r.errorLines = {QStringLiteral(
            "The installed copy could not be added to the application menu: Read-only file "
            "system")};
        roads.push_back(r);
    }
    {
        Road r{"clearing the download marking fails"};
        // The marking is cleared after the verification and before the menu entry, so a failure
        // here means that neither registerCopy nor relaunch is called. The message uses the
        // relaunch wording, since what failed for the user is the start of the new copy.
        r.quarantineError = QStringLiteral("Operation not permitted");
        r.result = AppInstallState::moveFailed(
            QStringLiteral("Failed to relaunch from Applications: Operation not permitted"));
        r.infoLines = {copied, verified};
        r.errorLines = {r.result.message};
        roads.push_back(r);
    }

    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Each road gets a fresh fake, so recorded calls, the count of terminations and leftover
        // items cannot pass from one road to the next.
        test::FakeInstallFileOperations fs;
        fs.addBundle(kBundle);
        // Only the new bundle has word-vectors.bin and only the previous copy has old-only.txt.
        // Looking for one and for the absence of the other tells which copy stands at the
        // destination, and also that the two were not merged.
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
        fs.registerError = road.registerError;
        fs.trashReportsLocation = road.trashReportsLocation;
        fs.copyOmits = road.copyOmits;

        test::LogCapture logs;
        const AppInstallState result = AppMover::performMove(kBundle, kDest, fs.operations());
        EXPECT_EQ(result, road.result) << result.message.toStdString();

        const QStringList calls = fs.recordedCalls();
        // The relaunch is attempted once the copy verified and the download marking is cleared.
        EXPECT_EQ(calls.contains(QStringLiteral("relaunch ") + kDest),
                  road.relaunched || road.relaunchError.has_value());
        // A failed relaunch has to give zero: the program may quit only once its successor has
        // been started.
        EXPECT_EQ(fs.terminates, road.relaunched ? 1 : 0);
        // The installed copy is added to the application menu before it starts.
        const qsizetype registered = calls.indexOf(QStringLiteral("registerCopy ") + kDest);
        // indexOf gives -1 when the call was never made. The order can be compared only when it
        // was, hence the guard around the next check.
        EXPECT_EQ(registered >= 0, road.relaunched || road.relaunchError.has_value());
        if (registered >= 0) {
            EXPECT_LT(registered, calls.indexOf(QStringLiteral("relaunch ") + kDest));
        }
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
        // Everything below or beside the Error level goes into the info list. An unexpected
        // warning from AppMover therefore fails the comparison instead of passing unseen.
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
    // The destination keeps the folder's own name, space and number included: "/tmp/x/Tavrine
    // 2.app" becomes "Tavrine 2.app" inside kApps. The name of the executable must not be derived
    // from it.
    const QString dest = AppMover::destination(bundle, kApps);
    EXPECT_EQ(dest, kApps + QStringLiteral("/Tavrine 2.app"));
    EXPECT_EQ(AppMover::performMove(bundle, dest, fs.operations()), AppInstallState::moving());
    EXPECT_TRUE(fs.recordedCalls().contains(QStringLiteral("relaunch ") + dest));
}

TEST(AppMover, RelaunchingTheInstalledCopyNeedsOneToBeThere) {
    {
        test::FakeInstallFileOperations fs;
        // The fake holds no bundle, so the answer is false and the running program carries on.
        EXPECT_FALSE(AppMover::relaunchInstalledCopy(kDest, fs.operations()));
        EXPECT_EQ(fs.terminates, 0);
    }
    {
        test::FakeInstallFileOperations fs;
        fs.addBundle(kDest);
        // A copy is there but does not start. The failure is logged, and the program must not
        // quit, since nothing has taken its place.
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
    // This form takes neither a path nor operations, so it has to judge by the running test
    // program, for which the answer is no.
    EXPECT_FALSE(AppMover::relaunchInstalledCopyIfTranslocated());
}

// The asynchronous form: in place, nothing is touched; otherwise the file work runs off the main
// thread and the relaunch back on it.
TEST(AppMover, TheMoveRunsItsFileWorkOffTheMainThread) {
    {
        // The fake stays empty on purpose. Had the move tried any of its operations, the call
        // would stand in the record, which is checked below to be empty.
        test::FakeInstallFileOperations fs;
        std::optional<AppInstallState> result;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<AppInstallState> move =
                AppMover::moveToApplications(kDest, kApps, true, fs.operations());
            result = co_await move;
        });
        // The result is read straight after spawn, with no event loop in between: when the app is
        // already in place the coroutine has to finish without waiting for another thread.
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, AppInstallState::inApplications());
        EXPECT_TRUE(fs.recordedCalls().isEmpty());
    }
    test::FakeInstallFileOperations fs;
    fs.addBundle(kBundle);
    AppMover::FileOperations ops = fs.operations();
    // Both flags start at the opposite of what is expected. If a wrapper were never called, its
    // flag would keep the wrong value and the test would fail.
    bool copiedOnMainThread = true;
    bool relaunchedOnMainThread = false;
    // The fake's function is copied out before the member is replaced, and the wrapper holds it by
    // value. Calling ops.copyItem from inside the wrapper would call the wrapper itself without
    // end.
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
    // The wait has to keep the main thread's event loop turning, because the relaunch is handed
    // back to that thread. A plain blocking wait would hold up the very step it waits for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, test::kEventWaitMs));
    EXPECT_EQ(*result, AppInstallState::moving());
    EXPECT_FALSE(copiedOnMainThread);
    EXPECT_TRUE(relaunchedOnMainThread);
    EXPECT_EQ(fs.terminates, 1);
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

// The two values are joined with a bar, so "1.2.0" and "42" give "1.2.0|42". When one of them is
// missing there is no string at all rather than half of one.
TEST(AppMover, TheBundleVersionJoinsVersionAndBuildNumber) {
    const QString complete = test::makeTempFolder(QStringLiteral("v"));
    {
        // The inner block closes the file before it is read back. Until then the text may still
        // sit in QFile's write buffer.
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
    // Only the start is compared, since the build number is not known here. The bar belongs to the
    // prefix so that the whole version has to match: 1.2 would not pass for 1.2.0. The macro has
    // to be a string literal for the joining to compile.
    EXPECT_TRUE(own->startsWith(QStringLiteral(TAVRINE_VERSION "|"))) << own->toStdString();
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

// A bundle the move verifies: the executable and the version file.
bool makeBundle(const QString& bundle) {
    // The executable is just the word "new", which the tests later read back to tell this copy
    // from one that holds "older".
    return test::writeFile(bundle + QStringLiteral("/tavrine"), "new") &&
           test::writeFile(bundle + QStringLiteral("/version.json"),
                           R"({"shortVersion":"2.0","buildNumber":"2"})");
}

// The move's failure message, or "moved" when the files are in place.
QByteArray moveOutcome(const QString& bundle, const QString& dest) {
    // moveFiles returns a state only on failure, so an empty optional stands for success. The
    // outcome is turned into bytes because a child process hands its report back that way.
    const std::optional<AppInstallState> failure =
        AppMover::moveFiles(bundle, dest, AppMover::live());
    return failure ? failure->message.toUtf8() : QByteArrayLiteral("moved");
}

// The child sets everything up and runs the move under the other account. The parent then looks at
// the files that were left behind, once for a dangling link and once for a link to a real copy.
TEST(AppMoverAsAUser, ALinkAtTheDestinationGivesWayAndWhatItPointsAtStays) {
    test::SharedTempFolder shared;
    const QString bundle = shared.path() + QStringLiteral("/Downloads/Tavrine.app");
    const QString apps = shared.path() + QStringLiteral("/Applications");
    const QString dest = apps + QStringLiteral("/Tavrine.app");
    const QString elsewhere = shared.path() + QStringLiteral("/Elsewhere/Tavrine.app");
    const QString data = shared.path() + QStringLiteral("/data");
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "a link whose target is gone" : "a link to an older copy");
        const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
            // The account changes before anything is created, so the folders belong to the user
            // who moves the app. The environment is set in the child alone, and the parent keeps
            // its own data folder.
            if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
            qputenv("XDG_DATA_HOME", QFile::encodeName(data));
            // The first round leaves an installed bundle here. QFile::link does not replace an
            // existing name, so the second round could not make its link without this.
            QDir(apps).removeRecursively();
            const QString target =
                dangling ? shared.path() + QStringLiteral("/gone/Tavrine.app") : elsewhere;
            // Exit code 2 means that the setup failed, 1 that the move did, and the report holds
            // the reason. The older copy is written only for the second round. In the first, the
            // target's folder must not exist at all.
            if (!makeBundle(bundle) || !QDir().mkpath(apps) ||
                (!dangling && !test::writeFile(elsewhere + QStringLiteral("/tavrine"), "older")) ||
                !QFile::link(target, dest)) {
                report = "could not set up";
                return 2;
            }
            report = moveOutcome(bundle, dest);
            return report == "moved" ? 0 : 1;
        });
        // The skip has to be recognised before the exit code is compared with 0, or a machine
        // where the account cannot be changed would count as a failure.
        if (outcome.exitCode == test::ChildOutcome::skipped) GTEST_SKIP() << outcome.report.data();
        ASSERT_EQ(outcome.exitCode, 0) << outcome.report.data();
        EXPECT_FALSE(QFileInfo(dest).isSymLink());
        EXPECT_EQ(test::readFile(dest + QStringLiteral("/tavrine")), "new");
        const QString inTrash = data + QStringLiteral("/Trash/files/Tavrine.app");
        // isSymLink looks at the link itself and so also works when the target is gone. exists()
        // would follow the link and answer false for the dangling one.
        EXPECT_TRUE(QFileInfo(inTrash).isSymLink()) << "the link itself went to the Trash";
        // The Trash keeps an item under files and its record under info. Both are cleared, because
        // a name still taken would make the next round's link arrive under a different one.
        QFile::remove(inTrash);
        QFile::remove(data + QStringLiteral("/Trash/info/Tavrine.app.trashinfo"));
        if (!dangling) {
            EXPECT_EQ(test::readFile(elsewhere + QStringLiteral("/tavrine")), "older");
        }
        // Had the copy been written through the dangling link, the missing folder would have come
        // into being.
        EXPECT_FALSE(QFileInfo::exists(shared.path() + QStringLiteral("/gone")));
    }
}

// The move runs twice on a small file system of its own: first over a real older copy, which must
// survive, then over a dangling link, which may go. The child mounts that file system, so what
// stands on it is checked in the child as well, and only the messages come back.
TEST(AppMoverAsAUser, WhenTheTrashCannotReachTheOlderCopyItStaysAndTheMessageSaysWhy) {
    test::SharedTempFolder shared;
    const QString bundle = shared.path() + QStringLiteral("/Downloads/Tavrine.app");
    const QString volume = shared.path() + QStringLiteral("/opt");
    const QString apps = volume + QStringLiteral("/Applications");
    const QString dest = apps + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(QDir().mkpath(volume));
    // Looked up before the child starts, since the user id is needed while the child still has its
    // first rights: for the name of the Trash folder and for the owner of the Applications folder.
    const test::Account account = test::childAccount();
    const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
        // The volume's top folder is root's and its Trash name is taken by a file: no Trash
        // there that the user may use, whoever runs the tests.
        if (!test::mountPrivateTmpfs(volume, "mode=0755,size=8m", &report))
            return int(test::ChildOutcome::skipped);
        // A volume's own Trash for a user is a folder named .Trash- and the user id. With a file
        // under that name, the folder can neither be used nor created.
        if (!test::writeFile(volume + QStringLiteral("/.Trash-") + QString::number(account.uid),
                             "x") ||
            !QDir().mkpath(apps) ||
            ::chown(QFile::encodeName(apps).constData(), account.uid, account.gid) != 0) {
            report = "could not set up the volume";
            return 2;
        }
        // Mounting and chown need root's rights, so the account changes only after them. The
        // user's data folder lies outside the volume, which puts the home Trash on another file
        // system than the older copy.
        if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
        qputenv("XDG_DATA_HOME", QFile::encodeName(shared.path() + QStringLiteral("/data")));
        if (!makeBundle(bundle) || !test::writeFile(dest + QStringLiteral("/tavrine"), "older")) {
            report = "could not set up the copies";
            return 2;
        }
        // An older copy: the move fails and says why; the copy stays as it was.
        report = moveOutcome(bundle, dest) + '\n';
        // The check comes right after the first move, because the next step removes this copy to
        // make room for the link.
        if (test::readFile(dest + QStringLiteral("/tavrine")) != "older") return 1;
        // A dangling link instead: nothing of its own to keep, so it is removed.
        const bool linked = !InstallLocation::removeTree(dest) &&
                            QFile::link(shared.path() + QStringLiteral("/gone"), dest);
        // The report now has two lines, the refusal and the outcome for the link. The parent
        // splits it at the line break and expects exactly two parts.
        report += linked ? moveOutcome(bundle, dest) : QByteArrayLiteral("could not make the link");
        return test::readFile(dest + QStringLiteral("/tavrine")) == "new" ? 0 : 1;
    });
    if (outcome.exitCode == test::ChildOutcome::skipped) GTEST_SKIP() << outcome.report.data();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.report.data();
    const QList<QByteArray> lines = outcome.report.split('\n');
    ASSERT_EQ(lines.size(), 2) << outcome.report.data();
    EXPECT_EQ(
        QString::fromUtf8(lines[0]),
        QStringLiteral("Failed to move to Applications: The Trash cannot reach \"Tavrine.app\": it "
                       "is on another file system. Move or delete it yourself, then try again."));
    EXPECT_EQ(lines[1], "moved");
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

// A link at the destination that the Trash cannot take (here: the Trash folder cannot be made)
// is set aside, not lost: when the copy then fails the link is back as it was, pointing where it
// pointed; when the install succeeds nothing of it is left beside the new copy, and what it
// pointed at stays untouched.
TEST(AppMoverLinks, ALinkTheTrashCannotTakeComesBackWhenTheInstallFails) {
    const QString root = test::makeTempFolder(QStringLiteral("links"));
    const QString data = root + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkpath(data));
    {
        // A plain file holds the name Trash, so no folder can be created there.
        QFile blocker(data + QStringLiteral("/Trash"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // This test changes the environment of the test program itself, not of a child, so the old
    // value is kept and put back at the end for the tests that follow.
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    const QString apps = root + QStringLiteral("/Applications");
    const QString dest = apps + QStringLiteral("/Tavrine.app");
    const QString older = root + QStringLiteral("/Elsewhere/Tavrine.app");
    const QString bundle = root + QStringLiteral("/Downloads/Tavrine.app");
    ASSERT_TRUE(QDir().mkpath(apps));
    ASSERT_TRUE(QDir().mkpath(older));
    const auto entries = [&] {
        // Hidden is needed to see a leftover whose name starts with a dot, and System to list a
        // link whose target is gone. Without them the checks for a single entry could miss what
        // they look for.
        return QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot);
    };
    struct Case {
        const char* what;
        QString target;
        // When false there is no bundle to copy from, which is what makes the copy fail after the
        // link has been set aside.
        bool bundleThere;
    };
    const Case cases[] = {
        {"a link to an older copy, the copy fails", older, false},
        {"a link whose target is gone, the copy fails", root + QStringLiteral("/gone"), false},
        {"a link to an older copy, the copy succeeds", older, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(apps).removeRecursively();
        // Removes the whole Downloads folder, so a bundle from an earlier round cannot let a copy
        // succeed that has to fail.
        QDir(QFileInfo(bundle).absolutePath()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(apps));
        ASSERT_TRUE(QFile::link(c.target, dest));
        if (c.bundleThere) {
            ASSERT_TRUE(QDir().mkpath(bundle));
            // Empty files are enough, since the verification asks whether the two are there and
            // not what they hold.
            for (const char* item : {"/tavrine", "/version.json"}) {
                QFile f(bundle + QLatin1String(item));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            }
        }
        const std::optional<AppInstallState> failure =
            AppMover::moveFiles(bundle, dest, AppMover::live());
        if (c.bundleThere) {
            // The message is read only when the expectation fails, and then there is a failure to
            // read from.
            EXPECT_FALSE(failure.has_value()) << failure->message.toStdString();
            EXPECT_FALSE(QFileInfo(dest).isSymLink());
            EXPECT_TRUE(QFileInfo::exists(dest + QStringLiteral("/tavrine")));
            EXPECT_EQ(entries(), QStringList{QStringLiteral("Tavrine.app")});
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(
                failure->message.startsWith(QStringLiteral("Failed to move to Applications: ")))
                << failure->message.toStdString();
            // The rollback itself worked, so the message names the copy error only.
            EXPECT_FALSE(failure->message.contains(QStringLiteral("rollback")))
                << failure->message.toStdString();
            ASSERT_TRUE(QFileInfo(dest).isSymLink()) << "the link is gone";
            // symLinkTarget gives an absolute path, so the expected target is made absolute as
            // well before the two are compared.
            EXPECT_EQ(QFileInfo(dest).symLinkTarget(), QFileInfo(c.target).absoluteFilePath());
            EXPECT_EQ(entries(), QStringList{QStringLiteral("Tavrine.app")});
        }
        EXPECT_TRUE(QFileInfo(older).isDir()) << "what the link pointed at stays";
    }
    qputenv("XDG_DATA_HOME", savedDataHome);
}

// "Move to Applications" over the real file operations: the installed copy is in the application
// menu and handles tavrine: links before it starts, as xdg-mime, which xdg-open asks, tells.
TEST(AppMoverRegistration, TheMovedCopyIsInTheMenuAndHandlesTavrineLinks) {
    // Has to come first: the paths below are built from the environment variables as they stand
    // after this call.
    const QString home = test::isolateUserFolders();
    const QString entry =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/tavrine.desktop");
    const QString list = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list");
    // Both files are removed beforehand, so an entry found after the move can only come from this
    // move.
    QFile::remove(entry);
    QFile::remove(list);
    const QString root = test::makeTempFolder(QStringLiteral("move"));
    const QString bundle = root + QStringLiteral("/Downloads/Tavrine.app");
    const QString dest = root + QStringLiteral("/Applications/Tavrine.app");
    ASSERT_TRUE(test::writeRecordingScript(bundle + QStringLiteral("/tavrine"),
                                           root + QStringLiteral("/opened")));
    ASSERT_TRUE(test::writeFile(bundle + QStringLiteral("/version.json"),
                                R"({"shortVersion":"2.0","buildNumber":"2"})"));
    AppMover::FileOperations ops = AppMover::live();
    QStringList started;
    // Only the relaunch and the quitting are replaced; the copying and the menu entry stay real.
    // Returning no failure lets performMove go on to terminate, which would otherwise end the test
    // program.
    ops.relaunch = [&started](const QString& copy) -> AppMover::Failure {
        started << copy;
        return std::nullopt;
    };
    ops.terminate = [] {};
    EXPECT_EQ(AppMover::performMove(bundle, dest, ops), AppInstallState::moving());
    EXPECT_EQ(started, QStringList{dest});

    const QByteArray text = test::readFile(entry);
    // The line breaks on both sides make this a whole line, so a key that merely ends in Exec does
    // not match. %u is the place where the desktop puts the link being opened.
    EXPECT_TRUE(text.contains(QByteArray("\nExec=" + QFile::encodeName(dest) + "/tavrine %u\n")))
        << text.data();
    const QProcessEnvironment env = test::privateDesktop(home, root + QStringLiteral("/browser"));
    const test::ToolRun query = test::runTool(QStringLiteral("xdg-mime"),
                                              {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/tavrine")},
                                              env);
    // xdg-mime prints the name of the desktop file followed by a line break, which is why the
    // expected text ends in one.
    EXPECT_EQ(query.out, QStringLiteral("tavrine.desktop\n")) << query.err.toStdString();
    // The entry names a copy in a temporary folder. It is taken away so that later tests do not
    // find a handler for these links already set.
    QFile::remove(entry);
    QFile::remove(list);
}

}  // namespace
}  // namespace tavrine
