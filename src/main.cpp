#include "app/TavrineApp.h"
#include "platform/system/ProcessEnvironment.h"

int main(int argc, char** argv) {
    tavrine::reexecWithThreadLimitIfNeeded(argv);
    return tavrine::TavrineApp::main(argc, argv);
}
