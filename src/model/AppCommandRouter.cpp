/*
 * Keeps handlers in a map by UUID and passes each dispatched command to a copy of that map, on the
 * main thread.
 */
#include "model/AppCommandRouter.h"

#include "platform/concurrency/Tasks.h"

namespace tavrine {

QUuid AppCommandRouter::registerHandler(Handler handler) {
    const QUuid id = QUuid::createUuid();
    registerHandler(id, std::move(handler));
    return id;
}

void AppCommandRouter::registerHandler(const QUuid& id, Handler handler) {
    assertMainThread("AppCommandRouter::registerHandler");
    m_handlers[id] = std::move(handler);
}

void AppCommandRouter::dispatch(const AppCommand& command) {
    assertMainThread("AppCommandRouter::dispatch");
    // A snapshot: handlers added while this runs wait for the next command.
    const std::map<QUuid, Handler> snapshot = m_handlers;
    // Calls go in UUID order, not in order of registration. An empty function is skipped, since
    // calling one would throw.
    for (const auto& [id, handler] : snapshot)
        if (handler) handler(command);
}

}  // namespace tavrine
