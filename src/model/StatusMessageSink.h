#pragma once

#include <QString>
#include <functional>

namespace tavrine {

// The process-wide way for code outside the user interface (permission coordinator, capture
// engine, preset manager) to set AppState's status line. Does nothing until the application
// installs a sink while launching.
using StatusMessageSinkFunction = std::function<void(const QString& message)>;

void installStatusMessageSink(StatusMessageSinkFunction sink);
// Sends the message to the installed sink; without one, nothing happens. Call on the main thread.
void statusMessageSink(const QString& message);

}  // namespace tavrine
