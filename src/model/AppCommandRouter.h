#pragma once

#include <QUuid>
#include <functional>
#include <map>

#include "model/AppCommand.h"

namespace tavrine {

// The registry of command handlers; the composition root makes the one the application uses. Every
// entry point turns intent into an AppCommand and dispatches it here; every registered handler is
// called with it. Main thread only.
class AppCommandRouter {
public:
    using Handler = std::function<void(const AppCommand&)>;

    AppCommandRouter() = default;
    AppCommandRouter(const AppCommandRouter&) = delete;
    AppCommandRouter& operator=(const AppCommandRouter&) = delete;

    // Stores the handler under a new UUID and returns it. Handlers are never removed.
    QUuid registerHandler(Handler handler);
    // Stores the handler under the given UUID (replacing one with the same UUID).
    void registerHandler(const QUuid& id, Handler handler);

    // Calls every handler registered when the call began, one after another. A handler may
    // dispatch a further command, which is handled in full before it returns. A command that no
    // handler takes is dropped.
    void dispatch(const AppCommand& command);

    const std::map<QUuid, Handler>& handlers() const { return m_handlers; }

private:
    std::map<QUuid, Handler> m_handlers;
};

}  // namespace tavrine
