// Local diagnostics of the installed copy, end to end: a copy that aborts leaves one payload file
// after its next start, and files older than 30 days go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <csignal>
#include <utility>

#include "TavrineProcess.h"

namespace tavrine {
namespace {

void setModifiedDaysAgo(const QString& path, int days) {
    const qint64 when = QDateTime::currentSecsSinceEpoch() - qint64(days) * 86400;
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// A payload file from an earlier run, last written `days` ago.
void writePayload(const QString& path, int days) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{}");
    f.close();
    setModifiedDaysAgo(path, days);
}

// Two payloads from earlier runs in folder: one 31 days old, one 29.
std::pair<QString, QString> writeAgedPayloads(const QString& folder) {
    const QString old = folder + QStringLiteral("/diagnostic-2020-01-01T00-00-00Z-0000AAAA.json");
    const QString recent =
        folder + QStringLiteral("/diagnostic-2020-01-02T00-00-00Z-0000BBBB.json");
    writePayload(old, 31);
    writePayload(recent, 29);
    return {old, recent};
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DiagnosticsX11, AnAbortedCopyLeavesOnePayloadAfterItsNextStart) {
    ASSERT_TRUE(QFile::exists(tavrineExecutable())) << tavrineExecutable().toStdString();
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(app.writeDefaults(QJsonObject{{QStringLiteral("anonymousDiagnosticsEnabled"), true},
                                              {QStringLiteral("hasCompletedOnboarding"), true}}));
    const QString data = app.root + QStringLiteral("/home/.local/share/Tavrine");
    const QString folder = data + QStringLiteral("/diagnostics");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto [old, recent] = writeAgedPayloads(folder);

    // The first run records into its own file and aborts.
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    const QString records = data + QStringLiteral("/crash-records");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QDir(records).entryList(QDir::Files).isEmpty(); },
                                test::kEventWaitMs));
    EXPECT_FALSE(QFile::exists(old)) << "pruned at start: 31 days old";
    EXPECT_TRUE(QFile::exists(recent));
    ::kill(app.pid(), SIGABRT);
    ASSERT_TRUE(app.process.waitForFinished(test::kEventWaitMs));
    EXPECT_EQ(app.process.exitStatus(), QProcess::CrashExit);

    // The next run turns the record into one owner-only payload file.
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Wrote diagnostic payload to diagnostic-")))
        << app.log().toStdString();
    QStringList written = QDir(folder).entryList(QDir::Files, QDir::Name);
    written.removeAll(QFileInfo(recent).fileName());
    ASSERT_EQ(written.size(), 1) << written.join(QLatin1Char(' ')).toStdString();
    const QString payload = folder + QLatin1Char('/') + written.first();
    EXPECT_EQ(modeOf(payload), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    QFile f(payload);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonArray crashes = QJsonDocument::fromJson(f.readAll())
                                   .object()
                                   .value(QStringLiteral("crashDiagnostics"))
                                   .toArray();
    ASSERT_EQ(crashes.size(), 1);
    EXPECT_EQ(crashes[0].toObject().value(QStringLiteral("signalName")).toString(),
              QStringLiteral("SIGABRT"));
    // The stack names modules by their file names alone: no folder, so no home folder.
    const QJsonArray stack = crashes[0].toObject().value(QStringLiteral("callStack")).toArray();
    EXPECT_FALSE(stack.isEmpty());
    for (const QJsonValue& frame : stack)
        EXPECT_FALSE(frame.toString().contains(QLatin1Char('/'))) << frame.toString().toStdString();
    EXPECT_EQ(app.count(QStringLiteral("Wrote diagnostic payload to")), 1);
    app.stop();
}

// With diagnostics off nothing is recorded, but the files written while they were on still go
// after 30 days.
TEST(DiagnosticsX11, AStartWithDiagnosticsOffStillRemovesOldFiles) {
    ASSERT_TRUE(QFile::exists(tavrineExecutable())) << tavrineExecutable().toStdString();
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(
        app.writeDefaults(QJsonObject{{QStringLiteral("anonymousDiagnosticsEnabled"), false},
                                      {QStringLiteral("hasCompletedOnboarding"), true}}));
    const QString folder = app.root + QStringLiteral("/home/.local/share/Tavrine/diagnostics");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto [old, recent] = writeAgedPayloads(folder);

    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(old); }, test::kEventWaitMs))
        << "a file 31 days old stays";
    EXPECT_TRUE(QFile::exists(recent));
    app.stop();
}

}  // namespace
}  // namespace tavrine
