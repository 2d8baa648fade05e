#include "platform/system/LoginItem.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace {

bool hasControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

}  // namespace

LoginItem::LoginItem(QString autostartFile, QString executable)
    : m_file(std::move(autostartFile)),
      m_executable(executable.isEmpty() ? InstallLocation::executablePath()
                                        : std::move(executable)) {}

QString LoginItem::defaultAutostartFile() {
    return paths::configHome() + QStringLiteral("/autostart/tavrine.desktop");
}

LoginItem::Status LoginItem::status() const {
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly)) return Status::notRegistered;
    bool inMainGroup = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (line.left(eq).trimmed() == QLatin1String("Hidden") &&
            line.mid(eq + 1).trimmed() == QLatin1String("true"))
            return Status::notRegistered;
    }
    return Status::enabled;
}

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
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

std::optional<QString> LoginItem::desktopEntry(const QString& executable) {
    const auto exec = quoteExecArgument(executable);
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
    const auto entry = desktopEntry(m_executable);
    if (!entry)
        return LoginItemError{LoginItemError::domain, LoginItemError::codeInvalidEntry,
                              QStringLiteral("The application's path cannot be used to start it "
                                             "at login.")};
    const QString folder = QFileInfo(m_file).absolutePath();
    QString reason;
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
    if (::unlink(native.constData()) == 0 || errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    const int error = errno;
    return LoginItemError{LoginItemError::domain, codeForErrno(error),
                          QString::fromLocal8Bit(std::strerror(error))};
}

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
