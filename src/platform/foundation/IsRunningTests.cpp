/*
 * Answers from one environment variable, read afresh by one function and remembered by the other.
 */
#include "platform/foundation/IsRunningTests.h"

#include <QtGlobal>

namespace tavrine {

bool testHarnessDetected() {
    return qEnvironmentVariableIsSet("TAVRINE_TEST_HARNESS");
}

bool isRunningTests() {
    static const bool value = testHarnessDetected();
    return value;
}

}  // namespace tavrine
