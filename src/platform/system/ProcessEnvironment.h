#pragma once

namespace tavrine {

// Text recognition only honours OMP_THREAD_LIMIT when it is set before the process starts. When
// it is missing, re-executes this program once with OMP_THREAD_LIMIT=1 (argv unchanged) and does
// not return; returns when it is already set or the re-exec failed.
void reexecWithThreadLimitIfNeeded(char** argv);

// Raises this process's soft limit of open descriptors to its hard limit, so that the listener for
// later copies and the files of a capture do not run out at the common 1,024, and keeps the limit
// it found for the programs started from here (restoreInheritedDescriptorLimit): some of them
// still use select(), which fails above 1,024. Call once at start, before any thread. False when
// the limit could not be read or changed.
bool raiseDescriptorLimit();
// In a child process between fork and exec: puts back the soft limit raiseDescriptorLimit found.
// Async-signal-safe; nothing when the limit was never raised.
void restoreInheritedDescriptorLimit();

}  // namespace tavrine
