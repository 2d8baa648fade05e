#pragma once

// The single-instance protocol in plain C++ and POSIX, with no Qt: what the small launcher needs
// to hand a URL to the running copy without loading the application's libraries, and what the
// application's SingleInstance builds on.
//
// One running copy per user holds an exclusive flock on "instance.lock" and listens on
// "instance.sock", both in a private folder ($XDG_RUNTIME_DIR/tavrine, else /tmp/tavrine-<uid>;
// 0700, ours, not a link). A later copy connects, sends its message (a URL or nothing) as one
// line of at most kMaxMessageBytes bytes of UTF-8 ended by "\n", and waits for the answer: one
// line of at most kMaxAnswerBytes bytes, "ok" when the running copy took the message as it is,
// "partly <reason>" when it took part of it (the reason says what was left out) and
// "refused <reason>" when it took nothing. Each side checks that the other runs as the same user.
//
// A process that takes the lock and then executes the application (the launcher, or the
// application before it re-executes itself) hands the held lock on: the descriptor stays open
// across exec and its number is named in TAVRINE_INSTANCE_LOCK_FD. The lock is never let go in
// between, so two starts at the same moment cannot both believe no copy runs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrine::instance {

inline constexpr int kMaxMessageBytes = 4096;
// The answer's line, "\n" included.
inline constexpr int kMaxAnswerBytes = 2048;
// How long a later copy waits for the answer once its message is sent: the running copy answers
// when it has handled the message, on its main thread.
inline constexpr int kAnswerWaitMs = 10000;
inline constexpr const char* kSocketName = "instance.sock";
inline constexpr const char* kLockName = "instance.lock";
inline constexpr const char* kLockFdVariable = "TAVRINE_INSTANCE_LOCK_FD";
inline constexpr const char* kRelaunchedFromOption = "--relaunched-from=";
// Adds the copy to the application menu and makes it the handler of tavrine: links.
inline constexpr const char* kRegisterOption = "--register";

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

// What the running copy answers a message.
struct Answer {
    enum class Kind { accepted, partlyAccepted, refused };
    Kind kind = Kind::accepted;
    // What was left out or why nothing was taken; empty when accepted.
    std::string reason;

    static Answer accepted() { return {}; }
    static Answer partlyAccepted(std::string reason) {
        return {Kind::partlyAccepted, std::move(reason)};
    }
    static Answer refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
    bool operator==(const Answer&) const = default;
};
// The answer's line, "\n" included: at most kMaxAnswerBytes bytes, the reason cut at a character's
// boundary and without control characters.
std::string encodeAnswer(const Answer& answer);
// An answer's line without its "\n"; nullopt when it is none. A bare "refused" (what copies of
// older builds answered to an overlong message) gets a reason of its own.
std::optional<Answer> decodeAnswer(std::string_view line);
// The well-formed UTF-8 character at text[i]: its code point and its length in bytes (1 to 4);
// nullopt when none starts there.
std::optional<std::pair<char32_t, size_t>> utf8At(std::string_view text, size_t i);
// Whether c ends a line or changes the reading order of one: C0, DEL, C1, the line and paragraph
// separators and the marks, embeddings and isolates of bidirectional text.
bool isLineOrOrderControl(char32_t c);
// Text from elsewhere made safe to print on a terminal: well-formed UTF-8 without control
// characters (C0, DEL, C1); anything else becomes "?".
std::string printable(std::string_view text);

// Sends the message to the running copy and waits for its answer (kAnswerWaitMs at most). The
// running copy may still be starting: connecting is tried again until timeoutMs has passed. True
// when the running copy answered, whatever it answered (*answer); false when it could not be
// asked or gave no answer that can be read, and then *error says why ("message too long",
// "socket path unusable", "the running copy does not answer", "no answer from the running copy",
// "the running copy runs as another user", "the running copy's answer cannot be read").
bool exchange(const std::string& directory, const std::string& message, int timeoutMs,
              Answer* answer, std::string* error);
// The same, true only when the running copy took the message as it is; otherwise *error says why
// (for an answer that took part of the message or refused it: its reason).
bool forward(const std::string& directory, const std::string& message, int timeoutMs,
             std::string* error);

// What a start asks for: the first argument that is not an option, whether it was started as the
// relaunch of another copy (--relaunched-from=<pid>), whether it asks for its usage (--help, -h),
// its version (--version) or its registration with the desktop (--register). Any other argument
// that begins with "-" is an option the command does not know (the first is kept), and an
// argument after the URL is one too many (the first is kept).
struct Arguments {
    std::string url;
    bool relaunched = false;
    bool help = false;
    bool version = false;
    bool registerCopy = false;
    std::string unknownOption;
    std::string extraArgument;
};
Arguments parseArguments(int argc, char** argv);

// The exit statuses of a start that hands its URL over.
inline constexpr int kExitTaken = 0;
// The running copy refused the URL or took only part of it, or could not be asked.
inline constexpr int kExitNotTaken = 1;
// The URL is not one Tavrine takes (too long, for one); nothing was handed over or started.
inline constexpr int kExitUsage = 2;

// The first thing a start does, before any re-execution or heavy library: when another copy runs
// (it holds the lock), hands it the URL and returns this process's exit status (kExitTaken,
// kExitNotTaken with the running copy's reason, kExitUsage for a URL that is too long).
// Otherwise returns -1 and this process goes on to become the running copy; when it took the
// lock here, the lock is handed across the coming exec (see handLockAcrossExec) and the
// application adopts it. A relaunched copy, an unusable folder and a lock already handed over
// also return -1: the application decides those itself, as before. Messages go to the error
// output prefixed "tavrine: ".
int forwardToRunningCopy(int argc, char** argv, int timeoutMs = 3000);

}  // namespace tavrine::instance
