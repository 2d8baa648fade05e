/*
 * Writes the application menu's entry for one copy of the program and puts that entry first among
 * the handlers in the user's MIME list. install() writes the entry whatever is there; refresh()
 * first reads the old one and writes only when it is missing or stale. Both call writeEntry()
 * before claimScheme(), so the list is not made to name an entry whose writing has just failed.
 * The list is edited as text by two static functions that touch no file: defaultHandlers() reads
 * the handlers and withDefaultHandler() returns the new text.
 */
#include "platform/system/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Paths.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/LoginItem.h"

namespace tavrine {

namespace {

const Logger& desktopEntryLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("DesktopEntry"));
    return logger;
}

const QString defaultsGroup = QStringLiteral("[Default Applications]");

// Neither file is more than a few kilobytes; a larger one is not ours to rewrite.
constexpr qint64 maxFileBytes = 1024 * 1024;

// Three outcomes: a missing file gives empty bytes with *exists false, a readable one its bytes,
// and one that cannot be opened or is over the limit gives nullopt. Callers must keep the last
// apart from empty, or they would overwrite a file they never read.
std::optional<QByteArray> readSmallFile(const QString& path, bool* exists) {
    QFile f(path);
    *exists = f.exists();
    if (!*exists) return QByteArray();
    if (!f.open(QIODevice::ReadOnly) || f.size() > maxFileBytes) return std::nullopt;
    return f.readAll();
}

// A string value of a desktop entry: its backslashes escaped.
QString stringValue(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return out;
}

// The key of a "key=value" line, spaces around it dropped; empty for any other line.
QString keyOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.left(eq).trimmed();
}

bool isGroupHeader(const QString& line) {
    return line.trimmed().startsWith(QLatin1Char('['));
}

}  // namespace

DesktopEntry::DesktopEntry(QString entryFile, QString mimeAppsFile, QString bundle)
    : m_entryFile(std::move(entryFile)),
      m_mimeAppsFile(std::move(mimeAppsFile)),
      m_bundle(std::move(bundle)) {}

DesktopEntry::DesktopEntry(QString bundle)
    : DesktopEntry(defaultEntryFile(), defaultMimeAppsFile(), std::move(bundle)) {}

QString DesktopEntry::defaultEntryFile() {
    return paths::dataHome() + QStringLiteral("/applications/") + desktopId;
}

QString DesktopEntry::defaultMimeAppsFile() {
    return paths::configHome() + QStringLiteral("/mimeapps.list");
}

QString DesktopEntry::launcher() const {
    return QDir::cleanPath(m_bundle + QLatin1Char('/') + InstallLocation::executableName);
}

std::optional<QByteArray> DesktopEntry::text() const {
    // The same path is written in two ways: quoted as a command argument for Exec, and as a plain
    // string value, with only its backslashes escaped, for TryExec.
    const std::optional<QString> exec = LoginItem::quoteExecArgument(launcher());
    if (!exec) return std::nullopt;
    const QString icon = QDir::cleanPath(m_bundle + QLatin1Char('/') + iconFileName);
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tavrine\n"
                              "GenericName=Screenshot Tool\n"
                              "Comment=Capture areas, windows and screens from the tray\n"
                              "Exec=") +
                          *exec +
                          QStringLiteral(
                              " %u\n"
                              "TryExec=") +
                          stringValue(launcher()) + QStringLiteral("\nIcon=") + stringValue(icon) +
                          QStringLiteral(
                              "\n"
                              "Terminal=false\n"
                              "Categories=Graphics;\n"
                              "Keywords=screenshot;capture;snip;\n"
                              "MimeType=") +
                          schemeType +
                          QStringLiteral(
                              ";\n"
                              "StartupNotify=false\n");
    return entry.toUtf8();
}

bool DesktopEntry::writeEntry(QString* error) const {
    const std::optional<QByteArray> entry = text();
    if (!entry) {
        if (error)
            *error = QStringLiteral("The application's path cannot be written into its entry.");
        return false;
    }
    return ensureDirectory(QFileInfo(m_entryFile).absolutePath(), error) &&
           writeFileAtomically(m_entryFile, *entry, error);
}

bool DesktopEntry::claimScheme(bool onlyWhenUnclaimed, QString* error) const {
    // A list kept elsewhere behind a link (with the user's other settings) stays there.
    QString path = m_mimeAppsFile;
    const QFileInfo info(path);
    // The atomic write replaces a link rather than following it, so the target's path is used
    // instead. A link to nothing has an empty canonical path, and then the link's own path is
    // kept.
    if (info.isSymLink() && !info.canonicalFilePath().isEmpty()) path = info.canonicalFilePath();
    bool exists = false;
    const std::optional<QByteArray> list = readSmallFile(path, &exists);
    if (!list) {
        if (error) *error = QStringLiteral("%1 cannot be read").arg(path);
        return false;
    }
    const QStringList named = defaultHandlers(*list, schemeType);
    // With onlyWhenUnclaimed any named handler is left in charge, even another program's. Without
    // it, only being first already saves the write: a list naming a.desktop;tavrine.desktop; is
    // rewritten with ours in front.
    if (!named.isEmpty() && (onlyWhenUnclaimed || named.first() == desktopId)) return true;
    return ensureDirectory(QFileInfo(path).absolutePath(), error) &&
           writeFileAtomically(path, withDefaultHandler(*list, schemeType, desktopId), error);
}

bool DesktopEntry::install(QString* error) {
    return writeEntry(error) && claimScheme(false, error);
}

DesktopEntry::Refresh DesktopEntry::refresh(QString* error) {
    bool exists = false;
    const std::optional<QByteArray> entry = readSmallFile(m_entryFile, &exists);
    // An entry that is there but cannot be read leaves this false: it is not replaced, and the
    // handler is still checked below.
    bool write = !exists;
    if (exists && entry) {
        // The program of the entry's Exec: a copy of ours that is no longer there is replaced.
        bool inMainGroup = false;
        for (const QByteArray& raw : entry->split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (isGroupHeader(line)) {
                // An entry may have further groups, such as actions with an Exec of their own;
                // only the main group's Exec counts.
                inMainGroup = line == QLatin1String("[Desktop Entry]");
                continue;
            }
            if (!inMainGroup || keyOf(line) != QLatin1String("Exec")) continue;
            const std::optional<QStringList> arguments =
                LoginItem::execArguments(line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed());
            const QString program =
                arguments && !arguments->isEmpty() ? arguments->first() : QString();
            const QFileInfo file(program);
            // All three must hold. A bare program name is looked up through PATH, another file
            // name is not our launcher, and an existing file is a copy that is still there: in
            // each case the entry stays. When no arguments could be read, program is empty, which
            // is not absolute, so the entry stays then too.
            write = file.isAbsolute() && file.fileName() == InstallLocation::executableName &&
                    !file.exists();
            break;
        }
    }
    QString reason;
    if (write && !writeEntry(&reason)) {
        desktopEntryLogger().error("The application menu's entry could not be written: {}",
                                   {reason});
        if (error) *error = reason;
        return Refresh::failed;
    }
    if (!claimScheme(true, &reason)) {
        desktopEntryLogger().error("Tavrine could not be made the handler of tavrine: links: {}",
                                   {reason});
        if (error) *error = reason;
        return Refresh::failed;
    }
    if (write) desktopEntryLogger().info("The application menu's entry was written for this copy");
    return write ? Refresh::written : Refresh::notNeeded;
}

QStringList DesktopEntry::defaultHandlers(const QByteArray& list, const QString& type) {
    bool inDefaults = false;
    bool seenDefaults = false;
    for (const QByteArray& raw : list.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (isGroupHeader(line)) {
            // Only the first group of that name counts, as the readers of the list take it.
            inDefaults = !seenDefaults && line.trimmed() == defaultsGroup;
            seenDefaults = seenDefaults || inDefaults;
            continue;
        }
        if (!inDefaults || keyOf(line) != type) continue;
        const QString value = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
        QStringList ids;
        for (const QString& id : value.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!id.trimmed().isEmpty()) ids << id.trimmed();
        // The first line for the type decides, even when its value is empty.
        return ids;
    }
    return {};
}

QByteArray DesktopEntry::withDefaultHandler(const QByteArray& list, const QString& type,
                                            const QString& id) {
    QStringList lines = QString::fromUtf8(list).split(QLatin1Char('\n'));
    // The text after the last line end is an empty last "line".
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();

    // Ours goes first and is left out of the rest, so it is not listed twice: from
    // a.desktop;tavrine.desktop; comes tavrine.desktop;a.desktop;.
    QStringList handlers{id};
    for (const QString& other : defaultHandlers(list, type))
        if (other != id) handlers << other;
    const QString ours =
        type + QLatin1Char('=') + handlers.join(QLatin1Char(';')) + QLatin1Char(';');

    qsizetype group = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].trimmed() == defaultsGroup) {
            group = i;
            break;
        }
    if (group < 0) {
        // A blank line sets the new group apart from the text before it, unless one is there
        // already or the list is empty.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
        lines << defaultsGroup << ours;
    } else {
        qsizetype lastInGroup = group;
        bool replaced = false;
        for (qsizetype i = group + 1; i < lines.size() && !isGroupHeader(lines[i]); ++i) {
            if (keyOf(lines[i]) == type) {
                lines[i] = ours;
                replaced = true;
                break;
            }
            if (!lines[i].trimmed().isEmpty()) lastInGroup = i;
        }
        // Inserted after the group's last line that is not blank, so the gap before the next group
        // stays. With the header at 0, one entry at 1, a blank at 2 and the next header at 3,
        // lastInGroup is 1 and ours goes in at 2. In a group without entries it goes right under
        // the header.
        if (!replaced) lines.insert(lastInGroup + 1, ours);
    }
    // One line end is put back after the last line, so a list that lacked it gains it.
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

}  // namespace tavrine
