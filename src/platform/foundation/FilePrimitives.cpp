/*
 * Wraps POSIX file calls so that ownership of descriptors, errno and half-finished work are
 * handled in one place. Both createExclusiveFile overloads end in createExclusiveAt, and
 * writeExclusiveFile builds on that with writeAll and syncToDisk. Functions that take a folder
 * work relative to its open descriptor, which openFolder or openSubfolders can supply, so renaming
 * the folder's path meanwhile does not lead them elsewhere. Cleanup that could change errno runs
 * under an ErrnoKeeper, since callers read errno after a failure.
 */
#include "platform/foundation/FilePrimitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace tavrine {

namespace {

// Restores errno when it goes, so cleanup after a failure keeps the failure's reason.
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_saved(errno) {}
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;
    ~ErrnoKeeper() { errno = m_saved; }

private:
    int m_saved;
};

// O_EXCL makes creation and the check for an existing name one atomic step; renameWithoutReplace
// relies on that for its placeholder too.
constexpr int kExclusiveCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

UniqueFd createExclusiveAt(int dirFd, const char* name, CreateStep* failedStep) {
    // Set before the attempt and left at create on success as well, so the value means something
    // only when the returned descriptor is invalid.
    if (failedStep) *failedStep = CreateStep::create;
    UniqueFd fd(::openat(dirFd, name, kExclusiveCreateFlags, 0600));
    if (!fd.valid()) return fd;
    // The mode asked for at creation may be narrowed by the umask, never widened; say it outright.
    if (::fchmod(fd.get(), 0600) != 0) {
        if (failedStep) *failedStep = CreateStep::setMode;
        // Declared before the cleanup so that errno still holds the fchmod failure once the close
        // and the unlink are done.
        const ErrnoKeeper keep;
        fd.reset();
        ::unlinkat(dirFd, name, 0);
        return UniqueFd();
    }
    return fd;
}

std::optional<EntryInfo> infoFrom(const struct stat& st) {
    // Sockets, pipes and devices match none of the tests below and keep the default kind, other.
    EntryInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = EntryInfo::Kind::regularFile;
    else if (S_ISDIR(st.st_mode))
        info.kind = EntryInfo::Kind::folder;
    else if (S_ISLNK(st.st_mode))
        info.kind = EntryInfo::Kind::symbolicLink;
    info.ownedByCurrentUser = st.st_uid == ::getuid();
    return info;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) {
        // Destructors come through here while an error is on its way to the caller; a failing
        // close must not replace that error.
        const ErrnoKeeper keep;
        ::close(m_fd);
    }
    m_fd = fd;
}

bool UniqueFd::close() {
    if (m_fd < 0) return true;
    // The descriptor is given up before the call, so a failed close is not repeated by the
    // destructor. Linux frees the number even when close reports an error, and a second close
    // could hit a file another thread has just opened.
    return ::close(std::exchange(m_fd, -1)) == 0;
}

UniqueFd openFolder(const QString& path, Links links) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // O_NOFOLLOW concerns the last component only; links earlier in the path are still followed.
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    return UniqueFd(::open(QFile::encodeName(path).constData(), flags));
}

UniqueFd createExclusiveFile(const UniqueFd& folder, const QByteArray& name,
                             CreateStep* failedStep) {
    return createExclusiveAt(folder.get(), name.constData(), failedStep);
}

UniqueFd createExclusiveFile(const QString& path, CreateStep* failedStep) {
    return createExclusiveAt(AT_FDCWD, QFile::encodeName(path).constData(), failedStep);
}

bool writeAll(const UniqueFd& fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    // A write may take only part of the data: with 10 bytes left and 4 taken, p moves on by 4 and
    // the next round asks for 6. Empty data succeeds without a write.
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // Nothing taken and no reason given: going round again would spin.
            errno = EIO;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool syncToDisk(const UniqueFd& fd) {
    return ::fsync(fd.get()) == 0;
}

bool writeExclusiveFile(const QString& path, const QByteArray& data) {
    UniqueFd fd = createExclusiveFile(path);
    // Returning here without an unlink matters: after EEXIST the file at path belongs to somebody
    // else.
    if (!fd.valid()) return false;
    if (writeAll(fd, data) && syncToDisk(fd)) return true;
    const ErrnoKeeper keep;
    // From here on the file is one this call created, so removing it by name is the right cleanup
    // for a failed write or sync.
    fd.reset();
    ::unlink(QFile::encodeName(path).constData());
    return false;
}

bool removeEntry(const UniqueFd& folder, const QByteArray& name) {
    return ::unlinkat(folder.get(), name.constData(), 0) == 0;
}

bool renameReplacing(const UniqueFd& folder, const QByteArray& from, const QByteArray& to) {
    return ::renameat(folder.get(), from.constData(), folder.get(), to.constData()) == 0;
}

RenameOutcome renameWithoutReplace(const UniqueFd& folder, const QByteArray& from,
                                   const QByteArray& to) {
    const int dir = folder.get();
    // Three ways are tried in turn, and only an error that says a way is unsupported leads to the
    // next one. A taken name or a real failure ends the attempt at once.
    if (::renameat2(dir, from.constData(), dir, to.constData(), RENAME_NOREPLACE) == 0)
        return RenameOutcome::renamed;
    if (errno == EEXIST) return RenameOutcome::targetExists;
    // EINVAL is also what the kernel answers when the file system does not know the
    // RENAME_NOREPLACE flag.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return RenameOutcome::failed;

    // For a moment the file has both names. Creating the link is atomic and fails on a taken name,
    // so the target is not overwritten.
    if (::linkat(dir, from.constData(), dir, to.constData(), 0) == 0) {
        ::unlinkat(dir, from.constData(), 0);
        return RenameOutcome::renamed;
    }
    if (errno == EEXIST) return RenameOutcome::targetExists;
    // EPERM is the answer of file systems without hard links, and EMLINK means the file has
    // reached its link limit; the placeholder needs no extra link.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return RenameOutcome::failed;

    // Creating an empty file claims the name, with EEXIST if it is already taken; the plain rename
    // below then replaces that empty file.
    UniqueFd placeholder(::openat(dir, to.constData(), kExclusiveCreateFlags, 0600));
    if (!placeholder.valid())
        return errno == EEXIST ? RenameOutcome::targetExists : RenameOutcome::failed;
    placeholder.reset();
    if (::renameat(dir, from.constData(), dir, to.constData()) != 0) {
        // The claimed name is freed again so that a failed rename leaves no empty file there, and
        // errno keeps the rename's reason.
        const ErrnoKeeper keep;
        ::unlinkat(dir, to.constData(), 0);
        return RenameOutcome::failed;
    }
    return RenameOutcome::renamed;
}

bool hardLink(const QString& from, const QString& to) {
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

FolderWalk openSubfolders(UniqueFd base, const QStringList& names) {
    FolderWalk walk;
    // Holds the folder reached so far. On an early return it closes by itself and walk.folder
    // stays invalid.
    UniqueFd dir = std::move(base);
    for (const QString& component : names) {
        // Names split from a path such as "a//./b" arrive as "a", "", "." and "b"; only "a" and
        // "b" are walked.
        if (component.isEmpty() || component == QLatin1String(".")) continue;
        if (component == QLatin1String("..") || component.contains(QLatin1Char('/'))) {
            walk.outcome = FolderWalk::Outcome::invalidName;
            return walk;
        }
        const QByteArray name = QFile::encodeName(component);
        // Creating first avoids a gap between a check and the creation. EEXIST says only that
        // something has the name; the open below decides whether it is a folder.
        const bool created = ::mkdirat(dir.get(), name.constData(), 0700) == 0;
        if (!created && errno != EEXIST) {
            walk.outcome = FolderWalk::Outcome::createFailed;
            walk.error = errno;
            return walk;
        }
        UniqueFd next(
            ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // Saved at once because the fstatat below can overwrite errno. That second look is
            // needed since opening a link with O_DIRECTORY and O_NOFOLLOW may report ENOTDIR, as a
            // plain file does, rather than ELOOP.
            const int error = errno;
            // A symbolic link where a folder should be: somebody is redirecting the walk.
            struct stat st {};
            if (error == ELOOP ||
                (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode))) {
                walk.outcome = FolderWalk::Outcome::symbolicLink;
            } else {
                walk.outcome = FolderWalk::Outcome::openFailed;
                walk.error = error;
            }
            return walk;
        }
        // As with files, the umask may have narrowed the mode.
        if (created) ::fchmod(next.get(), 0700);
        // The move assignment closes the parent, so the walk does not pile up descriptors however
        // deep it goes.
        dir = std::move(next);
    }
    walk.folder = std::move(dir);
    return walk;
}

std::optional<EntryInfo> entryInfo(const UniqueFd& folder, const QByteArray& name) {
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return infoFrom(st);
}

std::optional<EntryInfo> entryInfo(const QString& path, Links links) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    const int result =
        links == Links::follow ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
    if (result != 0) return std::nullopt;
    return infoFrom(st);
}

std::optional<QByteArray> symbolicLinkTarget(const QString& path) {
    QByteArray target(PATH_MAX + 1, '\0');
    // readlink adds no terminating zero; the count it returns is the only length, and the buffer
    // is cut to it below.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), PATH_MAX);
    if (n <= 0) return std::nullopt;
    target.truncate(n);
    return target;
}

std::optional<QList<QByteArray>> folderEntryNames(const UniqueFd& folder) {
    // The stream owns the descriptor it is given; it gets a copy so folder stays open.
    UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::nullopt;
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) return std::nullopt;
    // Ownership passes only after fdopendir has succeeded: before that, copy closes the descriptor
    // on the error return; afterwards closedir does, and keeping it here would close it twice.
    copy.release();
    // Reading starts where the shared file offset stands: at the beginning.
    ::rewinddir(dir);
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.append(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace tavrine
