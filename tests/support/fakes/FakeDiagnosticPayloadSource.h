#pragma once

#include "platform/diagnostics/DiagnosticPayloadSource.h"

namespace tavrine::test {

// Keeps the receiver; the test delivers payloads through it.
class FakeDiagnosticPayloadSource final : public DiagnosticPayloadSource {
public:
    void subscribe(Receiver r) override {
        ++subscriptions;
        receiver = std::move(r);
    }
    void deliver(QList<QByteArray> payloads) {
        if (receiver) receiver(std::move(payloads));
    }
    int subscriptions = 0;
    Receiver receiver;
};

}  // namespace tavrine::test
