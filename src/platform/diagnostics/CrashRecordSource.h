#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/diagnostics/DiagnosticPayloadSource.h"
#include "platform/foundation/Clock.h"

class QTimer;

namespace tavrine {

// Our own source of diagnostic payloads. Once subscribed it records, for this run, into one
// owner-only file opened at once in its records folder:
//   - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS): its number, the
//     time and the call stack, written by the signal handler with async-signal-safe calls only;
//     the signal then takes its default course;
//   - each time the main thread stops answering for the hang threshold (2 s) or longer: when the
//     hang began and, once the thread is back, how long it lasted.
// At subscription the records that earlier runs left are turned into one JSON payload per run
// that recorded something, on a background thread, handed to the receiver and deleted. Records
// never leave the computer. Subscribe and unsubscribe from the main thread; unsubscribing stops
// the watchdog and the signal handlers and closes this run's record (discardRecords then removes
// it with the others), and a later subscription starts a new record.
class CrashRecordSource final : public DiagnosticPayloadSource {
public:
    struct Configuration {
        QString recordsDirectory;  // empty: defaultRecordsDirectory()
        QString appVersion;
        Milliseconds hangThreshold{2000};
        Milliseconds heartbeatInterval{250};
        bool installSignalHandlers = true;
        bool watchMainThread = true;
    };

    explicit CrashRecordSource(Configuration configuration);
    ~CrashRecordSource() override;
    CrashRecordSource(const CrashRecordSource&) = delete;
    CrashRecordSource& operator=(const CrashRecordSource&) = delete;

    void subscribe(Receiver receiver) override;
    void unsubscribe() override;
    // Removes the records of earlier runs (and this run's once unsubscribed), off the calling
    // thread.
    void discardRecords() override;
    // Whether the hang watchdog runs.
    bool isWatching() const { return m_watchdog.joinable(); }

    // $XDG_DATA_HOME/Tavrine/crash-records.
    static QString defaultRecordsDirectory();
    // The name of this run's record file, once subscribed.
    QByteArray recordName() const { return m_recordName; }

    // The payloads of the records in folder other than skipName, removing each record read.
    // Records that hold nothing are removed without a payload. A record is opened without
    // blocking and without following a link, and read only when it is a regular file. Records
    // this process made after it had made madeSoFar records are left alone: a collection that
    // runs late never takes the record of a later subscription. Any thread.
    static QList<QByteArray> collectRecords(const QString& folder, const QByteArray& skipName,
                                            quint64 madeSoFar = kAllRecords);
    // Removes the records in folder other than skipName (and, as above, those made after
    // madeSoFar) without reading them; nothing else in the folder is touched and links are
    // removed, never followed. Any thread.
    static void removeRecords(const QString& folder, const QByteArray& skipName,
                              quint64 madeSoFar = kAllRecords);
    static constexpr quint64 kAllRecords = std::numeric_limits<quint64>::max();
    // How many records this process has made; what a collection or removal asked for now passes
    // as madeSoFar.
    static quint64 recordsMadeSoFar();
    // One record's payload, or empty when it records no crash and no hang. Each frame of a call
    // stack keeps only its module's file name, the symbol and the addresses: no folder, and so
    // neither the home folder nor the user's name, reaches a payload.
    static QByteArray payloadFromRecord(const QByteArray& record);
    // One frame as the payload keeps it: "/home/ada/Tavrine.app/tavrine-app(main+0x1) [0x2]"
    // becomes "tavrine-app(main+0x1) [0x2]".
    static QByteArray anonymizedFrame(const QByteArray& frame);

private:
    void watch();
    // Stops the watchdog and the heartbeat, removes the signal handlers and closes the record.
    void stopRecording();

    Configuration m_configuration;
    QByteArray m_recordName;
    int m_recordFd = -1;
    bool m_subscribed = false;
    QTimer* m_heartbeat = nullptr;
    std::atomic<qint64> m_lastBeatMs{0};
    std::thread m_watchdog;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
};

}  // namespace tavrine
