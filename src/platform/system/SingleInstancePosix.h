#pragma once

// The single-instance protocol in plain C++ and POSIX, with no Qt: what the small launcher needs
// to hand a URL to the running copy without loading the application's libraries, and what the
// application's SingleInstance builds on.
//
// One running copy per user holds an exclusive flock on "instance.lock" and listens on
// "instance.sock", both in a private folder ($XDG_RUNTIME_DIR/tavrine, else /tmp/tavrine-<uid>;
// 0700, ours, not a link). A later copy connects, sends its message (a URL or nothing) as one
// line of at most kMaxMessageBytes bytes of UTF-8 ended by "\n", and waits for "ok\n".
//
// A process that takes the lock and then executes the application (the launcher, or the
// application before it re-executes itself) hands the held lock on: the descriptor stays open
// across exec and its number is named in TAVRINE_INSTANCE_LOCK_FD. The lock is never let go in
// between, so two starts at the same moment cannot both believe no copy runs.

#include <string>

namespace tavrine::instance {

inline constexpr int kMaxMessageBytes = 4096;
inline constexpr const char* kSocketName = "instance.sock";
inline constexpr const char* kLockName = "instance.lock";
inline constexpr const char* kLockFdVariable = "TAVRINE_INSTANCE_LOCK_FD";
inline constexpr const char* kRelaunchedFromOption = "--relaunched-from=";

// The private folder's path (not created): $XDG_RUNTIME_DIR/tavrine when that variable holds an
// absolute path, else /tmp/tavrine-<uid>.
std::string defaultDirectoryPath();
// Creates the folder 0700 when missing; true when it is a real folder (not a link) owned by us
// with no access for others.
bool makePrivateDirectory(const std::string& path);

std::string socketPath(const std::string& directory);
std::string lockPath(const std::string& directory);

// Opens (creating 0600) the lock file of the folder, close-on-exec. -1 with errno on failure.
int openLockFile(const std::string& directory);

enum class LockResult { taken, heldByAnother, failed };
LockResult tryLock(int fd);

// Keeps the held lock across the next exec: clears close-on-exec and names the descriptor in
// TAVRINE_INSTANCE_LOCK_FD.
bool handLockAcrossExec(int fd);
// The lock handed over by the process this one was executed from, when it is the lock file of
// directory and is held by this process; -1 otherwise. Takes the variable out of the environment
// and makes the descriptor close-on-exec again, so that no child inherits either.
int adoptHandedLock(const std::string& directory);
// Whether a handed-over lock is named in the environment (not yet adopted).
bool lockWasHandedOver();

// Sends the message to the running copy and waits for its answer. The running copy may still be
// starting: connecting is tried again until timeoutMs has passed. On failure *error says why
// ("message too long", "socket path unusable", "the running copy does not answer", "no answer
// from the running copy", "the running copy refused the message").
bool forward(const std::string& directory, const std::string& message, int timeoutMs,
             std::string* error);

// What a start asks for: the first argument that is not an option, and whether it was started
// as the relaunch of another copy (--relaunched-from=<pid>).
struct Arguments {
    std::string url;
    bool relaunched = false;
};
Arguments parseArguments(int argc, char** argv);

// The first thing a start does, before any re-execution or heavy library: when another copy runs
// (it holds the lock), hands it the URL and returns this process's exit status (0 handed over,
// 1 not answered, 2 URL too long). Otherwise returns -1 and this process goes on to become the
// running copy; when it took the lock here, the lock is handed across the coming exec (see
// handLockAcrossExec) and the application adopts it. A relaunched copy, an unusable folder and a
// lock already handed over also return -1: the application decides those itself, as before.
// Messages go to the error output prefixed "tavrine: ".
int forwardToRunningCopy(int argc, char** argv, int timeoutMs = 3000);

}  // namespace tavrine::instance
