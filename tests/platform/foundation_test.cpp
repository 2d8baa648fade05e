/*
 * Checks stored defaults, atomic file writes, virtual time, coroutine tasks, logging and
 * notifications through their public calls. The file tests work in temporary folders and read
 * permission bits straight from the file system. The timing tests run on a FakeTime whose clock
 * the test moves itself, so a sleeping coroutine needs advance() or runPending() before its result
 * is read. The logging tests watch two separate exits: the records LogCapture collects, and the
 * lines that reach Qt's message handler.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoroTask>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;

namespace {

// The struct starts zeroed, so a path that cannot be read gives 0, which equals neither 0600 nor
// 0700 and fails the expectation. The mask drops the file type bits that st_mode also carries.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(UserDefaults, TypesSurviveTheFile) {
    const QString dir = test::makeTempFolder();
    const QString path = dir + "/sub/defaults.json";
    // The extra 250 ms make the date comparison below fail if the file kept whole seconds only.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC).addMSecs(250);
    {
        // The inner scope destroys the writer before the reader opens the same path. The folder
        // "sub" does not exist yet, so saving has to create it too.
        UserDefaults d(path);
        // The blob needs its explicit length 3: it starts with a NUL byte, where a plain C string
        // would end. Its 0xff byte is not valid UTF-8, so it cannot go into JSON as raw text.
        d.setValues({{"flag", true},
                     {"count", 42},
                     {"ratio", 0.5},
                     {"name", QStringLiteral("Quick Capture")},
                     {"when", when},
                     {"blob", QByteArray("\x00\x01\xff", 3)},
                     {"list", QVariantList{1, QStringLiteral("a")}},
                     {"map", QVariantMap{{"k", false}}}});
        ASSERT_TRUE(d.flush());
    }
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir + "/sub"), 0700u);

    // A second object on the same path has no memory of the first, so what it returns must have
    // come from the file.
    UserDefaults r(path);
    EXPECT_EQ(r.boolValue("flag"), true);
    EXPECT_EQ(r.integerValue("count"), 42);
    EXPECT_EQ(r.doubleValue("ratio"), 0.5);
    EXPECT_EQ(r.string("name"), QStringLiteral("Quick Capture"));
    EXPECT_EQ(r.date("when"), when);
    EXPECT_EQ(r.data("blob"), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(r.array("list")->size(), 2);
    EXPECT_EQ(r.dictionary("map")->value("k").toBool(), false);
    // A lookup of the wrong type finds nothing rather than converting.
    EXPECT_FALSE(r.boolValue("count").has_value());
    EXPECT_FALSE(r.string("flag").has_value());
    EXPECT_FALSE(r.date("count").has_value());
}

TEST(UserDefaults, DamagedFileIsKeptAsideNotOverwritten) {
    const QString path = test::makeTempFolder() + "/defaults.json";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    // Closing flushes the buffered bytes; otherwise the reader could meet an empty file instead of
    // a damaged one.
    f.close();
    UserDefaults d(path);
    EXPECT_TRUE(d.keys().isEmpty());
    EXPECT_TRUE(QFile::exists(path + ".damaged"));
}

TEST(AtomicFile, FailedRenameLeavesNoStrayTemporaryFile) {
    const QString dir = test::makeTempFolder();
    ASSERT_TRUE(writeFileAtomically(dir + "/f.bin", "old"));
    EXPECT_EQ(modeOf(dir + "/f.bin"), 0600u);
    // The target is a non-empty folder: the final rename fails after the data was written.
    QDir().mkpath(dir + "/target/inner");
    QString error;
    EXPECT_FALSE(writeFileAtomically(dir + "/target", "new", &error));
    EXPECT_FALSE(error.isEmpty());
    // QDir::Hidden matters here, since a leftover temporary file with a leading dot would
    // otherwise go uncounted. The folder "target" is no file and does not add to the count.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);  // only f.bin
    EXPECT_TRUE(QFileInfo(dir + "/target").isDir());
}

TEST(FakeTime, TimersFireInOrderAtTheirOwnTime) {
    test::FakeTime t;
    QStringList fired;
    const auto start = t.steadyNow();
    std::vector<double> at;
    // The later timer is scheduled first, so firing in order of insertion would give "b" before
    // "a".
    t.schedule(Milliseconds(300), [&] {
        fired << "b";
        at.push_back(secondsBetween(start, t.steadyNow()));
    });
    t.schedule(Milliseconds(100), [&] {
        fired << "a";
        at.push_back(secondsBetween(start, t.steadyNow()));
    });
    // Due at 200 ms, inside the first advance to 250 ms, so it would show up in the list if
    // cancel() had no effect.
    auto h = t.schedule(Milliseconds(200), [&] { fired << "cancelled"; });
    h.cancel();
    t.advance(Milliseconds(250));
    EXPECT_EQ(fired, QStringList{"a"});
    t.advance(Milliseconds(100));
    EXPECT_EQ(fired, (QStringList{"a", "b"}));
    // Inside a callback the clock must show the timer's own due time: 0.1 s and not the 0.25 s the
    // first advance ends at, then 0.3 s and not 0.35 s.
    EXPECT_DOUBLE_EQ(at[0], 0.1);
    EXPECT_DOUBLE_EQ(at[1], 0.3);
}

TEST(Scheduler, SleepResumesAfterTheDelayOrAtOnceWhenCancelled) {
    test::FakeTime t;
    std::optional<bool> first, second;
    CancelSource cancel;
    spawn([&](CancelToken) -> QCoro::Task<void> { first = co_await t.sleep(Milliseconds(45000)); });
    spawn([&](CancelToken) -> QCoro::Task<void> {
        // Only this sleep is given the cancel token, so cancelling must wake it and leave the
        // first one asleep.
        second = co_await t.sleep(Milliseconds(45000), cancel.token());
    });
    // One millisecond short of 45000; the last one is added after the cancellation.
    t.advance(Milliseconds(44999));
    EXPECT_FALSE(first.has_value());
    cancel.cancel();
    // No time passes here: the cancelled sleep resumes with false at 44999 ms, before its timer is
    // due.
    t.runPending();
    EXPECT_EQ(second, false);
    t.advance(Milliseconds(1));
    EXPECT_EQ(first, true);
    // The cancelled sleep must have taken its timer away as well, or one would still be waiting.
    EXPECT_EQ(t.pendingTimers(), 0);
}

TEST(Tasks, SpawnKeepsCapturesAliveAndCanCancel) {
    test::FakeTime t;
    // The only strong reference moves into the lambda's captures, so the weak pointer tells
    // whether that closure is still alive.
    auto shared = std::make_shared<int>(7);
    std::weak_ptr<int> weak = shared;
    int seen = 0;
    bool wokeNormally = true;
    TaskHandle handle = spawn([shared = std::move(shared), &t, &seen,
                               &wokeNormally](CancelToken token) -> QCoro::Task<void> {
        wokeNormally = co_await t.sleep(Milliseconds(1000), token);
        seen = *shared;
    });
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // temporary passed to spawn() is gone by now, so spawn() must hold the closure itself.
    EXPECT_FALSE(weak.expired());
    // Cancelling wakes the sleep with false but does not destroy the coroutine: it runs on to its
    // end and still reads 7 through the capture.
    handle.cancel();
    t.runPending();
    EXPECT_FALSE(wokeNormally);
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(handle.isFinished());
    // The closure must be released once the task ends, even though the handle is still in scope.
    EXPECT_TRUE(weak.expired());
}

TEST(Logger, RedactsPrivateArgumentsAndEscapesControlCharacters) {
    test::LogCapture logs;
    Logger log("com.tavrine.app", "Launch");
    // A string argument is private unless wrapped in pub(); the number and the bool are shown as
    // they are.
    log.info("open path={} ms={} ok={} id={}",
             {QStringLiteral("/home/u/a.png"), 12.5, true, pub(QStringLiteral("abc"))});
    log.error("url={}", {pub(QStringLiteral("tavrine://x\nforged line"))});
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "open path=<private> ms=12.500000 ok=true id=abc");
    EXPECT_EQ(records[0].fullMessage, "open path=/home/u/a.png ms=12.500000 ok=true id=abc");
    EXPECT_EQ(records[0].category, "Launch");
    // The expected text holds a backslash and an "n", two characters, so one message cannot look
    // like two lines of the log.
    EXPECT_EQ(records[1].message, "url=tavrine://x\\nforged line");
    // Ten letters with a limit of 4 give four letters and an ellipsis.
    EXPECT_EQ(Logger::escaped(QString(10, 'a'), 4), QStringLiteral("aaaa…"));
}

// What reaches Qt's message output, while a test runs.
struct PrintedLines {
    // Qt takes a plain function pointer as its handler, so the collected lines have to be static
    // and are cleared for each new object.
    static inline QStringList lines;
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // The two-argument arg() fills %2 and %3 in one pass, so a percent sign in the category or
        // text is not taken for a place marker.
        lines
            << QStringLiteral("%1 %2 %3").arg(int(type)).arg(QLatin1String(context.category), text);
    }
    // This initializer runs before the constructor body and keeps the earlier handler for the
    // destructor to put back.
    QtMessageHandler previous = qInstallMessageHandler(&PrintedLines::handler);
    PrintedLines() { lines.clear(); }
    ~PrintedLines() {
        qInstallMessageHandler(previous);
        // Filter rules belong to the whole process; clearing them keeps one test's rules out of
        // the next.
        QLoggingCategory::setFilterRules(QString());
    }
};

TEST(Logger, ByDefaultOnlyWarningsAndErrorsArePrintedAndTheRulesCanBringDebugBack) {
    PrintedLines printed;
    test::LogCapture logs;
    Logger log("com.tavrine.app", "Verbosity");
    Logger::applyDefaultFilterRules();
    log.debug("a debug line");
    log.info("an info line");
    log.error("an error line");
    qWarning("a warning line");
    EXPECT_EQ(
        printed.lines,
        QStringList(
            {QStringLiteral("%1 com.tavrine.app.Verbosity an error line").arg(int(QtCriticalMsg)),
             QStringLiteral("%1 default a warning line").arg(int(QtWarningMsg))}));
    // Three, not four: the debug, info and error lines go through Logger, while qWarning() goes to
    // Qt directly.
    EXPECT_EQ(logs.records().size(), 3u) << "the sinks still see every line";

    // QT_LOGGING_RULES ranks above these rules; its rules, written after them, act the same.
    printed.lines.clear();
    // setFilterRules() replaces the earlier set, so the defaults are repeated. Where several rules
    // match, the last one wins, which is why the debug rule is appended.
    QLoggingCategory::setFilterRules(QString::fromLatin1(Logger::defaultFilterRules()) +
                                     QStringLiteral("\ncom.tavrine.*.debug=true"));
    log.debug("a debug line");
    EXPECT_EQ(
        printed.lines,
        QStringList(
            QStringLiteral("%1 com.tavrine.app.Verbosity a debug line").arg(int(QtDebugMsg))));
}

TEST(Logger, EscapesTheControlsOfBidirectionalText) {
    struct Case {
        QString text;
        QString escaped;
    };
    // Each directional control becomes a backslash, "x" and four hex digits, zero-padded as in
    // U+061C. The zero-width joiner U+200D sits right before the escaped U+200E but must stay, so
    // the escaped range cannot simply be widened.
    const Case cases[] = {
        {QStringLiteral("tavrine://capture/\u202ewindow"),
         QStringLiteral("tavrine://capture/\\x202ewindow")},
        {QStringLiteral("a\u202ab\u202bc\u202cd\u202de"),
         QStringLiteral("a\\x202ab\\x202bc\\x202cd\\x202de")},
        {QStringLiteral("\u2066x\u2067y\u2068z\u2069"),
         QStringLiteral("\\x2066x\\x2067y\\x2068z\\x2069")},
        {QStringLiteral("\u200e\u200f\u061c"), QStringLiteral("\\x200e\\x200f\\x061c")},
        // Right-to-left letters themselves are text, not controls.
        {QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"),
         QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627")},
        {QStringLiteral("a\u200db"), QStringLiteral("a\u200db")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Logger::escaped(c.text), c.escaped) << c.escaped.toStdString();

    test::LogCapture logs;
    // pub() lifts the redaction only; the escaping still applies to a public argument on its way
    // into a record.
    Logger("com.tavrine.app", "URLSchemeHandler")
        .error("url={}", {pub(QStringLiteral("tavrine://capture/\u202ewindow"))});
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "url=tavrine://capture/\\x202ewindow");
}

TEST(NotificationCenter, DeliversToObserversOfTheNameUntilRemoved) {
    NotificationCenter center;
    QStringList got;
    const auto a = center.addObserver("captureCompleted", [&](const QVariantMap& info) {
        got << info.value("captureRequestID").toString();
    });
    // Nothing posts under this name, so "other" in the list would mean that names are not told
    // apart.
    center.addObserver("other", [&](const QVariantMap&) { got << "other"; });
    center.post("captureCompleted", {{"captureRequestID", "42"}});
    center.removeObserver(a);
    center.post("captureCompleted", {{"captureRequestID", "43"}});
    // No event loop runs before this check, so post() must have delivered "42" directly. The
    // second post comes after the removal and must add nothing.
    EXPECT_EQ(got, QStringList{"42"});
}
