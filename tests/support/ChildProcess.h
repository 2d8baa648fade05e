#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <functional>

namespace tavrine::test {

// What a child process run by runInChild ended with.
struct ChildOutcome {
    static constexpr int skipped = 77;  // the child could not set up what the test needs

    int exitCode = -1;  // -1: it was ended by a signal, or could not be started
    QByteArray report;  // what the child wrote for the parent
};

// Runs body in a forked child process and waits for it to end. body writes what the parent should
// know into its report and returns the child's exit code; the child ends with _exit, so nothing of
// the parent's (exit handlers, the test framework's results) runs twice. Only the calling thread
// goes on in the child: body must not wait for other threads or for the event loop.
ChildOutcome runInChild(const std::function<int(QByteArray& report)>& body);

// The account a test becomes to act as a user who is not root: "nobody", else uid and gid 65534.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};
// The account the child acts as: unprivilegedAccount() when the tests run as root, else the
// current user.
Account childAccount();
Account unprivilegedAccount();

// In a child: becomes childAccount() (supplementary groups dropped; real, effective and saved
// ids). Nothing to do when the tests do not run as root. False with the reason when the system
// does not allow the change.
bool becomeChildAccount(QByteArray* why);

// In a child, before becoming another account: a mount namespace of its own with a fresh tmpfs at
// folder (options as mount(8) takes them), so the folder is on a file system of its own. False
// with the reason when the system does not allow it.
bool mountPrivateTmpfs(const QString& folder, const QByteArray& options, QByteArray* why);

// A fresh folder under the system's temporary folder that childAccount() owns (a test's own home
// is for the test's user alone). Removed with everything below it, read-only folders included,
// when the object goes.
class SharedTempFolder {
public:
    SharedTempFolder();
    ~SharedTempFolder();
    SharedTempFolder(const SharedTempFolder&) = delete;
    SharedTempFolder& operator=(const SharedTempFolder&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

}  // namespace tavrine::test
