/*
 * Manages the autostart entry that starts this copy at login, keeping its state in the entry file
 * alone: each query reads and parses that file again, so edits made elsewhere are seen. Writing
 * goes from the launcher path through quoting and the entry text to an atomic write; reading
 * undoes the same steps and compares the program found with this copy's launcher. The repair joins
 * the two, reading first and rewriting only under narrow conditions. Quoting and parsing are
 * inverses and must be changed together, or an entry written here would no longer be recognised as
 * this copy's.
 */
#include "platform/system/LoginItem.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Paths.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace {

// A line break let through here would end the Exec line and turn the rest of the path into a key
// of its own.
bool hasControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

const Logger& loginItemLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("LoginItem"));
    return logger;
}

// The application beside the launcher in a bundle, which entries written by older versions
// started directly.
const QString applicationName = QStringLiteral("tavrine-app");

// An entry is read no further than this; ours is a few hundred bytes.
constexpr qint64 maxEntryBytes = 64 * 1024;

}  // namespace

LoginItem::LoginItem(QString autostartFile, QString bundle)
    : m_file(std::move(autostartFile)), m_bundle(std::move(bundle)) {}

QString LoginItem::defaultAutostartFile() {
    return paths::configHome() + QStringLiteral("/autostart/tavrine.desktop");
}

// Cleaned because startsThisCopy compares it as text with a cleaned path: "/a//b/tavrine" and
// "/a/b/tavrine" must come out equal.
QString LoginItem::launcher() const {
    return QDir::cleanPath(m_bundle + QLatin1Char('/') + InstallLocation::executableName);
}

// An empty or malformed file still gives an Entry, with its defaults; only a file that cannot be
// opened gives nullopt. When a key is repeated, the last one counts.
std::optional<LoginItem::Entry> LoginItem::readEntry() const {
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = f.read(maxEntryBytes);
    Entry entry;
    bool inMainGroup = false;
    for (const QByteArray& raw : data.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header switches reading off again, so an Exec in an action group
            // cannot replace the main one.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden")) {
            entry.hidden = value == QLatin1String("true");
        } else if (key == QLatin1String("X-GNOME-Autostart-enabled")) {
            entry.autostartDisabled = value == QLatin1String("false");
        } else if (key == QLatin1String("Exec")) {
            const std::optional<QStringList> arguments = execArguments(value);
            // Broken quoting ends up as an empty program, which status reports as not registered
            // and repairEntry leaves alone.
            entry.program = arguments && !arguments->isEmpty() ? arguments->first() : QString();
        }
    }
    return entry;
}

// The comparison as text comes first and works even when the launcher does not exist. The second
// resolves links, so an entry that reaches the same file by another path also counts.
// canonicalFilePath is empty for a missing file, hence the check: without it two missing files
// would look like the same one.
bool LoginItem::startsThisCopy(const QString& program) const {
    if (program.isEmpty() || !QFileInfo(program).isAbsolute()) return false;
    const QString ours = launcher();
    if (QDir::cleanPath(program) == ours) return true;
    const QString resolved = QFileInfo(program).canonicalFilePath();
    return !resolved.isEmpty() && resolved == QFileInfo(ours).canonicalFilePath();
}

LoginItem::Status LoginItem::status() const {
    const std::optional<Entry> entry = readEntry();
    if (!entry || entry->hidden || entry->autostartDisabled) return Status::notRegistered;
    return startsThisCopy(entry->program) ? Status::enabled : Status::notRegistered;
}

LoginItem::Repair LoginItem::repairEntry(QString* error) {
    const std::optional<Entry> entry = readEntry();
    // An entry turned off stays off, and one that starts another copy stays that copy's.
    if (!entry || entry->hidden || entry->autostartDisabled || startsThisCopy(entry->program))
        return Repair::notNeeded;
    const QFileInfo program(entry->program);
    // A bare command name is looked up through PATH, so its absence as a file here would prove
    // nothing; an empty program stops here too.
    if (!program.isAbsolute()) return Repair::notNeeded;
    const bool ours = program.fileName() == InstallLocation::executableName ||
                      program.fileName() == applicationName;
    if (!ours) return Repair::notNeeded;
    // Empty when the bundle holds no such file, which the test below must rule out before
    // comparing.
    const QString thisApplication =
        QFileInfo(m_bundle + QLatin1Char('/') + applicationName).canonicalFilePath();
    // exists() follows links, so a link whose target has vanished counts as gone.
    const bool gone = !program.exists();
    const bool withoutLauncher =
        !thisApplication.isEmpty() && program.canonicalFilePath() == thisApplication;
    if (!gone && !withoutLauncher) return Repair::notNeeded;
    QString reason;
    // This replaces the whole file, so keys added to the entry by hand do not survive a repair.
    if (!registerItem(&reason)) {
        loginItemLogger().error("The login item could not be rewritten to start this copy: {}",
                                {reason});
        if (error) *error = reason;
        return Repair::failed;
    }
    loginItemLogger().info("The login item was rewritten to start this copy");
    return Repair::rewritten;
}

// For the path /opt/a b/$x the space calls for quotes and the dollar sign gets a backslash, giving
// "/opt/a b/\$x"; the last step doubles that backslash, so the file holds "/opt/a b/\\$x".
std::optional<QString> LoginItem::quoteExecArgument(const QString& argument) {
    if (hasControlCharacters(argument)) return std::nullopt;
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        if (reserved.contains(c)) needsQuotes = true;
    QString quoted;
    if (needsQuotes) {
        quoted += QLatin1Char('"');
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
    } else {
        quoted = argument;
    }
    // Field codes start with "%"; then the escapes of string values, applied before quoting is
    // read back, double every backslash.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Must follow the quoting, since it has to double the backslashes added there as well: one
    // backslash in the path becomes four in the file.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

std::optional<QStringList> LoginItem::execArguments(const QString& value) {
    // The escapes of string values first.
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            text += c;
            continue;
        }
        const QChar next = value[++i];
        if (next == QLatin1Char('s'))
            text += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            text += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            text += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            text += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            text += QLatin1Char('\\');
        else
            text += QLatin1Char('\\') + QString(next);
    }
    // Then the quoting rules and the field codes.
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    // Tells an empty quoted argument, which is kept, from a mere run of blanks, which adds
    // nothing.
    bool started = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == QLatin1Char('\\') && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (started) arguments << current;
            current.clear();
            started = false;
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            started = true;
        } else {
            current += c;
            started = true;
        }
    }
    if (inQuotes) return std::nullopt;
    if (started) arguments << current;
    // Other field codes, such as %U, stay in the arguments as written.
    for (QString& argument : arguments) argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

std::optional<QString> LoginItem::desktopEntry(const QString& program) {
    const auto exec = quoteExecArgument(program);
    if (!exec) return std::nullopt;
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tavrine\n"
               "Comment=Screenshots from the tray\n"
               "Exec=") +
           *exec +
           QStringLiteral(
               "\n"
               "Icon=tavrine\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n");
}

namespace {

// The code of a failed system call: refusals of the system are told apart from other failures.
int codeForErrno(int error) {
    return (error == EACCES || error == EPERM || error == EROFS) ? LoginItemError::codeNotPermitted
                                                                 : LoginItemError::codeFailed;
}

}  // namespace

std::optional<LoginItemError> LoginItem::registerLoginItem() {
    const auto entry = desktopEntry(launcher());
    if (!entry)
        return LoginItemError{LoginItemError::domain, LoginItemError::codeInvalidEntry,
                              QStringLiteral("The application's path cannot be used to start it "
                                             "at login.")};
    const QString folder = QFileInfo(m_file).absolutePath();
    QString reason;
    // Cleared so that a failure that sets no errno is reported as codeFailed rather than under a
    // stale refusal.
    errno = 0;
    if (!ensureDirectory(folder, &reason))
        return LoginItemError{LoginItemError::domain, codeForErrno(errno), reason};
    // Refusals are read before the write: the write's clean-up may change errno.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0 &&
        codeForErrno(errno) == LoginItemError::codeNotPermitted)
        return LoginItemError{LoginItemError::domain, LoginItemError::codeNotPermitted,
                              QString::fromLocal8Bit(std::strerror(errno))};
    if (!writeFileAtomically(m_file, entry->toUtf8(), &reason))
        return LoginItemError{LoginItemError::domain, LoginItemError::codeFailed, reason};
    return std::nullopt;
}

std::optional<LoginItemError> LoginItem::unregisterLoginItem() {
    const QByteArray native = QFile::encodeName(m_file);
    // unlink removes a link itself, not its target. ENOTDIR means part of the path is not a
    // folder, so no entry can exist there either.
    if (::unlink(native.constData()) == 0 || errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    // Kept at once, as later library calls may overwrite errno.
    const int error = errno;
    return LoginItemError{LoginItemError::domain, codeForErrno(error),
                          QString::fromLocal8Bit(std::strerror(error))};
}

// The error string is written only on failure; on success it keeps what the caller had in it.
bool LoginItem::registerItem(QString* error) {
    const auto failure = registerLoginItem();
    if (failure && error) *error = failure->description;
    return !failure;
}

bool LoginItem::unregisterItem(QString* error) {
    const auto failure = unregisterLoginItem();
    if (failure && error) *error = failure->description;
    return !failure;
}

}  // namespace tavrine
