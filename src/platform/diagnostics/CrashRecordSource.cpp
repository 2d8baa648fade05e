/*
 * Records fatal signals and stalls of the main thread in a text file for the current run, and
 * turns the files left by earlier runs into JSON payloads. subscribe opens the new record, starts
 * the configured signal handlers and heartbeat watch, then has old records collected on a pool
 * thread and passed to the receiver. The signal handler reaches the record through a global
 * descriptor, the watching thread through the object's own member. stopRecording therefore ends
 * that thread and withdraws the global descriptor before it closes the file.
 */
#include "platform/diagnostics/CrashRecordSource.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

namespace {

// What the signal handler reaches: the open record of this run, or -1.
std::atomic<int> g_recordFd{-1};
// Installing and removing handlers share this list, and signalName knows the same signals by name.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// Bounds how much of a record is read back, not how much a run writes.
constexpr qint64 maxRecordBytes = 256 * 1024;
constexpr int maxStackLines = 128;
constexpr int maxLineLength = 512;
alignas(16) char g_alternateStack[64 * 1024];

// The records this process has made, each with its place in the order they were made.
// Collecting and removing run detached and may run late, after a later subscription has made a
// new record: they leave alone the records made after they were asked for. A name is entered
// before its file exists.
struct OwnRecords {
    std::mutex mutex;
    QHash<QByteArray, quint64> made;
};
OwnRecords& ownRecords() {
    static OwnRecords records;
    return records;
}
void noteRecordMade(const QByteArray& name) {
    OwnRecords& own = ownRecords();
    const std::lock_guard lock(own.mutex);
    // Numbers start at 1 and entries are never taken out, so the size of the map is the number of
    // the newest record: with two entries present, the next record gets 3.
    own.made.insert(name, static_cast<quint64>(own.made.size()) + 1);
}
// Whether this process made the record after it had made `count` records.
bool madeLaterThan(const QByteArray& name, quint64 count) {
    OwnRecords& own = ownRecords();
    const std::lock_guard lock(own.mutex);
    const auto found = own.made.constFind(name);
    // A record left by an earlier process is not in the map, so it never counts as later.
    return found != own.made.constEnd() && *found > count;
}

// Appends the decimal digits of value to buffer at position; async-signal-safe.
size_t appendNumber(char* buffer, size_t position, long long value) {
    char digits[24];
    size_t n = 0;
    const bool negative = value < 0;
    // Subtracting from zero in unsigned arithmetic also covers the smallest long long, whose
    // negation does not fit the signed type.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    // Digits come out lowest first and are copied back in reverse: 42 is held as '2', '4' and
    // written as 42. The body runs at least once, so 0 still gives one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < sizeof digits);
    if (negative) buffer[position++] = '-';
    while (n) buffer[position++] = digits[--n];
    return position;
}

size_t appendText(char* buffer, size_t position, const char* text) {
    while (*text) buffer[position++] = *text++;
    return position;
}

void writeAllRaw(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // An interrupted write is repeated, and a partial one continues after the bytes already
        // taken. Any other failure ends the attempt without a report, as the signal handler has
        // nobody to tell.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

long long wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// Runs on the thread that received the signal, perhaps in the middle of an allocation, so the text
// is built on the stack and written without the heap or Qt. The signal stays blocked while its
// handler runs, so the raise at the end is delivered once the handler returns.
extern "C" void onFatalSignal(int signal, siginfo_t*, void*) {
    const int savedErrno = errno;
    // The exchange leaves -1 behind, so only the first fatal signal writes a crash block. A second
    // one, on another thread or during the backtrace, skips to the raise.
    const int fd = g_recordFd.exchange(-1);
    if (fd >= 0) {
        // The longest text is 13 + 11 + 6 + 20 + 17 = 67 characters, which fits; the append
        // functions check no bounds and add no terminator.
        char line[96];
        size_t n = appendText(line, 0, "crash signal=");
        n = appendNumber(line, n, signal);
        n = appendText(line, n, " time=");
        n = appendNumber(line, n, wallSeconds());
        n = appendText(line, n, "\nbacktrace_begin\n");
        writeAllRaw(fd, line, n);
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        writeAllRaw(fd, "backtrace_end\n", 14);
        ::fsync(fd);
    }
    errno = savedErrno;
    // The handler was installed with SA_RESETHAND: the signal now takes its default course.
    ::raise(signal);
}

void installHandlers() {
    // backtrace() loads its unwinder on first use; do that now, outside any signal handler.
    void* warmUp[4];
    (void)::backtrace(warmUp, 4);
    // A signal stack is set for the calling thread only. It lets the handler run there even when a
    // stack overflow has left no room on the normal stack.
    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &onFatalSignal;
    // SA_RESETHAND is what makes the handler's final raise end the process; without it the raise
    // would enter the handler again. SA_SIGINFO selects the three-argument form and is also what
    // removeHandlers checks for.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) ::sigaction(signal, &action, nullptr);
}

void removeHandlers() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) {
        struct sigaction current {};
        // Only a handler that is still this one is reset, so one installed later by other code
        // stays in place. The flag is tested first because sa_sigaction has meaning only with
        // SA_SIGINFO.
        if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == &onFatalSignal)
            ::sigaction(signal, &action, nullptr);
    }
}

// The monotonic clock keeps a change of the system time from looking like a hang or hiding one;
// wallSeconds serves only for the times written to the record.
qint64 steadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

QString isoTime(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

// A number outside the list is kept readable: a crash line without a usable signal field yields -1
// and so "signal -1".
QString signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return QStringLiteral("SIGSEGV");
        case SIGBUS:
            return QStringLiteral("SIGBUS");
        case SIGFPE:
            return QStringLiteral("SIGFPE");
        case SIGILL:
            return QStringLiteral("SIGILL");
        case SIGABRT:
            return QStringLiteral("SIGABRT");
        case SIGTRAP:
            return QStringLiteral("SIGTRAP");
        case SIGSYS:
            return QStringLiteral("SIGSYS");
        default:
            return QStringLiteral("signal %1").arg(signal);
    }
}

// The value after "key=" in a line of space-separated fields, or -1.
qint64 field(const QByteArray& line, const QByteArray& key) {
    for (const QByteArray& part : line.split(' ')) {
        if (part.startsWith(QByteArray(key + '='))) {
            bool ok = false;
            // For key "time" in "crash signal=11 time=1700000000", the matching part loses its
            // first 5 characters and gives 1700000000.
            const qint64 value = part.mid(key.size() + 1).toLongLong(&ok);
            return ok ? value : -1;
        }
    }
    return -1;
}

bool isRecordName(const QByteArray& name) {
    return name.startsWith("run-") && name.endsWith(".record") && !name.contains('/');
}

std::optional<QByteArray> readRecord(const UniqueFd& folder, const QByteArray& name) {
    // A FIFO or a device of that name must not hold the start up: opened without blocking,
    // then read only when it is a regular file.
    UniqueFd fd(
        ::openat(folder.get(), name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    QByteArray data;
    char buffer[8192];
    while (data.size() < maxRecordBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, n);
    }
    // Short reads can make the last chunk run past the limit, so the excess is cut here. After a
    // read error, the part already read is still returned.
    return data.left(maxRecordBytes);
}

}  // namespace

CrashRecordSource::CrashRecordSource(Configuration configuration)
    : m_configuration(std::move(configuration)) {
    if (m_configuration.recordsDirectory.isEmpty())
        m_configuration.recordsDirectory = defaultRecordsDirectory();
}

CrashRecordSource::~CrashRecordSource() {
    stopRecording();
}

// Can be called repeatedly: a thread already joined, a null heartbeat and a descriptor of -1 are
// each passed over. The flag is set under the mutex, which is released before the join because the
// watching thread needs it to wake up and leave.
void CrashRecordSource::stopRecording() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The thread writes to m_recordFd, so it must have ended before the descriptor is closed
    // below.
    if (m_watchdog.joinable()) m_watchdog.join();
    {
        // Cleared again so that a later subscribe can start a new watching thread.
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    delete m_heartbeat;
    m_heartbeat = nullptr;
    if (m_recordFd >= 0) {
        int expected = m_recordFd;
        // Withdraws the descriptor before the close, so that a signal arriving afterwards cannot
        // write to a number the system may have given to another file. The exchange changes
        // nothing when the handler has already taken it.
        g_recordFd.compare_exchange_strong(expected, -1);
        if (m_configuration.installSignalHandlers) removeHandlers();
        ::close(m_recordFd);
        m_recordFd = -1;
    }
}

void CrashRecordSource::unsubscribe() {
    assertMainThread("CrashRecordSource::unsubscribe");
    if (!m_subscribed) return;
    m_subscribed = false;
    stopRecording();
    // This run's record is one of those discardRecords removes from now on.
    m_recordName.clear();
}

QString CrashRecordSource::defaultRecordsDirectory() {
    return paths::applicationSupportDirectory() + QStringLiteral("/crash-records");
}

void CrashRecordSource::subscribe(Receiver receiver) {
    assertMainThread("CrashRecordSource::subscribe");
    if (m_subscribed) return;
    // Set before the record is made: when the folder or file cannot be opened, this run records
    // nothing, but earlier records are still collected.
    m_subscribed = true;

    // This run's record, owner-only from its creation, appended to with single writes.
    const QString folderPath = m_configuration.recordsDirectory;
    ensureDirectory(QFileInfo(folderPath).path());
    FolderWalk walk = openSubfolders(openFolder(QFileInfo(folderPath).path(), Links::refuse),
                                     {QFileInfo(folderPath).fileName()});
    if (walk.outcome == FolderWalk::Outcome::opened) {
        ::fchmod(walk.folder.get(), 0700);
        m_recordName = "run-" + QByteArray::number(::getpid()) + '-' +
                       QByteArray::number(wallSeconds()) + '-' +
                       QByteArray::number(QRandomGenerator::system()->generate(), 16) + ".record";
        noteRecordMade(m_recordName);
        UniqueFd fd = createExclusiveFile(walk.folder, m_recordName);
        if (!fd.valid()) m_recordName.clear();
        if (fd.valid()) {
            const int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_APPEND);
            const QByteArray header =
                "tavrine-record 1\nversion=" + m_configuration.appVersion.toUtf8() +
                "\npid=" + QByteArray::number(::getpid()) +
                "\nstarted=" + QByteArray::number(wallSeconds()) + '\n';
            writeAll(fd, header);
            m_recordFd = fd.release();
            // Published only after the header is written, because payloadFromRecord rejects a
            // record that does not begin with it. The handlers come last, so they find the
            // descriptor in place.
            g_recordFd.store(m_recordFd);
            if (m_configuration.installSignalHandlers) installHandlers();
        }
    }

    if (m_configuration.watchMainThread && m_recordFd >= 0) {
        // The first beat is stored before the thread starts; otherwise its first check would
        // measure from an old value and could report a hang at once.
        m_lastBeatMs.store(steadyMs());
        m_heartbeat = new QTimer();
        m_heartbeat->setInterval(static_cast<int>(m_configuration.heartbeatInterval.count()));
        // The timer fires from the main thread's event loop, so the beats stop while that loop is
        // blocked. stopRecording deletes the timer, which also ends this use of the object.
        QObject::connect(m_heartbeat, &QTimer::timeout, [this] { m_lastBeatMs.store(steadyMs()); });
        m_heartbeat->start();
        m_watchdog = std::thread([this] { watch(); });
    }

    // Earlier runs' records, off the main thread.
    const QByteArray skip = m_recordName;
    // The count includes this run's own record, so only the skip name protects that one. If it is
    // number 1, asked is 1; a record made by a later subscription is number 2, and 2 > 1 leaves it
    // alone.
    const quint64 asked = recordsMadeSoFar();
    // The job holds copies and not the object, so it may outlive it. The receiver is called on a
    // pool thread, and not at all when there is nothing to report.
    runDetached([folderPath, skip, asked, receiver] {
        QList<QByteArray> payloads = collectRecords(folderPath, skip, asked);
        if (!payloads.isEmpty() && receiver) receiver(std::move(payloads));
    });
}

void CrashRecordSource::discardRecords() {
    const QString folderPath = m_configuration.recordsDirectory;
    // While subscribed, this names the live record and spares it; after unsubscribe it is empty,
    // and that record is removed with the others.
    const QByteArray skip = m_recordName;
    const quint64 asked = recordsMadeSoFar();
    runDetached([folderPath, skip, asked] { removeRecords(folderPath, skip, asked); });
}

// Compares the last heartbeat with the clock at each tick and writes one line when a hang starts
// and one when it ends. A process that dies while hanging leaves the begin line without its end,
// which payloadFromRecord reports as not ended.
void CrashRecordSource::watch() {
    const qint64 threshold = m_configuration.hangThreshold.count();
    // A heartbeat interval below 50 ms still gives a tick of 50 ms, which keeps the thread from
    // waking too often.
    const auto tick =
        std::chrono::milliseconds(std::max<qint64>(50, m_configuration.heartbeatInterval.count()));
    bool inHang = false;
    qint64 hangBeganMs = 0;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Waiting releases the mutex, which lets stopRecording set the flag; the predicate makes a
        // stop end the wait early.
        m_wake.wait_for(lock, tick, [this] { return m_stopping; });
        if (m_stopping) break;
        const qint64 last = m_lastBeatMs.load();
        const qint64 now = steadyMs();
        if (!inHang && now - last >= threshold) {
            inHang = true;
            // The hang is dated from the last beat, not from its discovery. With a threshold of
            // 3000, a last beat at 10000 and a check at 13200, the line gives the wall time less 3
            // seconds.
            hangBeganMs = last;
            const QByteArray line =
                "hang begin=" + QByteArray::number(wallSeconds() - (now - last) / 1000) + '\n';
            writeAllRaw(m_recordFd, line.constData(), static_cast<size_t>(line.size()));
        } else if (inHang && last > hangBeganMs) {
            // A beat newer than the one the hang began with shows that the event loop is turning
            // again. If that beat came at 15500 after a start at 10000, the duration is 5500 ms.
            inHang = false;
            const QByteArray line =
                "hang end duration_ms=" + QByteArray::number(last - hangBeganMs) + '\n';
            writeAllRaw(m_recordFd, line.constData(), static_cast<size_t>(line.size()));
        }
    }
}

quint64 CrashRecordSource::recordsMadeSoFar() {
    OwnRecords& own = ownRecords();
    const std::lock_guard lock(own.mutex);
    return static_cast<quint64>(own.made.size());
}

QList<QByteArray> CrashRecordSource::collectRecords(const QString& folder,
                                                    const QByteArray& skipName, quint64 madeSoFar) {
    QList<QByteArray> payloads;
    const UniqueFd dir = openFolder(folder, Links::refuse);
    if (!dir.valid()) return payloads;
    const auto names = folderEntryNames(dir);
    if (!names) return payloads;
    for (const QByteArray& name : *names) {
        if (name == skipName || !isRecordName(name) || madeLaterThan(name, madeSoFar)) continue;
        const auto record = readRecord(dir, name);
        // Removed before parsing and even when reading failed, so that a damaged record does not
        // come back at every start.
        removeEntry(dir, name);
        if (!record) continue;
        QByteArray payload = payloadFromRecord(*record);
        // A run that recorded neither a crash nor a hang gives an empty payload and is dropped
        // here.
        if (!payload.isEmpty()) payloads.append(std::move(payload));
    }
    return payloads;
}

void CrashRecordSource::removeRecords(const QString& folder, const QByteArray& skipName,
                                      quint64 madeSoFar) {
    const UniqueFd dir = openFolder(folder, Links::refuse);
    if (!dir.valid()) return;
    const auto names = folderEntryNames(dir);
    if (!names) return;
    for (const QByteArray& name : *names)
        if (name != skipName && isRecordName(name) && !madeLaterThan(name, madeSoFar))
            removeEntry(dir, name);
}

// Strips the folders from a frame, since they can reveal a user name, by cutting it from the right
// into address, symbol and module. "/opt/x/app(main+0x1c) [0x55d0]" becomes "app(main+0x1c)
// [0x55d0]".
QByteArray CrashRecordSource::anonymizedFrame(const QByteArray& frame) {
    // "<module>(<symbol>+<offset>) [<address>]", each part but the module possibly missing.
    QByteArray module = frame;
    QByteArray address;
    QByteArray symbol;
    const qsizetype bracket = module.lastIndexOf('[');
    if (bracket >= 0 && module.endsWith(']')) {
        address = module.mid(bracket);
        module.truncate(bracket);
    }
    // The spaces move to the address, so the closing parenthesis ends the module text for the next
    // test and the spacing survives in the result.
    while (module.endsWith(' ')) {
        address.prepend(' ');
        module.chop(1);
    }
    // The last parenthesis is taken because folder names may hold some of their own.
    const qsizetype paren = module.lastIndexOf('(');
    if (paren >= 0 && module.endsWith(')')) {
        symbol = module.mid(paren);
        module.truncate(paren);
    }
    // Symbols and addresses hold no folders; anything else that does loses them.
    if (symbol.contains('/')) symbol = "(?)";
    if (address.contains('/')) address.clear();
    // Without a slash lastIndexOf gives -1, and the module is kept whole from position 0.
    return module.mid(module.lastIndexOf('/') + 1) + symbol + address;
}

QByteArray CrashRecordSource::payloadFromRecord(const QByteArray& record) {
    // Must match the first line that subscribe writes; an empty or foreign file yields no payload.
    if (!record.startsWith("tavrine-record 1\n")) return {};
    QJsonObject payload;
    QJsonArray crashes;
    QJsonArray hangs;
    QJsonObject openHang;
    QJsonObject crash;
    QJsonArray stack;
    bool inStack = false;
    // A crash counts with whatever of its stack was written, also none.
    auto endCrash = [&] {
        if (crash.isEmpty()) return;
        crash.insert(QStringLiteral("callStack"), stack);
        crashes.append(crash);
        crash = QJsonObject();
        stack = QJsonArray();
        inStack = false;
    };
    for (const QByteArray& raw : record.split('\n')) {
        const QByteArray line = raw.left(maxLineLength);
        // Between the backtrace markers each line is a frame, even one that looks like a field.
        // Frames past the limit are dropped, but reading goes on to the end marker.
        if (inStack) {
            if (line == "backtrace_end")
                endCrash();
            else if (stack.size() < maxStackLines && !line.isEmpty())
                stack.append(QString::fromUtf8(anonymizedFrame(line)));
            continue;
        }
        if (line.startsWith("version=")) {
            payload.insert(QStringLiteral("appVersion"), QString::fromUtf8(line.mid(8)));
        } else if (line.startsWith("pid=")) {
            payload.insert(QStringLiteral("processID"), line.mid(4).toLongLong());
        } else if (line.startsWith("started=")) {
            payload.insert(QStringLiteral("processStartTime"), isoTime(line.mid(8).toLongLong()));
        } else if (line.startsWith("crash ")) {
            // Closes an earlier crash that never got its end marker, so the new one does not
            // overwrite it.
            endCrash();
            const int signal = static_cast<int>(field(line, "signal"));
            crash = QJsonObject{{QStringLiteral("signal"), signal},
                                {QStringLiteral("signalName"), signalName(signal)},
                                {QStringLiteral("time"), isoTime(field(line, "time"))}};
        } else if (line == "backtrace_begin") {
            inStack = !crash.isEmpty();
        } else if (line.startsWith("hang begin=")) {
            // A second begin without an end between them keeps the first hang, marked as not
            // ended.
            if (!openHang.isEmpty()) hangs.append(openHang);
            openHang = QJsonObject{{QStringLiteral("begin"), isoTime(field(line, "begin"))},
                                   {QStringLiteral("ended"), false}};
        } else if (line.startsWith("hang end ")) {
            if (openHang.isEmpty()) continue;
            openHang.insert(QStringLiteral("durationMs"), field(line, "duration_ms"));
            openHang.insert(QStringLiteral("ended"), true);
            hangs.append(openHang);
            openHang = QJsonObject();
        }
    }
    // A record can stop in the middle of a backtrace or a hang; what is still open at its end is
    // added here.
    endCrash();
    if (!openHang.isEmpty()) hangs.append(openHang);
    if (crashes.isEmpty() && hangs.isEmpty()) return {};
    payload.insert(QStringLiteral("source"), QStringLiteral("tavrine-crash-and-hang-recorder"));
    payload.insert(QStringLiteral("formatVersion"), 1);
    payload.insert(QStringLiteral("crashDiagnostics"), crashes);
    payload.insert(QStringLiteral("hangDiagnostics"), hangs);
    return QJsonDocument(payload).toJson(QJsonDocument::Indented);
}

}  // namespace tavrine
