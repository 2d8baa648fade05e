/*
 * Decides, in plain POSIX calls, which process is the running copy and carries a later copy's
 * message to it. A process that gets the lock on the folder's lock file passes the descriptor
 * through exec, with its number in the environment, and the program executed next adopts it from
 * there. A process that finds the lock held connects to the socket in the same folder, sends one
 * line and reads one line back. The lock belongs to the open file, not to the process, so a handed
 * descriptor must be adopted before the lock file is opened anew: a second opening would find the
 * lock taken.
 */
#include "platform/system/SingleInstancePosix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrine::instance {

namespace {

// Monotonic time, so that a change of the wall clock neither stretches nor cuts a timeout. The
// values make sense only as differences.
long long nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void sleepMs(int ms) {
    // The nanoseconds must stay below one second: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
    // An interrupted nanosleep writes the time left into ts, so the next turn sleeps just the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// "/a//b/./c/" -> "/a/b/c": enough cleaning for a folder named by an environment variable.
std::string cleanedPath(const std::string& path) {
    std::string out;
    size_t i = 0;
    // One path component each turn, appended with its own slash in front; this is what merges
    // repeated slashes and drops a trailing one.
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const size_t end = path.find('/', i);
        const std::string part = path.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? path.size() : end;
        if (part.empty() || part == ".") continue;
        // Takes back the last component by text alone, without asking the file system: "/a/../b"
        // gives "/b". At the root there is nothing to take back and out stays empty.
        if (part == "..") {
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// The text may come from the other process, hence the pass through printable before it reaches the
// terminal.
void complain(const std::string& text) {
    std::fprintf(stderr, "tavrine: %s\n", printable(text).c_str());
}

// The answer's reason on one line: control characters (and those that change the reading order)
// become spaces, malformed UTF-8 "?", and the text is cut at a character's boundary to at most
// maxBytes bytes.
std::string oneLine(std::string_view text, size_t maxBytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto decoded = utf8At(text, i);
        // A malformed byte is stepped over alone, so decoding picks up again at the very next
        // byte.
        const size_t length = decoded ? decoded->second : 1;
        std::string_view piece = decoded ? text.substr(i, length) : std::string_view("?");
        if (decoded && isLineOrOrderControl(decoded->first)) piece = " ";
        // Checked before appending, so a character goes in whole or not at all: with maxBytes 4,
        // "abc" followed by a two-byte character ends as "abc".
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
        i += length;
    }
    return out;
}

}  // namespace

std::string defaultDirectoryPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty value is passed over for the folder in /tmp. "/run/user/1000/" gives
    // "/run/user/1000/tavrine".
    if (runtime && runtime[0] == '/') {
        std::string dir = cleanedPath(runtime);
        if (dir != "/") dir += '/';
        return dir + "tavrine";
    }
    return "/tmp/tavrine-" + std::to_string(::getuid());
}

// Creates the last component only; the parent must exist. A folder already there is accepted as it
// is or refused, its mode is not changed.
bool makePrivateDirectory(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a link, so a link at this path fails the directory test below even
    // when it points to a suitable folder. Mode 0750 fails too, since 0750 & 077 is 050.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string socketPath(const std::string& directory) {
    return directory + '/' + kSocketName;
}

std::string lockPath(const std::string& directory) {
    return directory + '/' + kLockName;
}

// Opens without locking; on -1 errno tells the caller why. Close-on-exec keeps programs started
// later from holding the lock along with this one, and O_NOFOLLOW makes a link in the file's place
// an error.
int openLockFile(const std::string& directory) {
    return ::open(lockPath(directory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Does not wait. The two failures are kept apart because forwardToRunningCopy contacts another
// copy only when the lock is really held.
LockResult tryLock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::taken;
    return errno == EWOULDBLOCK ? LockResult::heldByAnother : LockResult::failed;
}

// The descriptor keeps its number and its lock across exec once close-on-exec is cleared. On false
// the flag may be cleared already, so the caller has to close the descriptor.
bool handLockAcrossExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
    return ::setenv(kLockFdVariable, std::to_string(fd).c_str(), 1) == 0;
}

bool lockWasHandedOver() {
    const char* value = std::getenv(kLockFdVariable);
    return value && value[0] != '\0';
}

int adoptHandedLock(const std::string& directory) {
    const char* value = std::getenv(kLockFdVariable);
    if (!value) return -1;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(value, &end, 10);
    // strtol reports overflow only through errno, which is why it was zeroed. Numbers up to 2 are
    // the standard streams.
    const bool wellFormed =
        errno == 0 && end != value && *end == '\0' && parsed > 2 && parsed < 1'000'000;
    ::unsetenv(kLockFdVariable);
    // The variable is gone by now, also when the value is refused, so programs started from here
    // do not inherit it.
    if (!wellFormed) return -1;
    const int fd = static_cast<int>(parsed);
    // Only the lock file of this folder counts, and only while this process holds its lock.
    struct stat held {
    }, expected{};
    // Device and inode together identify the file, so a number that now stands for some other
    // file, or a lock file replaced at its path, is not adopted.
    if (::fstat(fd, &held) != 0 || ::lstat(lockPath(directory).c_str(), &expected) != 0 ||
        !S_ISREG(held.st_mode) || held.st_dev != expected.st_dev || held.st_ino != expected.st_ino)
        return -1;
    // Sets again the flag that handLockAcrossExec cleared, so that the lock goes no further than
    // this program.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
    // The same open file holds it already: taking it again succeeds at once.
    if (tryLock(fd) != LockResult::taken) return -1;
    return fd;
}

// Decodes the character starting at byte i, which must lie inside the text, and gives its code
// point and length in bytes; nothing when the bytes there are not well-formed UTF-8.
std::optional<std::pair<char32_t, size_t>> utf8At(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair<char32_t, size_t>(lead, 1);
    size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    // Keeps the lead byte's payload: the mask is 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For c3 a9
    // that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
    char32_t code = lead & (0x3f >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // Refuses what the lead byte alone does not rule out: overlong forms (e0 80 80 gives 0, below
    // 0x800), surrogates, and values past the last code point (f4 90 80 80 gives 0x110000).
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    return std::pair<char32_t, size_t>(code, length);
}

// Covers the C0 and C1 controls and DEL, which can drive a terminal, then the Unicode line
// separators and the marks that change text direction. Tab and newline count as well.
bool isLineOrOrderControl(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x061c || c == 0x200e ||
           c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Unlike oneLine, puts "?" for a control character and sets no limit on length: an escape followed
// by "[31m" becomes "?[31m".
std::string printable(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto decoded = utf8At(text, i);
        if (!decoded || isLineOrOrderControl(decoded->first)) {
            out += '?';
            i += decoded ? decoded->second : 1;
            continue;
        }
        out.append(text.substr(i, decoded->second));
        i += decoded->second;
    }
    return out;
}

std::string encodeAnswer(const Answer& answer) {
    const char* word = "ok";
    switch (answer.kind) {
        case Answer::Kind::accepted:
            return "ok\n";
        case Answer::Kind::partlyAccepted:
            word = "partly ";
            break;
        case Answer::Kind::refused:
            word = "refused ";
            break;
    }
    std::string line = word;
    // The 1 is for the newline: the whole line fits in kMaxAnswerBytes, where exchange stops
    // reading.
    line += oneLine(answer.reason, kMaxAnswerBytes - line.size() - 1);
    line += '\n';
    return line;
}

// Trailing blanks go first, so "refused " with an empty reason still matches its bare word. "ok"
// must be the whole line; an unknown first word gives nothing.
std::optional<Answer> decodeAnswer(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line == "ok") return Answer::accepted();
    // The word must end the line or be followed by a space, so a longer word that merely begins
    // with it does not match.
    const auto startsWith = [&](std::string_view word) {
        return line.substr(0, word.size()) == word &&
               (line.size() == word.size() || line[word.size()] == ' ');
    };
    const auto rest = [&](std::string_view word) {
        std::string_view r = line.substr(word.size());
        while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
        return std::string(r);
    };
    if (startsWith("partly")) {
        std::string reason = rest("partly");
        if (reason.empty()) reason = "the running copy took only part of the request";
        return Answer::partlyAccepted(std::move(reason));
    }
    if (startsWith("refused")) {
        std::string reason = rest("refused");
        if (reason.empty()) reason = "the running copy refused the message";
        return Answer::refused(std::move(reason));
    }
    return std::nullopt;
}

// True means that an answer came and was understood, even a refusal; the caller has to look at its
// kind. On false no answer is stored and error says why.
bool exchange(const std::string& directory, const std::string& message, int timeoutMs,
              Answer* answer, std::string* error) {
    std::string ignored;
    std::string& why = error ? *error : ignored;
    // The receiver ends a message at its first newline, so one inside would cut it short.
    if (message.size() > static_cast<size_t>(kMaxMessageBytes) ||
        message.find('\n') != std::string::npos) {
        why = "message too long";
        return false;
    }
    const std::string path = socketPath(directory);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, which leaves room for the terminating
    // zero that addr already holds.
    if (directory.empty() || path.size() >= sizeof addr.sun_path) {
        why = "socket path unusable";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    // timeoutMs limits the connection attempts alone; the wait for the answer has its own limit,
    // kAnswerWaitMs. Even with a timeout of 0 one attempt is made.
    const long long start = nowMs();
    int fd = -1;
    // The running copy may still be starting: try again until the time is up.
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd);
        // Each attempt gets a new socket, since the state of one whose connect failed is not
        // specified. The -1 also marks failure if the time is up.
        fd = -1;
        if (nowMs() - start >= timeoutMs) break;
        sleepMs(50);
    }
    if (fd < 0) {
        why = "the running copy does not answer";
        return false;
    }
    // The folder is ours alone; the listener must be ours too, since its answer is printed.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        peer.uid != ::getuid()) {
        ::close(fd);
        why = "the running copy runs as another user";
        return false;
    }
    const std::string line = message + '\n';
    size_t sent = 0;
    while (sent < line.size()) {
        // If the peer has closed, MSG_NOSIGNAL turns the SIGPIPE that would end this process into
        // an error. A partial send goes on from where it stopped.
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // One line, read up to its end and no further than the answer's limit.
    std::string received;
    const long long sentAt = nowMs();
    // Skipped when the message was not sent whole; received then stays empty and the result is "no
    // answer".
    while (sent == line.size() && received.find('\n') == std::string::npos &&
           received.size() < static_cast<size_t>(kMaxAnswerBytes) &&
           nowMs() - sentAt < kAnswerWaitMs) {
        pollfd p{fd, POLLIN, 0};
        // Short waits, so that the overall time limit is looked at again at least about every 100
        // ms while nothing arrives.
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[256];
        // At least 1 here by the loop's condition, so a read of 0 bytes means that the peer
        // closed.
        const size_t room = static_cast<size_t>(kMaxAnswerBytes) - received.size();
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t newline = received.find('\n');
    if (newline == std::string::npos) {
        why = received.empty() ? "no answer from the running copy"
                               : "the running copy's answer cannot be read";
        return false;
    }
    const std::optional<Answer> decoded =
        decodeAnswer(std::string_view(received).substr(0, newline));
    if (!decoded) {
        why = "the running copy's answer cannot be read";
        return false;
    }
    if (answer) *answer = *decoded;
    return true;
}

// Reduces the answer to yes or no: a partly accepted message counts as false, with its reason in
// error. On true error is left untouched.
bool forward(const std::string& directory, const std::string& message, int timeoutMs,
             std::string* error) {
    Answer answer;
    std::string why;
    const bool answered = exchange(directory, message, timeoutMs, &answer, &why);
    if (answered && answer.kind == Answer::Kind::accepted) return true;
    if (error) *error = answered ? answer.reason : why;
    return false;
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    bool haveURL = false;
    const size_t optionLength = std::strlen(kRelaunchedFromOption);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            arguments.help = true;
            continue;
        }
        if (std::strcmp(a, "--version") == 0) {
            arguments.version = true;
            continue;
        }
        if (std::strcmp(a, kRegisterOption) == 0) {
            arguments.registerCopy = true;
            continue;
        }
        if (std::strncmp(a, kRelaunchedFromOption, optionLength) == 0) {
            char* end = nullptr;
            const long long pid = std::strtoll(a + optionLength, &end, 10);
            // The number must follow the option in the same argument and be positive. Its value is
            // not kept, and a malformed one falls through to the checks below.
            if (end != a + optionLength && *end == '\0' && pid > 0) {
                arguments.relaunched = true;
                continue;
            }
        }
        // A lone "-" is not an option and counts as an ordinary argument. Of several unknown
        // options the first is kept.
        if (a[0] == '-' && a[1] != '\0') {
            if (arguments.unknownOption.empty()) arguments.unknownOption = a;
            continue;
        }
        // A flag of its own, because an empty argument also takes the URL's place while leaving
        // url empty.
        if (!haveURL) {
            arguments.url = a;
            haveURL = true;
        } else if (arguments.extraArgument.empty()) {
            arguments.extraArgument = a;
        }
    }
    return arguments;
}

// Returns -1 when this process should go on and start the application, otherwise the exit code to
// end with.
int forwardToRunningCopy(int argc, char** argv, int timeoutMs) {
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.url.size() > static_cast<size_t>(kMaxMessageBytes)) {
        std::fprintf(stderr, "tavrine: the URL is longer than %d bytes\n", kMaxMessageBytes);
        return kExitUsage;
    }
    // A relaunch waits for the copy it replaces; a handed lock is already ours.
    if (arguments.relaunched || lockWasHandedOver()) return -1;
    const std::string directory = defaultDirectoryPath();
    // Trouble with the folder or the lock file does not end the start here: the application makes
    // its own attempt in tryBecomePrimary and keeps the error.
    if (!makePrivateDirectory(directory)) return -1;
    const int fd = openLockFile(directory);
    if (fd < 0) return -1;
    switch (tryLock(fd)) {
        case LockResult::taken:
            // The descriptor stays open on purpose: closing it would release the lock before the
            // application adopts it.
            if (handLockAcrossExec(fd)) return -1;
            // The lock could not be kept across exec: let it go and let the application decide.
            ::close(fd);
            return -1;
        case LockResult::failed:
            ::close(fd);
            return -1;
        case LockResult::heldByAnother:
            break;
    }
    ::close(fd);
    // Another copy runs: it gets the URL, this one ends with what it answered.
    Answer answer;
    std::string error;
    if (!exchange(directory, arguments.url, timeoutMs, &answer, &error)) {
        complain(error);
        return kExitNotTaken;
    }
    if (answer.kind == Answer::Kind::accepted) {
        // A plain second start does nothing there: say where the running copy is.
        if (arguments.url.empty()) complain("Tavrine is running already");
        return kExitTaken;
    }
    // A partly accepted URL ends here as well, with its reason printed and the same exit code as a
    // refusal.
    complain(answer.reason);
    return kExitNotTaken;
}

}  // namespace tavrine::instance
