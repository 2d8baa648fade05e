#pragma once

#include "platform/diagnostics/DiagnosticPayloadSource.h"

namespace tavrine::test {

// Keeps the receiver; the test delivers payloads through it. Counts the discards.
class FakeDiagnosticPayloadSource final : public DiagnosticPayloadSource {
public:
    void subscribe(Receiver r) override {
        ++subscriptions;
        receiver = std::move(r);
    }
    void discardRecords() override { ++discards; }
    void deliver(QList<QByteArray> payloads) {
        if (receiver) receiver(std::move(payloads));
    }
    int subscriptions = 0;
    int discards = 0;
    Receiver receiver;
};

}  // namespace tavrine::test
