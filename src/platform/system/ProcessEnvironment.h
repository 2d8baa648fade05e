#pragma once

namespace tavrine {

// Text recognition only honours OMP_THREAD_LIMIT when it is set before the process starts. When
// it is missing, re-executes this program once with OMP_THREAD_LIMIT=1 (argv unchanged) and does
// not return; returns when it is already set or the re-exec failed.
void reexecWithThreadLimitIfNeeded(char** argv);

}  // namespace tavrine
