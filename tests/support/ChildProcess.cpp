/*
 * Lets a test run code in a forked child whose identity and mounts can change without touching the
 * test process. The child's report travels back over a pipe and its result through the exit
 * status. A body that needs its own file system mounts it first, while still root, and then
 * switches account, since the switch cannot be undone. Shared folders are given to that same
 * account, so the child can write in them.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrine::test {

namespace {

void writeAllTo(int fd, const QByteArray& data) {
    const char* p = data.constData();
    size_t left = static_cast<size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A failed write ends the loop quietly, so the parent then gets a shortened report.
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

QByteArray because(const char* what) {
    return QByteArray(what) + ": " + std::strerror(errno);
}

int makeOwnerWritable(const char* path, const struct stat* st, int type, FTW*) {
    // Deleting an entry needs write and search permission on its folder, so only folders are
    // changed: 0555 becomes 0755.
    if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

}  // namespace

ChildOutcome runInChild(const std::function<int(QByteArray& report)>& body) {
    ChildOutcome outcome;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.report = because("pipe");
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.report = because("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return outcome;
    }
    if (pid == 0) {
        ::close(fds[0]);
        QByteArray report;
        const int code = body(report);
        writeAllTo(fds[1], report);
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    char buffer[4096];
    // Reads until end of file before waiting: a report larger than the pipe's buffer would
    // otherwise block the child in write while the parent blocked in waitpid.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.report.append(buffer, n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 77 gives 77, while death by a signal gives -1.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

Account unprivilegedAccount() {
    Account account{65534, 65534};
    if (const passwd* entry = ::getpwnam("nobody")) {
        account.uid = entry->pw_uid;
        account.gid = entry->pw_gid;
    }
    return account;
}

Account childAccount() {
    if (::geteuid() == 0) return unprivilegedAccount();
    return Account{::geteuid(), ::getegid()};
}

bool becomeChildAccount(QByteArray* why) {
    if (::geteuid() != 0) return true;
    const Account account = unprivilegedAccount();
    // The user id changes last, because dropping groups and setting the group id need the
    // privileges it gives up.
    if (::setgroups(0, nullptr) != 0) {
        *why = because("setgroups");
        return false;
    }
    if (::setresgid(account.gid, account.gid, account.gid) != 0) {
        *why = because("setresgid");
        return false;
    }
    if (::setresuid(account.uid, account.uid, account.uid) != 0) {
        *why = because("setresuid");
        return false;
    }
    return true;
}

bool mountPrivateTmpfs(const QString& folder, const QByteArray& options, QByteArray* why) {
    // The new namespace starts as a copy of the parent's mounts, sharing included, so propagation
    // is cut before the tmpfs is mounted.
    if (::unshare(CLONE_NEWNS) != 0) {
        *why = because("unshare(CLONE_NEWNS)");
        return false;
    }
    // Nothing mounted here reaches the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = because("mount --make-rprivate /");
        return false;
    }
    if (::mount("tavrine-test", QFile::encodeName(folder).constData(), "tmpfs", 0,
                options.constData()) != 0) {
        *why = because("mount tmpfs");
        return false;
    }
    return true;
}

SharedTempFolder::SharedTempFolder() {
    QByteArray name =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/tavrine-shared-XXXXXX"));
    if (!::mkdtemp(name.data())) std::abort();
    m_path = QFile::decodeName(name);
    const Account account = childAccount();
    // Without root the folder already belongs to the current user, so a failed chown matters only
    // to root.
    if (::chown(name.constData(), account.uid, account.gid) != 0 && ::geteuid() == 0) std::abort();
    ::chmod(name.constData(), 0755);
}

SharedTempFolder::~SharedTempFolder() {
    const QByteArray native = QFile::encodeName(m_path);
    ::nftw(native.constData(), &makeOwnerWritable, 16, FTW_PHYS);
    QDir(m_path).removeRecursively();
}

}  // namespace tavrine::test
