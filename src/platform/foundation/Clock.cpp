/*
 * The function-local static is built on first use, thread-safely.
 */
#include "platform/foundation/Clock.h"

namespace tavrine {

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace tavrine
