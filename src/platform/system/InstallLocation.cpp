#include "platform/system/InstallLocation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

QString InstallLocation::applicationsDirectory() {
    const QByteArray env = qgetenv("TAVRINE_APPLICATIONS_DIR");
    if (!env.isEmpty() && env.startsWith('/')) return QDir::cleanPath(QFile::decodeName(env));
    return paths::homeDirectory() + QStringLiteral("/Applications");
}

QString InstallLocation::executablePath() {
    return executablePathFromLink(QStringLiteral("/proc/self/exe"));
}

QString InstallLocation::executablePathFromLink(const QString& link) {
    const QString resolved = QFileInfo(link).canonicalFilePath();
    if (!resolved.isEmpty()) return resolved;
    // The kernel names a file unlinked since it was started "<path> (deleted)". A file back at
    // that path is what a relaunch must start: an update replaced the running build.
    const QString target = QFileInfo(link).symLinkTarget();
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted)) {
        const QString replacement = QFileInfo(target.chopped(deleted.size())).canonicalFilePath();
        if (!replacement.isEmpty()) return replacement;
    }
    return target;
}

QString InstallLocation::bundlePath() {
    return QFileInfo(executablePath()).absolutePath();
}

bool InstallLocation::isInside(const QString& bundle, const QString& applicationsDir) {
    const QString b = QFileInfo(bundle).canonicalFilePath();
    const QString a = QFileInfo(applicationsDir).canonicalFilePath();
    if (b.isEmpty() || a.isEmpty()) return false;
    const QString prefix = a.endsWith(QLatin1Char('/')) ? a : a + QLatin1Char('/');
    return b.startsWith(prefix) && b.size() > prefix.size();
}

bool InstallLocation::runsFromApplicationsFolder() {
    return isInside(bundlePath(), applicationsDirectory());
}

QString InstallLocation::installedBundlePath() {
    return applicationsDirectory() + QLatin1Char('/') + QFileInfo(bundlePath()).fileName();
}

bool InstallLocation::startNewInstance(const QString& executable, const QStringList& arguments,
                                       QString* error) {
    if (!QFileInfo(executable).isAbsolute()) {
        if (error) *error = QStringLiteral("not an absolute path");
        return false;
    }
    QStringList args = arguments;
    args << relaunchedFromOption + QString::number(::getpid());
    QProcess process;
    process.setProgram(executable);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        if (error) *error = process.errorString();
        return false;
    }
    return true;
}

pid_t InstallLocation::relaunchedFromPid(const QStringList& arguments) {
    for (const QString& a : arguments) {
        if (!a.startsWith(relaunchedFromOption)) continue;
        bool ok = false;
        const qlonglong pid = a.mid(relaunchedFromOption.size()).toLongLong(&ok);
        if (ok && pid > 0 && pid < std::numeric_limits<pid_t>::max())
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::optional<InstallLocation::BundleVersion> InstallLocation::readBundleVersion(
    const QString& bundle) {
    QFile file(bundle + QLatin1Char('/') + versionFileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // A version file is a few dozen bytes; anything far larger is not ours.
    const QByteArray data = file.read(64 * 1024);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue shortVersion = object.value(QStringLiteral("shortVersion"));
    const QJsonValue buildNumber = object.value(QStringLiteral("buildNumber"));
    if (!shortVersion.isString() || !buildNumber.isString()) return std::nullopt;
    return BundleVersion{shortVersion.toString(), buildNumber.toString()};
}

namespace {

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString describe(const std::error_code& code) {
    return QString::fromLocal8Bit(code.message().c_str());
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// MARK: - Copy

constexpr int maxCopyDepth = 64;

// The mode an installed item gets from its source's: nobody but the owner may write, and no
// set-user-id, set-group-id or sticky bit survives. Folders stay the owner's to fill, rename and
// empty, so a later move can take the installed copy to the Trash or remove it.
mode_t installedMode(mode_t source, bool folder) {
    const mode_t mode = source & 0755;
    return folder ? (mode | 0700) : mode;
}

// Why the copy of the item at relative failed.
QString copyFailure(int error, const QByteArray& relative) {
    return errnoText(error) + QStringLiteral(" (\"") + QFile::decodeName(relative) +
           QStringLiteral("\")");
}

bool copyContents(int from, int to) {
    // In the kernel where the file systems allow it; else through a buffer.
    bool copied = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            copied = true;
            continue;
        }
        // Nothing copied at the first call: an empty file, or a file system that reports
        // nothing for a file it cannot copy this way; the buffer tells them apart.
        if (n == 0) {
            if (copied) return true;
            break;
        }
        if (copied || (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
                       errno != EOPNOTSUPP && errno != EPERM))
            return false;
        break;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        const char* data = buffer;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            const ssize_t written = ::write(to, data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                if (written == 0) errno = EIO;
                return false;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }
}

// Copies the entry name of the folder from into the folder to as targetName: a link as the same
// link, a file with its contents, a folder with everything below it. Nothing is
// followed, nothing existing is replaced, and every item gets its installed mode. A folder is
// made owner-writable while it is filled and gets its mode once it is complete.
std::optional<QString> copyEntry(int from, const QByteArray& name, int to,
                                 const QByteArray& targetName, const QByteArray& relative,
                                 int depth) {
    struct stat st {};
    if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return copyFailure(errno, relative);
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(static_cast<qsizetype>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t length =
            ::readlinkat(from, name.constData(), target.data(), static_cast<size_t>(target.size()));
        if (length < 0) return copyFailure(errno, relative);
        if (length >= target.size()) return copyFailure(ENAMETOOLONG, relative);
        target.truncate(length);
        if (::symlinkat(target.constData(), to, targetName.constData()) != 0)
            return copyFailure(errno, relative);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        // Opened without blocking and checked again: the entry may have changed since.
        UniqueFd source(
            ::openat(from, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!source.valid()) return copyFailure(errno, relative);
        struct stat opened {};
        if (::fstat(source.get(), &opened) != 0) return copyFailure(errno, relative);
        if (!S_ISREG(opened.st_mode)) return copyFailure(EINVAL, relative);
        const int flags = ::fcntl(source.get(), F_GETFL);
        if (flags >= 0) ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);
        UniqueFd target(::openat(to, targetName.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target.valid()) return copyFailure(errno, relative);
        if (!copyContents(source.get(), target.get()) ||
            ::fchmod(target.get(), installedMode(opened.st_mode, false)) != 0 || !target.close())
            return copyFailure(errno, relative);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        if (depth >= maxCopyDepth) return copyFailure(ELOOP, relative);
        if (::mkdirat(to, targetName.constData(), 0700) != 0) return copyFailure(errno, relative);
        UniqueFd target(
            ::openat(to, targetName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target.valid()) return copyFailure(errno, relative);
        // Whatever the umask left: the owner fills it.
        if (::fchmod(target.get(), 0700) != 0) return copyFailure(errno, relative);
        UniqueFd source(
            ::openat(from, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source.valid()) return copyFailure(errno, relative);
        const std::optional<QList<QByteArray>> names = folderEntryNames(source);
        if (!names) return copyFailure(errno, relative);
        for (const QByteArray& child : *names) {
            if (auto failure = copyEntry(source.get(), child, target.get(), child,
                                         relative + '/' + child, depth + 1))
                return failure;
        }
        if (::fchmod(target.get(), installedMode(st.st_mode, true)) != 0)
            return copyFailure(errno, relative);
        return std::nullopt;
    }
    return QStringLiteral("\"%1\" is not a file, a folder or a link")
        .arg(QFile::decodeName(relative));
}

// MARK: - Trash

// Why an item cannot go to any Trash, in words the user can act on. Only the item's own name is
// given: the full path may hold the user's name, and the caller knows where the item is.
QString trashAcrossFileSystems(const QString& path) {
    return QStringLiteral(
               "The Trash cannot reach \"%1\": it is on another file system. Move or "
               "delete it yourself, then try again.")
        .arg(QFileInfo(path).fileName());
}

// The device of the nearest existing folder at or above path.
std::optional<dev_t> deviceOf(QString path) {
    for (;;) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0) return st.st_dev;
        if (path.isEmpty() || path == QLatin1String("/")) return std::nullopt;
        path = QFileInfo(path).path();
    }
}

// The top folder of the file system that holds folder (a canonical path).
QString mountTop(const QString& folder, dev_t device) {
    QString top = folder;
    while (top != QLatin1String("/")) {
        const QString parent = QFileInfo(top).path();
        struct stat st {};
        if (::stat(QFile::encodeName(parent).constData(), &st) != 0 || st.st_dev != device) break;
        top = parent;
    }
    return top;
}

// The folder name inside parent, made 0700 when missing; it must be a real folder of ours.
UniqueFd ownFolderAt(const UniqueFd& parent, const QByteArray& name) {
    if (!parent.valid()) return {};
    if (::mkdirat(parent.get(), name.constData(), 0700) != 0 && errno != EEXIST) return {};
    UniqueFd folder(
        ::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return {};
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid()) {
        errno = EACCES;
        return {};
    }
    return folder;
}

struct TrashFolders {
    QString path;  // the trash folder, holding files/ and info/
    UniqueFd files;
    UniqueFd info;
};

// files/ and info/ of the trash folder at path (opened as trash), made when missing.
std::optional<TrashFolders> openTrash(const QString& path, UniqueFd trash) {
    if (!trash.valid()) return std::nullopt;
    TrashFolders folders{path, ownFolderAt(trash, "files"), ownFolderAt(trash, "info")};
    if (!folders.files.valid() || !folders.info.valid()) return std::nullopt;
    return folders;
}

// The Trash that an item on device takes by a rename: the home Trash when the item is on its
// file system, else the Trash at the top of the item's file system ($top/.Trash/$uid when
// $top/.Trash is a real folder with the sticky bit, else $top/.Trash-$uid). nullopt with the
// reason when there is none.
std::optional<TrashFolders> trashFor(const QString& item, dev_t device, QString* reason) {
    const QString home = paths::dataHome() + QStringLiteral("/Trash");
    if (deviceOf(home) == device) {
        QString error;
        if (!ensureDirectory(home, &error)) {
            *reason = QStringLiteral("The Trash folder cannot be made: ") + error;
            return std::nullopt;
        }
        if (auto folders = openTrash(home, openFolder(home, Links::refuse))) return folders;
        *reason = QStringLiteral("The Trash folder cannot be used: ") + errnoText(errno);
        return std::nullopt;
    }
    const QString parent = QFileInfo(QFileInfo(item).absolutePath()).canonicalFilePath();
    if (!parent.isEmpty()) {
        const QString top = mountTop(parent, device);
        const UniqueFd topFolder = openFolder(top, Links::follow);
        const QByteArray uid = QByteArray::number(::getuid());
        struct stat shared {};
        if (topFolder.valid() &&
            ::fstatat(topFolder.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
            UniqueFd sharedFolder(::openat(topFolder.get(), ".Trash",
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const QString path = top + QStringLiteral("/.Trash/") + QString::fromLatin1(uid);
            if (auto folders = openTrash(path, ownFolderAt(sharedFolder, uid))) return folders;
        }
        const QByteArray own = ".Trash-" + uid;
        const QString path = (top == QLatin1String("/") ? QString() : top) + QLatin1Char('/') +
                             QString::fromLatin1(own);
        if (auto folders = openTrash(path, ownFolderAt(topFolder, own))) return folders;
    }
    *reason = trashAcrossFileSystems(item);
    return std::nullopt;
}

// Renames path to name in the folder, never over an existing entry.
bool renameInto(const QString& path, const UniqueFd& folder, const QByteArray& name) {
    const QByteArray native = QFile::encodeName(path);
    if (::renameat2(AT_FDCWD, native.constData(), folder.get(), name.constData(),
                    RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: the name was free when the record was made.
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(AT_FDCWD, native.constData(), folder.get(), name.constData()) == 0;
}

}  // namespace

std::optional<QString> InstallLocation::copyTree(const QString& source,
                                                 const QString& destination) {
    namespace fs = std::filesystem;
    const fs::path to = fsPath(destination);
    std::error_code code;
    if (fs::symlink_status(to, code).type() != fs::file_type::not_found)
        return QStringLiteral("The item \"%1\" already exists.").arg(destination);
    fs::create_directories(to.parent_path(), code);
    if (code) return describe(code);
    const QFileInfo from(source);
    const QFileInfo target(destination);
    const UniqueFd fromFolder = openFolder(from.absolutePath(), Links::follow);
    if (!fromFolder.valid()) return errnoText(errno);
    const UniqueFd toFolder = openFolder(target.absolutePath(), Links::follow);
    if (!toFolder.valid()) return errnoText(errno);
    const QByteArray name = QFile::encodeName(from.fileName());
    const QByteArray targetName = QFile::encodeName(target.fileName());
    const std::optional<QString> failure =
        copyEntry(fromFolder.get(), name, toFolder.get(), targetName, name, 0);
    if (!failure) return std::nullopt;
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return failure;
}

std::optional<QString> InstallLocation::moveToTrash(const QString& path, QString* trashLocation) {
    // The item itself, a link included: never what a link points at.
    const QString item = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    if (::lstat(QFile::encodeName(item).constData(), &st) != 0) return errnoText(errno);
    QString reason;
    std::optional<TrashFolders> trash = trashFor(item, st.st_dev, &reason);
    if (!trash) return reason;

    // The record is made first, exclusively, and reserves the name in both folders.
    const QByteArray base = QFile::encodeName(QFileInfo(item).fileName());
    const QByteArray record =
        "[Trash Info]\nPath=" + QFile::encodeName(item).toPercentEncoding("/") + "\nDeletionDate=" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() +
        '\n';
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QByteArray name = attempt == 1 ? base : base + '.' + QByteArray::number(attempt);
        const QByteArray infoName = name + ".trashinfo";
        UniqueFd info = createExclusiveFile(trash->info, infoName);
        if (!info.valid()) {
            if (errno == EEXIST) continue;
            return QStringLiteral("The Trash cannot take the item: ") + errnoText(errno);
        }
        if (!writeAll(info, record) || !info.close()) {
            const int error = errno;
            removeEntry(trash->info, infoName);
            return QStringLiteral("The Trash cannot take the item: ") + errnoText(error);
        }
        if (renameInto(item, trash->files, name)) {
            if (trashLocation)
                *trashLocation = trash->path + QStringLiteral("/files/") + QFile::decodeName(name);
            return std::nullopt;
        }
        const int error = errno;
        removeEntry(trash->info, infoName);
        if (error == EEXIST || error == ENOTEMPTY) continue;
        if (error == EXDEV) return trashAcrossFileSystems(item);
        return errnoText(error);
    }
    return QStringLiteral("The Trash holds too many items of this name.");
}

std::optional<QString> InstallLocation::restoreFromTrash(const QString& trashLocation,
                                                         const QString& destination) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (fs::symlink_status(fsPath(destination), code).type() != fs::file_type::not_found)
        return QStringLiteral("The item \"%1\" already exists.").arg(destination);
    fs::rename(fsPath(trashLocation), fsPath(destination), code);
    if (code) return describe(code);
    // <trash>/files/<name> is described by <trash>/info/<name>.trashinfo.
    const QFileInfo inTrash(trashLocation);
    const QString filesFolder = inTrash.absolutePath();
    if (QFileInfo(filesFolder).fileName() == QLatin1String("files")) {
        const QString info = QFileInfo(filesFolder).absolutePath() + QStringLiteral("/info/") +
                             inTrash.fileName() + QStringLiteral(".trashinfo");
        QFile::remove(info);
    }
    return std::nullopt;
}

std::optional<QString> InstallLocation::removeTree(const QString& path) {
    std::error_code code;
    std::filesystem::remove_all(fsPath(path), code);
    if (code) return describe(code);
    return std::nullopt;
}

}  // namespace tavrine
