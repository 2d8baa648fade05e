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

bool LoginItem::registerItem(QString* error) {
    const auto entry = desktopEntry(m_executable);
    if (!entry) {
        if (error)
            *error = QStringLiteral("The application's path cannot be used to start it at login.");
        return false;
    }
    if (!ensureDirectory(QFileInfo(m_file).absolutePath(), error)) return false;
    return writeFileAtomically(m_file, entry->toUtf8(), error);
}

bool LoginItem::unregisterItem(QString* error) {
    const QByteArray native = QFile::encodeName(m_file);
    if (::unlink(native.constData()) == 0 || errno == ENOENT) return true;
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

}  // namespace tavrine
