#pragma once

#include "platform/diagnostics/DiagnosticPayloadSource.h"

namespace tavrine::test {

// Keeps the receiver (until unsubscribed); the test delivers payloads through it. Counts the
// subscriptions, unsubscriptions and discards.
class FakeDiagnosticPayloadSource final : public DiagnosticPayloadSource {
public:
    void subscribe(Receiver r) override {
        ++subscriptions;
        receiver = std::move(r);
    }
    void unsubscribe() override {
        ++unsubscriptions;
        receiver = nullptr;
    }
    void discardRecords() override { ++discards; }
    void deliver(QList<QByteArray> payloads) {
        if (receiver) receiver(std::move(payloads));
    }
    int subscriptions = 0;
    int discards = 0;
    int unsubscriptions = 0;
    Receiver receiver;
};

}  // namespace tavrine::test
