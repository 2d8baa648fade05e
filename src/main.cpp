#include <cstring>

#include "app/TavrineApp.h"
#include "platform/system/MemoryRelease.h"
#include "platform/system/ProcessEnvironment.h"
#include "platform/system/SingleInstancePosix.h"

int main(int argc, char** argv) {
    // `tavrine --register`, handed on by the command: no copy is asked, nothing is shown.
    if (argc == 2 && std::strcmp(argv[1], tavrine::instance::kRegisterOption) == 0)
        return tavrine::TavrineApp::registerWithDesktop();
    // Handing the URL to a running copy comes first: it needs neither the re-execution nor
    // anything of the application.
    if (const int status = tavrine::instance::forwardToRunningCopy(argc, argv); status >= 0)
        return status;
    tavrine::reexecWithThreadLimitIfNeeded(argv);
    // Descriptors do not run out at the common soft limit of 1,024 (later copies connecting,
    // files): the hard limit is ours to take.
    tavrine::raiseDescriptorLimit();
    tavrine::configureAllocatorForResidentProcess();
    return tavrine::TavrineApp::main(argc, argv);
}
