#pragma once

// Waiting on the main thread for something the event loop brings about, in tests without a
// display.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

#include "TestEnvironment.h"

namespace tavrine::test {

// Runs the main thread's events until `done` holds; false when it still does not after
// kEventWaitMs.
inline bool processEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > kEventWaitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace tavrine::test
