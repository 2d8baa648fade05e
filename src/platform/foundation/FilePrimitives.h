#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

// The file-system calls the program makes by hand, each done one way in one place: files made
// exclusively and owner-only, renames that never replace, folder walks that never follow links,
// whole writes, syncs. Names inside a folder are native (already encoded) bytes; whole paths are
// QStrings. Unless a function says otherwise, a failure returns false (or an invalid descriptor)
// with errno telling why; the cleanup done on the way out leaves errno alone.
namespace tavrine {

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes the current descriptor, if any, and holds fd instead. errno is kept.
    void reset(int fd = -1);
    int release() { return std::exchange(m_fd, -1); }
    // Closes now and says whether the close succeeded (a delayed write error shows up here).
    bool close();

private:
    int m_fd = -1;
};

enum class Links { follow, refuse };

// Opens a folder for the functions below. With Links::refuse a symbolic link as the last
// component fails (ELOOP or ENOTDIR).
UniqueFd openFolder(const QString& path, Links links);

enum class CreateStep { create, setMode };

// Creates a file for writing that must not exist yet: exclusive, never through a symbolic link,
// close-on-exec, mode 0600 whatever the umask. An existing name fails with EEXIST and is left as
// it is. When the mode cannot be set the new file is removed again; failedStep says which step
// failed.
UniqueFd createExclusiveFile(const UniqueFd& folder, const QByteArray& name,
                             CreateStep* failedStep = nullptr);
UniqueFd createExclusiveFile(const QString& path, CreateStep* failedStep = nullptr);

// Writes all of data, going on after interruptions and short writes.
bool writeAll(const UniqueFd& fd, const QByteArray& data);

// Flushes a file, or a folder's entries, to the disk.
bool syncToDisk(const UniqueFd& fd);

// A new file holding data, synced: createExclusiveFile, writeAll and syncToDisk. On failure
// nothing is left at path unless something else was there already (EEXIST).
bool writeExclusiveFile(const QString& path, const QByteArray& data);

// Removes a file (never a folder) from the folder.
bool removeEntry(const UniqueFd& folder, const QByteArray& name);

// Renames within the folder, replacing whatever has the name `to`.
bool renameReplacing(const UniqueFd& folder, const QByteArray& from, const QByteArray& to);

enum class RenameOutcome { renamed, targetExists, failed };

// Renames within the folder only when nothing has the name `to`; an existing target is left as
// it is and so is `from`. Uses renameat2(RENAME_NOREPLACE); where the file system lacks it, a
// hard link (which fails on an existing name) and removal of `from`, else an exclusive
// placeholder replaced by a rename. errno is set when the outcome is failed.
RenameOutcome renameWithoutReplace(const UniqueFd& folder, const QByteArray& from,
                                   const QByteArray& to);

// A second name for an existing file; fails with EEXIST when `to` exists.
bool hardLink(const QString& from, const QString& to);

// The result of walking down into folders.
struct FolderWalk {
    enum class Outcome {
        opened,        // folder holds the last one
        invalidName,   // a name was ".." or held a slash
        symbolicLink,  // a symbolic link stood where a folder should be
        createFailed,  // error holds errno
        openFailed,    // error holds errno
    };
    Outcome outcome = Outcome::opened;
    UniqueFd folder;
    int error = 0;
};

// Walks from base down through names, one folder at a time, creating the missing ones with mode
// 0700 (an existing folder keeps its mode) and never following a symbolic link. Empty names and
// "." are skipped; with none left, folder is base itself.
FolderWalk openSubfolders(UniqueFd base, const QStringList& names);

// What a name refers to: with Links::refuse (and always for a name in a folder) the name itself
// when it is a symbolic link, with Links::follow what the link leads to.
struct EntryInfo {
    enum class Kind { regularFile, folder, symbolicLink, other };
    Kind kind = Kind::other;
    bool ownedByCurrentUser = false;
};

std::optional<EntryInfo> entryInfo(const UniqueFd& folder, const QByteArray& name);
std::optional<EntryInfo> entryInfo(const QString& path, Links links);

// Where a symbolic link points, as written in it. nullopt when path is no link or cannot be read.
std::optional<QByteArray> symbolicLinkTarget(const QString& path);

// The names in the folder, "." and ".." aside. nullopt when it cannot be read.
std::optional<QList<QByteArray>> folderEntryNames(const UniqueFd& folder);

}  // namespace tavrine
