// The `tavrine` command: hands its URL to the running copy, as cheaply as starting a small
// program, or becomes the application. Plain C++ and POSIX, no Qt: when another copy runs, none
// of the application's libraries is loaded. Otherwise this process executes the application
// beside it ("tavrine-app" in the same folder), keeping its process id, its arguments and the
// single-instance lock taken here.
//
// A URL that Tavrine cannot take at all is refused here, before anything is handed over or
// started; the running copy answers for the rest, and this command prints what it was told.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/URLSchemeRequest.h"
#include "platform/system/SingleInstancePosix.h"

namespace {

constexpr const char* kApplicationName = "tavrine-app";

// The folder of this executable, links resolved; the name it had when a newer build has been
// installed over it since.
std::string ownDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The usage, to out: the command's forms, its URLs and its exit statuses.
void printUsage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: tavrine [URL]\n"
        "       tavrine --help | --version | --register\n"
        "\n"
        "Starts Tavrine, the screenshot tool in the tray, or hands the URL to the copy that runs\n"
        "already. Without a URL it only starts Tavrine.\n"
        "\n"
        "Options:\n"
        "  --help, -h    print this text\n"
        "  --version     print Tavrine's version\n"
        "  --register    add this copy (in the Applications folder) to the application menu and\n"
        "                make it the handler of tavrine:// links\n"
        "\n"
        "URLs:\n"
        "%s"
        "\n"
        "Exit status: 0 when Tavrine took the URL, 1 when the running copy refused it or took\n"
        "only part of it (the reason is printed) or could not be reached, 2 when the URL is not\n"
        "one Tavrine takes or an option is unknown (nothing is started).\n",
        std::string(tavrine::urlscheme::urlList()).c_str());
}

void complain(const std::string& text) {
    std::fprintf(stderr, "tavrine: %s\n", tavrine::instance::printable(text).c_str());
}

// Executes the application beside this program with the arguments; returns only when that
// fails, with the status to end with.
int becomeApplication(char** arguments) {
    const std::string directory = ownDirectory();
    if (directory.empty()) {
        std::fprintf(stderr, "tavrine: cannot find the folder of this program\n");
        return 127;
    }
    const std::string application = directory + '/' + kApplicationName;
    ::execv(application.c_str(), arguments);
    std::fprintf(stderr, "tavrine: cannot start %s: %s\n", application.c_str(),
                 std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    namespace instance = tavrine::instance;
    const instance::Arguments arguments = instance::parseArguments(argc, argv);
    // What the command does not know starts nothing.
    if (!arguments.unknownOption.empty() || !arguments.extraArgument.empty()) {
        complain(arguments.unknownOption.empty()
                     ? "one URL at a time: " + tavrine::urlscheme::quoted(arguments.extraArgument) +
                           " is one too many"
                     : "unknown option " + tavrine::urlscheme::quoted(arguments.unknownOption));
        std::fputc('\n', stderr);
        printUsage(stderr);
        return instance::kExitUsage;
    }
    if (arguments.help) {
        printUsage(stdout);
        return 0;
    }
    if (arguments.version) {
        std::printf("Tavrine %s (%s)\n", TAVRINE_VERSION, TAVRINE_BUILD_NUMBER);
        return 0;
    }
    // The application registers its copy, without the one-copy check and without a display.
    if (arguments.registerCopy) {
        if (!arguments.url.empty() || arguments.relaunched) {
            complain("--register takes nothing else");
            return instance::kExitUsage;
        }
        char* registration[] = {argv[0], const_cast<char*>(instance::kRegisterOption), nullptr};
        return becomeApplication(registration);
    }
    // Judged before anything else, so that a URL Tavrine cannot take ends the same way whether
    // or not a copy runs. A relaunch carries no URL of the user's.
    tavrine::urlscheme::Verdict verdict;
    if (!arguments.url.empty() && !arguments.relaunched &&
        arguments.url.size() <= static_cast<size_t>(instance::kMaxMessageBytes)) {
        verdict = tavrine::urlscheme::check(arguments.url);
        if (verdict.answer.kind == instance::Answer::Kind::refused) {
            complain(verdict.answer.reason);
            return instance::kExitUsage;
        }
    }
    if (const int status = instance::forwardToRunningCopy(argc, argv); status >= 0) return status;
    // This process becomes the application, which takes the URL as far as it can.
    if (verdict.answer.kind == instance::Answer::Kind::partlyAccepted)
        complain(verdict.answer.reason);
    // Text recognition honours OMP_THREAD_LIMIT only when it is set before the process starts:
    // set here, the application has no reason to execute itself once more.
    if (!std::getenv("OMP_THREAD_LIMIT")) ::setenv("OMP_THREAD_LIMIT", "1", 1);
    return becomeApplication(argv);
}
