#pragma once

namespace tavrine {

// True when the process runs under the test harness: the environment variable
// TAVRINE_TEST_HARNESS is present (an empty value counts). Computed once, at the first call, and
// constant afterwards. Any thread.
bool isRunningTests();

// The same test without the caching, for the current environment.
bool testHarnessDetected();

}  // namespace tavrine
