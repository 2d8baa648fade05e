/*
 * Keeps one process-wide status callback behind a mutex and calls it from a copy.
 */
#include "model/StatusMessageSink.h"

#include <QMutex>

namespace tavrine {

namespace {

QMutex& sinkMutex() {
    static QMutex mutex;
    return mutex;
}

StatusMessageSinkFunction& sinkStorage() {
    static StatusMessageSinkFunction sink;
    return sink;
}

}  // namespace

void installStatusMessageSink(StatusMessageSinkFunction sink) {
    QMutexLocker lock(&sinkMutex());
    sinkStorage() = std::move(sink);
}

void statusMessageSink(const QString& message) {
    StatusMessageSinkFunction sink;
    {
        QMutexLocker lock(&sinkMutex());
        // The call happens after unlocking: QMutex is not recursive by default, so a sink that
        // reached this code again would deadlock.
        sink = sinkStorage();
    }
    if (sink) sink(message);
}

}  // namespace tavrine
