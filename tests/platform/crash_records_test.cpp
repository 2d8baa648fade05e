/*
 * Turns the text records that runs leave behind into JSON payloads, and checks which records are
 * collected, removed or spared. The first tests feed record text or hand-made folders to the
 * static functions of CrashRecordSource. The later ones use live sources, which open a record at a
 * subscription, write hangs into it from a watchdog and close it when unsubscribed. Collecting and
 * discarding run off the calling thread, so their outcome is polled with a time limit. A record in
 * use must survive both, which is decided by its name or by the count of records made before the
 * task was asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTest>
#include <atomic>
#include <thread>

#include "TestEnvironment.h"
#include "platform/diagnostics/CrashRecordSource.h"

namespace tavrine {
namespace {

// The first line marks the text as a record, and the fields after it end up in the payload. The
// start time is in seconds since the Unix epoch; the payload gives it as UTC text.
const QByteArray header = "tavrine-record 1\nversion=0.1.0\npid=4242\nstarted=1797188693\n";

// An empty payload parses to an empty object, so a missing array reads as size 0 in the callers.
QJsonObject payloadOf(const QByteArray& record) {
    return QJsonDocument::fromJson(CrashRecordSource::payloadFromRecord(record)).object();
}

TEST(CrashRecords, RecordsBecomePayloads) {
    // The counts are those of the events begun, not of the events completed: a stack that breaks
    // off mid-line still makes one crash, and a hang without an end line still makes one hang.
    // Without the header line even a well-formed crash line counts for nothing.
    const struct {
        const char* what;
        QByteArray record;
        int crashes;
        int hangs;
    } cases[] = {
        {"a clean run", header, 0, 0},
        {"not a record", "hello\ncrash signal=6 time=1\n", 0, 0},
        {"a crash with its stack",
         header + "crash signal=6 time=1797188700\nbacktrace_begin\n/x(main+0x1)[0x1]\n"
                  "/x(f+0x2)[0x2]\nbacktrace_end\n",
         1, 0},
        {"a crash whose stack was cut off",
         header + "crash signal=11 time=1797188700\nbacktrace_begin\n/x(main+0x1)", 1, 0},
        {"a hang that ended and one that did not",
         header + "hang begin=1797188694\nhang end duration_ms=2300\nhang begin=1797188800\n", 0,
         2},
        {"a hang, then a crash",
         header + "hang begin=1797188694\ncrash signal=6 time=1797188700\nbacktrace_begin\n"
                  "backtrace_end\n",
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject p = payloadOf(c.record);
        // A run without events gives no payload at all, rather than one with empty arrays, so
        // there are no fields left to compare.
        if (!c.crashes && !c.hangs) {
            EXPECT_TRUE(CrashRecordSource::payloadFromRecord(c.record).isEmpty());
            continue;
        }
        EXPECT_EQ(p.value(QStringLiteral("appVersion")).toString(), QStringLiteral("0.1.0"));
        EXPECT_EQ(p.value(QStringLiteral("processID")).toInt(), 4242);
        EXPECT_EQ(p.value(QStringLiteral("processStartTime")).toString(),
                  QStringLiteral("2026-12-13T19:04:53Z"));
        EXPECT_EQ(p.value(QStringLiteral("crashDiagnostics")).toArray().size(), c.crashes);
        EXPECT_EQ(p.value(QStringLiteral("hangDiagnostics")).toArray().size(), c.hangs);
    }
    // Taken by position, so the order of the table matters: index 2 is the crash with two frames
    // and signal 6, which is SIGABRT.
    const QJsonObject crash = payloadOf(cases[2].record)
                                  .value(QStringLiteral("crashDiagnostics"))
                                  .toArray()[0]
                                  .toObject();
    EXPECT_EQ(crash.value(QStringLiteral("signalName")).toString(), QStringLiteral("SIGABRT"));
    EXPECT_EQ(crash.value(QStringLiteral("callStack")).toArray().size(), 2);
    // Index 4 holds the two hangs. The first has an end line with 2300 ms; the second has none and
    // must say so, since the run stopped while it lasted.
    const QJsonArray hangs =
        payloadOf(cases[4].record).value(QStringLiteral("hangDiagnostics")).toArray();
    EXPECT_EQ(hangs[0].toObject().value(QStringLiteral("durationMs")).toInt(), 2300);
    EXPECT_TRUE(hangs[0].toObject().value(QStringLiteral("ended")).toBool());
    EXPECT_FALSE(hangs[1].toObject().value(QStringLiteral("ended")).toBool());
}

TEST(CrashRecords, CollectingReadsAndRemovesEarlierRecordsOnly) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    // An ASSERT inside a lambda leaves only the lambda, so a failed open is reported but the test
    // goes on.
    auto write = [&](const QString& name, const QByteArray& data) {
        QFile f(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    // Of the five entries, this one alone is both an earlier run's record and has something to
    // report.
    write(QStringLiteral("run-1-1.record"), header + "crash signal=6 time=1\n");
    write(QStringLiteral("run-2-2.record"), header);                              // a clean run
    write(QStringLiteral("run-3-3.record"), header + "crash signal=6 time=1\n");  // ours
    // Its content would pass as a record; its name keeps it out.
    write(QStringLiteral("notes.txt"), header + "crash signal=6 time=1\n");
    const QString outside = test::makeTempFolder(QStringLiteral("outside"));
    QFile target(outside + QStringLiteral("/secret"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    // A full crash record, so that following the link would show up as a second payload.
    target.write(header + "crash signal=6 time=1\n");
    target.close();
    ASSERT_TRUE(QFile::link(target.fileName(), folder + QStringLiteral("/run-4-4.record")));

    // The running process passes the name of its own record, which must be neither read nor
    // removed.
    const QList<QByteArray> payloads =
        CrashRecordSource::collectRecords(folder, QByteArrayLiteral("run-3-3.record"));
    // The clean run adds no payload, yet its file is gone in the next check: removal does not
    // depend on having something to report.
    EXPECT_EQ(payloads.size(), 1);
    // The System filter also lists pipes and dangling links, which Files alone would leave out.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("notes.txt"), QStringLiteral("run-3-3.record")}));
    EXPECT_TRUE(QFile::exists(target.fileName())) << "a link is removed, not followed";
}

TEST(CrashRecords, APayloadNamesNoFolderAndSoNotTheHomeFolder) {
    const QByteArray home = QFile::encodeName(QDir::homePath());
    // What is kept begins after the last folder of the path. The frame under a folder called My
    // (old) apps shows that cutting at the first parenthesis would be wrong, and a bare address or
    // a line without a symbol still has to come through.
    const struct {
        QByteArray frame;
        QByteArray kept;
    } frames[] = {
        {"/home/ada/Applications/Tavrine.app/tavrine-app(+0x1c2f3) [0x55d0c2a1c2f3]",
         "tavrine-app(+0x1c2f3) [0x55d0c2a1c2f3]"},
        {home + "/.local/lib/libQt6Core.so.6(_ZN7QObject5eventEP6QEvent+0x2a) [0x7f3a1b2c]",
         "libQt6Core.so.6(_ZN7QObject5eventEP6QEvent+0x2a) [0x7f3a1b2c]"},
        {"/lib/x86_64-linux-gnu/libc.so.6(gsignal+0xcb)[0x7f00]",
         "libc.so.6(gsignal+0xcb)[0x7f00]"},
        {"/home/ada/My (old) apps/Tavrine.app/tavrine-app(main+0x1) [0x1]",
         "tavrine-app(main+0x1) [0x1]"},
        {"[0x7f3a1b2c]", "[0x7f3a1b2c]"},
        {"/home/ada/odd line without a symbol", "odd line without a symbol"},
    };
    QByteArray record = header + "crash signal=11 time=1797188700\nbacktrace_begin\n";
    QJsonArray expected;
    for (const auto& f : frames) {
        // Each frame is checked alone and also added to one record, so that the full path through
        // payloadFromRecord is covered by the same table.
        EXPECT_EQ(CrashRecordSource::anonymizedFrame(f.frame), f.kept) << f.frame.constData();
        record += f.frame + '\n';
        expected.append(QString::fromUtf8(f.kept));
    }
    record += "backtrace_end\n";
    const QByteArray payload = CrashRecordSource::payloadFromRecord(record);
    // Searched for in the raw bytes of the payload, so that a path in some other field would be
    // found too, not just one in the call stack.
    EXPECT_FALSE(payload.contains("/home/ada")) << payload.constData();
    EXPECT_FALSE(payload.contains("ada/")) << payload.constData();
    EXPECT_FALSE(payload.contains(home)) << payload.constData();
    const QJsonObject crash = QJsonDocument::fromJson(payload)
                                  .object()
                                  .value(QStringLiteral("crashDiagnostics"))
                                  .toArray()[0]
                                  .toObject();
    // Equal arrays mean the same frames in the same order, with none dropped.
    EXPECT_EQ(crash.value(QStringLiteral("callStack")).toArray(), expected);
}

TEST(CrashRecords, ARecordThatIsAPipeNeitherHoldsTheStartUpNorIsRead) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    const QString pipe = folder + QStringLiteral("/run-5-5.record");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // An ordinary record beside the pipe shows that the collection goes on past it.
    QFile real(folder + QStringLiteral("/run-6-6.record"));
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.write(header + "crash signal=6 time=1\n");
    real.close();

    std::atomic<bool> done{false};
    QList<QByteArray> payloads;
    // Runs on a thread of its own so that a blocked open cannot hang the test. The payloads are
    // read after the join; before that only the atomic flag is looked at.
    std::thread collecting([&] {
        payloads = CrashRecordSource::collectRecords(folder, QByteArray());
        done = true;
    });
    // A generous limit, for a loaded machine: the collection needs no writer at all.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, test::kEventWaitMs);
    if (!finished) {
        // Let the blocked open go, so the test ends with its failure.
        const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK this open fails at once when no reader is waiting, so there may be no
        // descriptor to close.
        if (writer >= 0) ::close(writer);
    }
    collecting.join();
    EXPECT_TRUE(finished) << "the collection waited for a writer of the pipe";
    // The one payload comes from the ordinary record; the pipe adds nothing but is removed all the
    // same.
    EXPECT_EQ(payloads.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(pipe));
}

TEST(CrashRecords, DiscardingRemovesEveryRecordAndNothingElse) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    auto write = [&](const QString& name) {
        QFile f(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(header + "crash signal=6 time=1\n");
    };
    write(QStringLiteral("run-1-1.record"));
    write(QStringLiteral("run-2-2.record"));
    write(QStringLiteral("notes.txt"));
    // A pipe carrying a record's name counts as a record for removal, just like the regular files
    // and the link below.
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(folder + QStringLiteral("/run-3-3.record")).constData(), 0600),
        0);
    const QString outside = test::makeTempFolder(QStringLiteral("outside"));
    QFile target(outside + QStringLiteral("/kept"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    ASSERT_TRUE(QFile::link(target.fileName(), folder + QStringLiteral("/run-4-4.record")));

    // The second argument names the one record to spare, as a running process does with its own.
    CrashRecordSource::removeRecords(folder, QByteArrayLiteral("run-2-2.record"));
    // AllEntries with System shows whatever is left, including pipes and links, so nothing can
    // remain unnoticed.
    const auto entries = [&] {
        return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
    };
    EXPECT_EQ(entries(),
              (QStringList{QStringLiteral("notes.txt"), QStringLiteral("run-2-2.record")}));
    EXPECT_TRUE(QFile::exists(target.fileName())) << "a link is removed, not followed";

    // The source does the same off the calling thread when the user does not allow diagnostics.
    CrashRecordSource::Configuration c;
    c.recordsDirectory = folder;
    c.installSignalHandlers = false;
    c.watchMainThread = false;
    // Never subscribed, so it has no record of its own to spare: the record kept a moment ago goes
    // now too, and the notes stay.
    CrashRecordSource source(c);
    source.discardRecords();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return entries() == QStringList{QStringLiteral("notes.txt")}; }, test::kEventWaitMs))
        << entries().join(QLatin1Char(' ')).toStdString();
}

// Unsubscribed while running: the watchdog stops and this run's record is closed, so that
// discarding removes it with the others; a new subscription records again, in a new record.
TEST(CrashRecords, UnsubscribingStopsRecordingAndANewSubscriptionStartsAgain) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    CrashRecordSource::Configuration c;
    c.recordsDirectory = folder;
    // The watchdog is left at its default, which isWatching below expects to be on.
    c.installSignalHandlers = false;
    CrashRecordSource source(c);
    source.subscribe([](QList<QByteArray>) {});
    // Read now, because unsubscribing clears the name.
    const QByteArray first = source.recordName();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(source.isWatching());
    const auto records = [&] {
        return QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    };

    source.unsubscribe();
    EXPECT_FALSE(source.isWatching());
    EXPECT_TRUE(source.recordName().isEmpty());
    source.discardRecords();
    // Waited for before the next subscription, so that this removal has finished when the new
    // record appears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return records().isEmpty(); }, test::kEventWaitMs))
        << records().join(QLatin1Char(' ')).toStdString();

    source.subscribe([](QList<QByteArray>) {});
    EXPECT_TRUE(source.isWatching());
    ASSERT_FALSE(source.recordName().isEmpty());
    // Both records come from one process, so the process id alone could not tell their names
    // apart.
    EXPECT_NE(source.recordName(), first);
    EXPECT_TRUE(records().contains(QString::fromLatin1(source.recordName())));
}

// Collecting at a subscription and removing when diagnostics go off run detached, and may run only
// after the user has turned diagnostics off and on again: neither takes the record of the later
// subscription, nor hands it over as an earlier run's.
TEST(CrashRecords, ACollectionOrRemovalThatRunsLateLeavesTheRecordOfALaterSubscription) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    CrashRecordSource::Configuration c;
    c.recordsDirectory = folder;
    c.installSignalHandlers = false;
    c.watchMainThread = false;
    CrashRecordSource source(c);
    const auto records = [&] {
        return QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    };
    // Both tasks held back until after the second subscription, as a loaded machine may.
    const quint64 atStart = CrashRecordSource::recordsMadeSoFar();
    source.subscribe([](QList<QByteArray>) {});
    const QByteArray first = source.recordName();
    source.unsubscribe();
    // Read after the first record was made and before the second, so a late removal may take the
    // first and must leave the second.
    const quint64 atDiscard = CrashRecordSource::recordsMadeSoFar();
    source.subscribe([](QList<QByteArray>) {});
    const QString second = QString::fromLatin1(source.recordName());
    ASSERT_FALSE(second.isEmpty());

    // The first record is spared by its name and the second by the count, since it was made later;
    // nothing is left to hand over.
    EXPECT_TRUE(CrashRecordSource::collectRecords(folder, first, atStart).isEmpty());
    EXPECT_TRUE(records().contains(second)) << "the first subscription's collection took it";
    // No name is given here, so the count alone protects the live record.
    CrashRecordSource::removeRecords(folder, QByteArray(), atDiscard);
    EXPECT_EQ(records(), QStringList{second})
        << "the discard took the live record or kept the closed one";
}

TEST(CrashRecords, AHangOfTheMainThreadIsRecordedAndCollectedAtTheNextStart) {
    const QString folder = test::makeTempFolder(QStringLiteral("records"));
    QByteArray recordName;
    {
        // The source lives in this inner block and ends with it, so the one made further down
        // meets the record as that of an earlier run.
        CrashRecordSource::Configuration c;
        c.recordsDirectory = folder;
        c.appVersion = QStringLiteral("0.1.0");
        // 300 ms is six heartbeats of 50 ms, so a single late beat is not yet a hang, while the
        // test stays short.
        c.hangThreshold = Milliseconds(300);
        c.heartbeatInterval = Milliseconds(50);
        c.installSignalHandlers = false;
        CrashRecordSource source(c);
        source.subscribe([](QList<QByteArray>) {});
        recordName = source.recordName();
        ASSERT_FALSE(recordName.isEmpty());
        const QString path = folder + QLatin1Char('/') + QString::fromLatin1(recordName);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Readable and writable by the owner alone, since a record tells what the user's program
        // was doing.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Opens the file anew on each call to see what the watchdog has written meanwhile; a file
        // that cannot be opened reads as empty.
        auto record = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The main thread stops answering (no events are processed) until the watchdog has
        // written down the hang; then it answers again and the hang's end is written.
        QTest::qWait(100);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kEventWaitMs);
        // A plain sleep is essential: QTest::qWait would process events, the heartbeat would go on
        // and no hang would be recorded.
        while (!record().contains("hang begin=") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(record().contains("hang begin="));
        // qWaitFor runs the event loop again, which is what lets the main thread answer and the
        // end of the hang be written.
        ASSERT_TRUE(QTest::qWaitFor([&] { return record().contains("hang end duration_ms="); },
                                    test::kEventWaitMs));
    }
    // The next run hands it over as a payload and removes it.
    QMutex mutex;
    // Guarded by the mutex, because the payloads are gathered off this thread. Both are declared
    // before the source, so they outlive it and its callback.
    QList<QByteArray> delivered;
    CrashRecordSource::Configuration c;
    c.recordsDirectory = folder;
    c.installSignalHandlers = false;
    c.watchMainThread = false;
    CrashRecordSource next(c);
    next.subscribe([&](QList<QByteArray> payloads) {
        QMutexLocker lock(&mutex);
        delivered += payloads;
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Held just for the look at the list and let go between polls, so the callback can get
            // in.
            QMutexLocker lock(&mutex);
            return !delivered.isEmpty();
        },
        test::kEventWaitMs));
    QMutexLocker lock(&mutex);
    // One long silence makes one hang, however often the watchdog looked during it.
    EXPECT_EQ(QJsonDocument::fromJson(delivered[0])
                  .object()
                  .value(QStringLiteral("hangDiagnostics"))
                  .toArray()
                  .size(),
              1);
    // Delivery and removal go together, so the same hang is not handed over again at a later
    // start.
    EXPECT_FALSE(QFile::exists(folder + QLatin1Char('/') + QString::fromLatin1(recordName)));
}

}  // namespace
}  // namespace tavrine
