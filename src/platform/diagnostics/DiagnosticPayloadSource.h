#pragma once

#include <QByteArray>
#include <QList>
#include <functional>

namespace tavrine {

// Delivers diagnostic payloads, each one JSON document, to one receiver. The receiver may be
// called on any thread, with one or more payloads at a time.
class DiagnosticPayloadSource {
public:
    using Receiver = std::function<void(QList<QByteArray> payloads)>;
    virtual ~DiagnosticPayloadSource() = default;
    virtual void subscribe(Receiver receiver) = 0;
    // Stops recording and delivering at once (the user turned diagnostics off while the
    // application runs); a later subscribe starts again. Main thread.
    virtual void unsubscribe() = 0;
    // Removes what the source recorded and has not delivered, without delivering it: used when
    // the user does not allow diagnostics, so nothing is kept for a later opt-in. Any thread.
    virtual void discardRecords() = 0;
};

}  // namespace tavrine
