/*
 * Checks how DiagnosticsReporter names, writes and prunes its payload files, and how it follows
 * the user's setting. The fixture gives each reporter a fake clock, a fake payload source, a short
 * UUID list and a temporary data folder, so file names and ages can be predicted. A test starts a
 * reporter, waits for its started signal, delivers payloads through the fake source, then looks at
 * the folder, the captured log and the source's counters. Waiting comes first because the start's
 * work may run on a pool thread. The pruning tests call the static functions directly and need no
 * reporter.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <stdexcept>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "diagnostics/DiagnosticsReporter.h"
#include "fakes/FakeDiagnosticPayloadSource.h"

namespace tavrine {
namespace {

// Gives the permission bits without the file type, or 0 when lstat fails. The pruning test relies
// on that 0 to mean "nothing there". Because lstat looks at a link itself, a link counts as
// present whatever has become of its target.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the modification time of path itself (a link is not followed).
void setModified(const QString& path, const QDateTime& time) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time.toSecsSinceEpoch();
    // The milliseconds left over after whole seconds become nanoseconds: 678 ms gives 678,000,000.
    // The field must stay below one second, hence the remainder.
    times[0].tv_nsec = times[1].tv_nsec = (time.toMSecsSinceEpoch() % 1000) * 1'000'000;
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

// The file is closed when f goes out of scope, so a caller that wants an old modification time
// must set it after this returns. A failed assertion here ends this helper but not the calling
// test.
void writeFile(const QString& path, const QByteArray& data = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Waits until the reporter has said it started `times` times in all. The start's work may end
// before the caller gets to wait (a fast pool thread), and then the signal has come already.
bool startedTimes(QSignalSpy& started, int times) {
    // The count runs from the creation of the spy, so create the spy before calling start, and
    // pass 2, not 1, when waiting for a second start. Gives false if the time runs out.
    return QTest::qWaitFor([&] { return started.count() >= times; }, test::kEventWaitMs);
}

// Tells the pruning test what to create for an item before it sets the item's age.
enum ItemKind { file, folderWithFile, linkToFile, linkToFolder };

class DiagnosticsReporterTest : public ::testing::Test {
protected:
    DiagnosticsReporterTest() {
        dataFolder = test::makeTempFolder(QStringLiteral("diagnostics"));
        // Just the path is set here; the folder itself does not exist until a test or the reporter
        // makes it.
        folder = dataFolder + QStringLiteral("/diagnostics");
    }
    // The reporter gets pointers to fixture members and lambdas that capture the fixture, so it
    // must not outlive the test. Holding it in a local of the test body ensures that.
    std::unique_ptr<DiagnosticsReporter> makeReporter() {
        DiagnosticsReporter::Dependencies d;
        d.source = &source;
        d.clock = &time;
        d.applicationSupportDirectory = [this] { return std::optional<QString>(dataFolder); };
        // UUIDs are handed out in list order, and the counter is shared by all reporters of one
        // test. A third request gets the fallback, so a test that checks names must not use more
        // than two.
        d.makeUUID = [this] { return uuids.value(nextUUID++, QStringLiteral("ffffffff-0000")); };
        return std::make_unique<DiagnosticsReporter>(std::move(d));
    }
    // Hidden entries are listed too, so stray files show up in the comparisons. The order is by
    // name, not by time of writing.
    QStringList files() const {
        return QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // This instant is 2026-12-13 19:04:53 UTC, the time found in the expected file names. Changing
    // it means changing those names.
    test::FakeTime time{QDateTime::fromSecsSinceEpoch(1'797'188'693, Qt::UTC)};
    test::FakeDiagnosticPayloadSource source;
    test::LogCapture logs;
    QString dataFolder;
    QString folder;
    QStringList uuids{QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                      QStringLiteral("0a1b2c3d-4e5f-6789-abcd-ef0123456789")};
    int nextUUID = 0;
};

// The name takes the first eight characters of the UUID in capitals: 0a1b2c3d-4e5f-... gives
// 0A1B2C3D. In the second case 03:04:05.678 at one hour ahead of UTC becomes 02-04-05.
TEST_F(DiagnosticsReporterTest, FileNames) {
    const struct {
        QDateTime time;
        QString uuid;
        QString name;
    } cases[] = {
        {QDateTime::fromSecsSinceEpoch(1'797'188'693, Qt::UTC), uuids[0],
         QStringLiteral("diagnostic-2026-12-13T19-04-53Z-E621E1F8.json")},
        // A local time with fractional seconds: UTC, whole seconds.
        {QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), QTimeZone(3600)), uuids[1],
         QStringLiteral("diagnostic-2026-01-02T02-04-05Z-0A1B2C3D.json")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiagnosticsReporter::payloadFileName(c.time, c.uuid), c.name);
}

// Started off: nothing is recorded or written, but what was written while the user allowed it
// still goes after 30 days, and a missing folder is not made.
TEST_F(DiagnosticsReporterTest, StartedOffItSaysSoDiscardsTheRecordsAndStillPrunes) {
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    writeFile(folder + QStringLiteral("/old.json"));
    setModified(folder + QStringLiteral("/old.json"), time.now().addDays(-400));
    writeFile(folder + QStringLiteral("/recent.json"));
    // 29 days is inside the 30-day limit, so this file must survive while the 400-day-old one
    // goes.
    setModified(folder + QStringLiteral("/recent.json"), time.now().addDays(-29));
    auto reporter = makeReporter();
    QSignalSpy started(reporter.get(), &DiagnosticsReporter::started);
    reporter->start(false);
    ASSERT_TRUE(startedTimes(started, 1));
    EXPECT_FALSE(reporter->isSubscribed());
    EXPECT_EQ(source.subscriptions, 0);
    // The whole list is compared, so any further message in this category fails the test.
    EXPECT_EQ(
        logs.messages(QStringLiteral("Diagnostics")),
        QStringList{QStringLiteral("Diagnostics recorder not started: disabled by preference")});
    // What was recorded while the user allowed it does not wait for a later opt-in.
    EXPECT_EQ(source.discards, 1);
    EXPECT_EQ(files(), QStringList{QStringLiteral("recent.json")});
    EXPECT_EQ(modeOf(folder), 0755u) << "only pruned, not prepared for writing";

    // No folder: none is made.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    auto second = makeReporter();
    QSignalSpy secondStarted(second.get(), &DiagnosticsReporter::started);
    second->start(false);
    // The missing folder proves something only after the start's work has ended, so the wait must
    // come before the check.
    ASSERT_TRUE(startedTimes(secondStarted, 1));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(DiagnosticsReporterTest, MissingCollaboratorsAreRefused) {
    const struct {
        const char* what;
        std::function<void(DiagnosticsReporter::Dependencies&)> drop;
    } cases[] = {
        {"source", [](DiagnosticsReporter::Dependencies& d) { d.source = nullptr; }},
        {"clock", [](DiagnosticsReporter::Dependencies& d) { d.clock = nullptr; }},
        {"data folder",
         [](DiagnosticsReporter::Dependencies& d) { d.applicationSupportDirectory = nullptr; }},
        {"UUIDs", [](DiagnosticsReporter::Dependencies& d) { d.makeUUID = nullptr; }},
    };
    for (const auto& c : cases) {
        // Each case begins with a complete set and drops one entry, so the exception can be blamed
        // on that entry alone.
        DiagnosticsReporter::Dependencies d;
        d.source = &source;
        d.clock = &time;
        d.applicationSupportDirectory = [this] { return std::optional<QString>(dataFolder); };
        d.makeUUID = [] { return QStringLiteral("e621e1f8"); };
        c.drop(d);
        EXPECT_THROW(std::make_unique<DiagnosticsReporter>(std::move(d)), std::invalid_argument)
            << c.what;
    }
}

TEST_F(DiagnosticsReporterTest, StartedOnItPrunesOnceSubscribesOnceAndWritesOwnerOnlyFiles) {
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    writeFile(folder + QStringLiteral("/old.json"));
    setModified(folder + QStringLiteral("/old.json"), time.now().addDays(-31));
    auto reporter = makeReporter();
    QSignalSpy started(reporter.get(), &DiagnosticsReporter::started);
    reporter->start(true);
    // The repeated start must change nothing: one signal and one subscription are expected below.
    reporter->start(true);
    ASSERT_TRUE(startedTimes(started, 1));
    // Gives a second signal that is already queued the chance to arrive before the count is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(source.subscriptions, 1);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(modeOf(folder), 0700u) << "an existing folder is made owner-only";

    // Two payloads in the same second: the same time, different UUIDs.
    source.deliver({QByteArray("{\"a\":1}"), QByteArray("{\"b\":2}")});
    // Sorted by name, the second payload comes first, since 0A1B2C3D sorts before E621E1F8. That
    // is why names[1] is read below for the first payload's content.
    const QStringList names{QStringLiteral("diagnostic-2026-12-13T19-04-53Z-0A1B2C3D.json"),
                            QStringLiteral("diagnostic-2026-12-13T19-04-53Z-E621E1F8.json")};
    ASSERT_EQ(files(), names);
    for (const QString& name : names)
        EXPECT_EQ(modeOf(folder + QLatin1Char('/') + name), 0600u) << name.toStdString();
    QFile first(folder + QLatin1Char('/') + names[1]);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("{\"a\":1}"));
    EXPECT_TRUE(logs.messages(QStringLiteral("Diagnostics"))
                    .contains(QStringLiteral("Wrote diagnostic payload to ") + names[1]));
}

// Turned off while the application runs: the source stops recording and discards its records at
// once, and a payload still on its way is not written; the files written before stay. Turned on
// again: recording starts as at a launch. Before the launch's start the setting is left to it.
TEST_F(DiagnosticsReporterTest, TurningTheSettingOverTakesEffectAtOnce) {
    auto reporter = makeReporter();
    // Neither call may reach the source before start, so all three counters must still be zero.
    reporter->setEnabled(true);
    reporter->setEnabled(false);
    EXPECT_EQ(source.subscriptions, 0);
    EXPECT_EQ(source.unsubscriptions, 0);
    EXPECT_EQ(source.discards, 0);

    QSignalSpy started(reporter.get(), &DiagnosticsReporter::started);
    reporter->start(true);
    ASSERT_TRUE(startedTimes(started, 1));
    source.deliver({QByteArray("{\"a\":1}")});
    const QStringList before = files();
    ASSERT_EQ(before.size(), 1);
    // A copy of the receiver stands for a payload already in transit: it can still be called after
    // the reporter has unsubscribed.
    const DiagnosticPayloadSource::Receiver onItsWay = source.receiver;

    reporter->setEnabled(false);
    EXPECT_FALSE(reporter->isSubscribed());
    EXPECT_EQ(source.unsubscriptions, 1);
    EXPECT_EQ(source.discards, 1);
    EXPECT_TRUE(
        logs.messages(QStringLiteral("Diagnostics"))
            .contains(QStringLiteral("Diagnostics recorder stopped: disabled by preference")));
    onItsWay({QByteArray("{\"b\":2}")});
    EXPECT_EQ(files(), before);

    reporter->setEnabled(true);
    ASSERT_TRUE(startedTimes(started, 2));
    EXPECT_TRUE(reporter->isSubscribed());
    EXPECT_EQ(source.subscriptions, 2);
    source.deliver({QByteArray("{\"c\":3}")});
    EXPECT_EQ(files().size(), 2);
    // The first subscription's receiver stays off.
    onItsWay({QByteArray("{\"d\":4}")});
    // The setting is on again here, so checking the setting alone would let this payload through.
    // A receiver has to be tied to its own subscription.
    EXPECT_EQ(files().size(), 2);
}

// Turned off at once after the start (while it may still prepare the folder): once the start's
// work has ended the source is not subscribed, whether or not it had subscribed before.
TEST_F(DiagnosticsReporterTest, TurnedOffRightAfterTheStartNothingStaysSubscribed) {
    auto reporter = makeReporter();
    reporter->start(true);
    reporter->setEnabled(false);
    // First the pool work ends, then the event loop runs for a moment so that whatever the work
    // queued for this thread is handled. Without both, the checks could pass too early.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(100);
    // The receiver is checked rather than the subscription count, because subscribing and then
    // unsubscribing is also a correct outcome.
    EXPECT_FALSE(source.receiver) << "subscribed after being turned off";
    EXPECT_FALSE(reporter->isSubscribed());
    EXPECT_EQ(source.discards, 1);
}

TEST_F(DiagnosticsReporterTest, AFailedWriteIsLoggedAndTheNextOneStillHappens) {
    ASSERT_TRUE(QDir().mkpath(folder));
    auto reporter = makeReporter();
    // The first name is taken by a folder, so the rename onto it fails.
    ASSERT_TRUE(
        QDir().mkpath(folder + QStringLiteral("/diagnostic-2026-12-13T19-04-53Z-E621E1F8.json/x")));
    // Payload "1" draws the first UUID and meets the blocked name; "2" draws the second and must
    // still be written. The reporter was never started, so the test made the folder itself.
    reporter->writePayloads(folder, {QByteArray("1"), QByteArray("2")});
    EXPECT_TRUE(
        QFile::exists(folder + QStringLiteral("/diagnostic-2026-12-13T19-04-53Z-0A1B2C3D.json")));
    const QStringList lines = logs.messages(QStringLiteral("Diagnostics"));
    EXPECT_EQ(lines.filter(QStringLiteral("Failed to write diagnostic payload: ")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("Wrote diagnostic payload to ")).size(), 1);
}

TEST_F(DiagnosticsReporterTest, PruningKeepsTheCutoffAndRemovesOlderItemsWithoutFollowingLinks) {
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDateTime now = time.now();
    // Exactly 30 days, or 2,592,000 seconds, before now. An item of this age stays and one a
    // second older goes, which pins the comparison at the boundary.
    const QDateTime cutoff = now.addSecs(-30 * 86400);
    const QString outside = test::makeTempFolder(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/precious"));
    setModified(outside + QStringLiteral("/precious"), now.addDays(-100));

    const struct {
        QString name;
        ItemKind kind;
        QDateTime modified;
        bool stays;
    } items[] = {
        {QStringLiteral("diagnostic-at-cutoff.json"), file, cutoff, true},
        {QStringLiteral("diagnostic-a-second-older.json"), file, cutoff.addSecs(-1), false},
        {QStringLiteral("diagnostic-recent.json"), file, now.addDays(-1), true},
        {QStringLiteral("notes.txt"), file, now.addDays(-31), false},
        {QStringLiteral(".hidden"), file, now.addDays(-31), false},
        {QStringLiteral("subfolder"), folderWithFile, now.addDays(-31), false},
        {QStringLiteral("young-subfolder"), folderWithFile, now, true},
        {QStringLiteral("old-link-to-file"), linkToFile, now.addDays(-31), false},
        {QStringLiteral("old-link-to-folder"), linkToFolder, now.addDays(-31), false},
        {QStringLiteral("young-link"), linkToFile, now, true},
    };
    for (const auto& item : items) {
        const QString path = folder + QLatin1Char('/') + item.name;
        switch (item.kind) {
            case file:
                writeFile(path);
                break;
            case folderWithFile:
                ASSERT_TRUE(QDir().mkpath(path));
                writeFile(path + QStringLiteral("/inner"));
                break;
            case linkToFile:
                ASSERT_TRUE(QFile::link(outside + QStringLiteral("/precious"), path));
                break;
            case linkToFolder:
                ASSERT_TRUE(QFile::link(outside, path));
                break;
        }
        // Must come after the item is complete: creating "inner" updates the time of the folder
        // holding it. For a link this sets the link's own time, not that of its target.
        setModified(path, item.modified);
    }
    DiagnosticsReporter::pruneOldPayloads(folder, now, 30);
    for (const auto& item : items) {
        const QString path = folder + QLatin1Char('/') + item.name;
        // QFile::exists would follow a link and report on its target, so modeOf is used to see
        // whether the entry itself is left.
        EXPECT_EQ(modeOf(path) != 0, item.stays) << item.name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(outside + QStringLiteral("/precious"))) << "links are not followed";
}

TEST_F(DiagnosticsReporterTest, AFolderThatIsALinkIsNeitherPrunedNorWritten) {
    const QString elsewhere = test::makeTempFolder(QStringLiteral("elsewhere"));
    writeFile(elsewhere + QStringLiteral("/old"));
    // At 60 days this file would be pruned from a real folder, so its survival shows that the link
    // was not entered.
    setModified(elsewhere + QStringLiteral("/old"), time.now().addDays(-60));
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    DiagnosticsReporter::pruneOldPayloads(folder, time.now(), 30);
    EXPECT_TRUE(QFile::exists(elsewhere + QStringLiteral("/old")));
    EXPECT_FALSE(DiagnosticsReporter::prepareFolder(folder));
}

}  // namespace
}  // namespace tavrine
