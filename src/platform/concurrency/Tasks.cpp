/*
 * Tells whether the caller is on the application object's thread; while no such object exists,
 * every thread counts as main.
 */
#include "platform/concurrency/Tasks.h"

#include <QtGlobal>

namespace tavrine {

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void assertMainThread(const char* where) {
    if (isMainThread()) return;
    qCritical("%s called off the main thread", where);
    Q_ASSERT_X(false, where, "called off the main thread");
}

}  // namespace tavrine
