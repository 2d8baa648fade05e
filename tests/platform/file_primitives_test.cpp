/*
 * Runs the descriptor-based file helpers against real temporary folders and reads the results back
 * by path with lstat, QFile and QFileInfo, so a helper is not checked by itself alone. A test lays
 * out files, folders and links with put, link and mkdir, opens the folder as a descriptor, calls
 * the helper on names inside it, then compares modes, contents and what must still be untouched.
 * Two tests change state the whole process shares: UmaskScope puts the umask back, and the signal
 * test restores the earlier SIGUSR1 action. Failure causes travel in errno, so it has to be read
 * before another call can overwrite it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <thread>

#include "TestEnvironment.h"
#include "platform/foundation/FilePrimitives.h"

using namespace tavrine;

namespace {

// Sets the process's umask for the scope.
class UmaskScope {
public:
    // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
    // one. The mask belongs to the process, not the thread.
    explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

// lstat reports on a link itself instead of its target, and 07777 drops the file type bits. If
// lstat fails, st stays zeroed and the result is 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The marker keeps a missing or unreadable file distinct from an empty one.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A failed ASSERT here returns only from put; the calling test goes on. The QFile destructor
// flushes and closes, so the bytes are on the file when put returns.
void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// symlink() does not look at the target, so this also makes links that lead nowhere.
void link(const QString& target, const QString& at) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()),
              0);
}

}  // namespace

// Both ways of naming the new file, under umasks that would narrow or leave the mode.
TEST(FilePrimitives, ExclusiveCreateMakesOwnerOnlyFilesWhateverTheUmask) {
    // Only 0277 touches the owner's bits: a plain create with 0600 would end up as 0600 & ~0277 =
    // 0400. The other three masks leave 0600 as it is.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // Made before the mask changes, so the mask cannot take write permission from the folder
        // the files go into.
        const QString dir = test::makeTempFolder();
        const UmaskScope scope(mask);
        const UniqueFd folder = openFolder(dir, Links::refuse);
        ASSERT_TRUE(folder.valid());

        UniqueFd byName = createExclusiveFile(folder, "in-folder");
        ASSERT_TRUE(byName.valid());
        EXPECT_TRUE(writeAll(byName, "abc"));
        UniqueFd byPath = createExclusiveFile(dir + "/by-path");
        ASSERT_TRUE(byPath.valid());

        EXPECT_EQ(modeOf(dir + "/in-folder"), 0600u);
        EXPECT_EQ(modeOf(dir + "/by-path"), 0600u);
        EXPECT_EQ(contentOf(dir + "/in-folder"), "abc");
        // Without this flag the descriptor would stay open in programs the process executes.
        EXPECT_EQ(::fcntl(byPath.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

// Something already has the name: a file, or a link (even one leading nowhere yet).
TEST(FilePrimitives, ExclusiveCreateRefusesAnExistingNameAndLeavesItAlone) {
    struct Case {
        const char* name;
        bool viaLink;
    };
    for (const Case& c : {Case{"file", false}, Case{"dangling link", true}}) {
        SCOPED_TRACE(c.name);
        const QString dir = test::makeTempFolder();
        // Only the path is built; nothing is created there. A create that followed the link would
        // make this file, which the check after the loop would notice.
        const QString outside = test::makeTempFolder() + "/planted";
        if (c.viaLink)
            link(outside, dir + "/name");
        else
            put(dir + "/name", "kept");

        // Both overloads meet the same entry: the first attempt must fail without changing it, or
        // the second would not find it as it was.
        for (const bool byPath : {false, true}) {
            const UniqueFd folder = openFolder(dir, Links::refuse);
            UniqueFd fd =
                byPath ? createExclusiveFile(dir + "/name") : createExclusiveFile(folder, "name");
            EXPECT_FALSE(fd.valid());
            // folder and fd are still open here; closing them at the end of the pass could change
            // errno.
            EXPECT_EQ(errno, EEXIST);
        }
        if (c.viaLink) {
            EXPECT_FALSE(QFileInfo::exists(outside));
            EXPECT_TRUE(QFileInfo(dir + "/name").isSymLink());
        } else {
            EXPECT_EQ(contentOf(dir + "/name"), "kept");
        }
    }
}

TEST(FilePrimitives, WriteExclusiveFileWritesOnlyNewFiles) {
    const QString dir = test::makeTempFolder();
    ASSERT_TRUE(writeExclusiveFile(dir + "/new", "payload"));
    EXPECT_EQ(contentOf(dir + "/new"), "payload");
    EXPECT_EQ(modeOf(dir + "/new"), 0600u);

    EXPECT_FALSE(writeExclusiveFile(dir + "/new", "other"));
    // Copied at once, before the checks and later calls can change errno.
    const int existing = errno;
    EXPECT_EQ(existing, EEXIST);
    EXPECT_EQ(contentOf(dir + "/new"), "payload");
    // A folder that is not there: nothing is made.
    EXPECT_FALSE(writeExclusiveFile(dir + "/missing/new", "x"));
    const int missing = errno;
    EXPECT_EQ(missing, ENOENT);
}

TEST(FilePrimitives, RenameWithoutReplaceNeverReplacesTheTarget) {
    struct Case {
        const char* name;
        bool sourceExists;
        bool targetExists;
        RenameOutcome outcome;
        // 0 means errno is not compared; for a taken name the outcome alone tells the cause.
        int error;
    };
    const Case cases[] = {
        {"free name", true, false, RenameOutcome::renamed, 0},
        {"taken name", true, true, RenameOutcome::targetExists, 0},
        {"no source", false, false, RenameOutcome::failed, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = test::makeTempFolder();
        if (c.sourceExists) put(dir + "/from", "source");
        if (c.targetExists) put(dir + "/to", "target");
        const UniqueFd folder = openFolder(dir, Links::refuse);
        errno = 0;
        const RenameOutcome outcome = renameWithoutReplace(folder, "from", "to");
        const int error = errno;
        EXPECT_EQ(outcome, c.outcome);
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }

        if (c.outcome == RenameOutcome::renamed) {
            EXPECT_FALSE(QFileInfo::exists(dir + "/from"));
            EXPECT_EQ(contentOf(dir + "/to"), "source");
        } else if (c.outcome == RenameOutcome::targetExists) {
            EXPECT_EQ(contentOf(dir + "/from"), "source");
            EXPECT_EQ(contentOf(dir + "/to"), "target");
        } else {
            EXPECT_FALSE(QFileInfo::exists(dir + "/to"));
        }
    }
}

TEST(FilePrimitives, RenameReplacingTakesOverTheName) {
    const QString dir = test::makeTempFolder();
    put(dir + "/from", "new");
    put(dir + "/to", "old");
    const UniqueFd folder = openFolder(dir, Links::refuse);
    ASSERT_TRUE(renameReplacing(folder, "from", "to"));
    EXPECT_EQ(contentOf(dir + "/to"), "new");
    EXPECT_FALSE(QFileInfo::exists(dir + "/from"));
}

// The walk starts in base; "outside" is a folder elsewhere that links in base try to lead to.
TEST(FilePrimitives, FolderWalkCreatesOwnerOnlyFoldersAndRefusesLinks) {
    using Outcome = FolderWalk::Outcome;
    struct Case {
        const char* name;
        QStringList
            prepare;  // "d:<path>" a folder, "l:<path>" a link to outside, "f:<path>" a file
        // Names walked one by one from base. Empty names and "." add nothing, so {"", ".", ""}
        // reaches base itself.
        QStringList walk;
        Outcome outcome;
        QString reached;  // below base, for an opened walk
        // Compared in each case, so outcomes other than openFailed must leave the walk's error at
        // 0.
        int error = 0;
    };
    // Steps in prepare run in order, so "d:a" has to come before "l:a/b". In "link between" the
    // walk enters a, meets the link at b and must stop there, without making c in the outside
    // folder.
    const Case cases[] = {
        {"all missing", {}, {"a", "b", "c"}, Outcome::opened, "a/b/c"},
        {"some there", {"d:a"}, {"a", "b"}, Outcome::opened, "a/b"},
        {"nothing to walk", {}, {"", ".", ""}, Outcome::opened, ""},
        {"link first", {"l:a"}, {"a", "b"}, Outcome::symbolicLink, {}},
        {"link between", {"d:a", "l:a/b"}, {"a", "b", "c"}, Outcome::symbolicLink, {}},
        {"link last", {"d:a", "l:a/b"}, {"a", "b"}, Outcome::symbolicLink, {}},
        {"parent", {"d:a"}, {"a", "..", "b"}, Outcome::invalidName, {}},
        {"slash in a name", {}, {"a/b"}, Outcome::invalidName, {}},
        {"file in the way", {"f:a"}, {"a", "b"}, Outcome::openFailed, {}, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString base = test::makeTempFolder();
        const QString outside = test::makeTempFolder();
        const UmaskScope scope(0277);  // would leave new folders without write permission
        for (const QString& step : c.prepare) {
            const QString path = base + "/" + step.mid(2);
            if (step.startsWith("d:")) {
                ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
                // Under the 0277 mask mkdir gives 0700 & ~0277 = 0500, where nothing could be put
                // inside. chmod ignores the mask, and 0750 differs from the 0700 of new folders,
                // so the mode later shows which folders the walk left alone.
                ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0750), 0);
            }
            if (step.startsWith("l:")) link(outside, path);
            if (step.startsWith("f:")) put(path, "x");
        }
        // Links::follow covers base only; links among the walked names are still refused.
        FolderWalk walk = openSubfolders(openFolder(base, Links::follow), c.walk);

        EXPECT_EQ(walk.outcome, c.outcome);
        EXPECT_EQ(walk.error, c.error);
        EXPECT_EQ(walk.folder.valid(), c.outcome == Outcome::opened);
        // Checked for refused walks too: a folder made through a link would show up here.
        EXPECT_TRUE(QDir(outside).isEmpty());
        if (c.outcome != Outcome::opened) continue;
        // The descriptor is the folder reached; the new folders are 0700, the old ones as they
        // were.
        UniqueFd marker = createExclusiveFile(walk.folder, "marker");
        EXPECT_TRUE(marker.valid());
        // The marker was created through the descriptor and is looked up by path, which ties the
        // two to the same folder.
        const QString reached = c.reached.isEmpty() ? base : base + "/" + c.reached;
        EXPECT_TRUE(QFileInfo::exists(reached + "/marker"));
        QString below = base;
        for (const QString& name : c.reached.split('/', Qt::SkipEmptyParts)) {
            below += "/" + name;
            // Cutting base and its slash gives the form used in prepare. For "some there", base/a
            // becomes "d:a", which is listed, so 0750; base/a/b becomes "d:a/b", which is not, so
            // 0700.
            const bool existed = c.prepare.contains("d:" + below.mid(base.size() + 1));
            EXPECT_EQ(modeOf(below), existed ? 0750u : 0700u) << below.toStdString();
        }
    }
}

// A blocked write into a full pipe returns early when a signal arrives: with some bytes taken, or
// with EINTR when none were. The reader sends one before every read, so both happen many times.
TEST(FilePrimitives, WriteAllFinishesWritesCutShortBySignals) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);

    struct sigaction action {};
    struct sigaction previous {};
    // The handler does nothing but must exist: the default action of SIGUSR1 ends the process, and
    // an ignored signal would not interrupt the write.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted write comes back to writeAll
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // 64 times the 4096 bytes requested for the pipe, so the writer has to wait for the reader
    // again and again.
    QByteArray data(256 * 1024, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so lost or repeated blocks show.
    // Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in the low eight bits.
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // Taken outside the lambda, where pthread_self() would name the reader. The signal has to
    // reach the thread blocked in writeAll.
    const pthread_t writer = ::pthread_self();
    QByteArray received;
    std::thread reader([&] {
        char buffer[1000];
        for (;;) {
            ::pthread_kill(writer, SIGUSR1);
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            // read() returns 0 once the write end is closed and the pipe is drained, which is the
            // normal way out.
            if (n <= 0) break;
            received.append(buffer, n);
        }
    });
    EXPECT_TRUE(writeAll(writeEnd, data));
    // Must come before join: while the write end is open the reader waits for more data and never
    // finishes.
    writeEnd.reset();
    // The reader may signal until it ends, so the earlier action is restored only after this.
    // Joining also makes received safe to read from this thread.
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(received.size(), data.size());
    // Compared as a bool so that a mismatch does not print both buffers.
    EXPECT_TRUE(received == data);
}

TEST(FilePrimitives, FolderEntriesAndWhatTheyAreWithoutFollowingLinks) {
    const QString dir = test::makeTempFolder();
    put(dir + "/file", "x");
    ASSERT_TRUE(QDir().mkdir(dir + "/folder"));
    link(dir + "/folder", dir + "/link");
    const UniqueFd folder = openFolder(dir, Links::refuse);

    std::optional<QList<QByteArray>> names = folderEntryNames(folder);
    ASSERT_TRUE(names);
    // Folder entries come in no fixed order, so they are sorted before comparing.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (QList<QByteArray>{"file", "folder", "link"}));
    // The folder stays usable after the listing.
    EXPECT_TRUE(folderEntryNames(folder).has_value());

    using Kind = EntryInfo::Kind;
    EXPECT_EQ(entryInfo(folder, "file")->kind, Kind::regularFile);
    EXPECT_TRUE(entryInfo(folder, "file")->ownedByCurrentUser);
    EXPECT_EQ(entryInfo(folder, "link")->kind, Kind::symbolicLink);
    // The same path gives two answers: refuse describes the link itself, follow the folder it
    // leads to.
    EXPECT_EQ(entryInfo(dir + "/link", Links::refuse)->kind, Kind::symbolicLink);
    EXPECT_EQ(entryInfo(dir + "/link", Links::follow)->kind, Kind::folder);
    EXPECT_FALSE(entryInfo(folder, "missing"));
    // The target comes back as the bytes stored in the link, not as a resolved path.
    EXPECT_EQ(symbolicLinkTarget(dir + "/link"), QFile::encodeName(dir + "/folder"));
    EXPECT_FALSE(symbolicLinkTarget(dir + "/file"));

    // A link to a folder is not opened as one when links are refused.
    EXPECT_FALSE(openFolder(dir + "/link", Links::refuse).valid());
    EXPECT_TRUE(openFolder(dir + "/link", Links::follow).valid());
    EXPECT_TRUE(removeEntry(folder, "file"));
    // The folder is empty, so it is refused for being a folder, not for what it holds.
    EXPECT_FALSE(removeEntry(folder, "folder"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/file"));
}
