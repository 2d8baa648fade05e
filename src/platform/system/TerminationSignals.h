#pragma once

#include <QObject>

class QSocketNotifier;

namespace tavrine {

// Turns SIGTERM, SIGINT and SIGHUP into a signal on the main thread (through a socket pair
// written by the handler and read by a socket notifier), so that the application can quit
// through its normal termination sequence. Install once, after the application object exists.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static TerminationSignals& install();
    ~TerminationSignals() override;

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    TerminationSignals();
    void readSignals();

    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace tavrine
