#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/concurrency/CancelToken.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

class AppState;
class HistoryCryptoError;
class KeyStore;
class Logger;
class SerialExecutor;

// Whether the history outlives this process: it is written only while the key that encrypts it
// can be read from (or stored into) the key store. When the store is locked, or has no collection
// to keep the key in, the key store is asked to open itself through its own prompt, once per
// process, on the first user action that needs the history to last: a capture entering the
// history, or History opening. Never at start-up, never on a write, never again by itself after
// the user declined: from then on History says why nothing is kept and offers Try Again. As soon
// as the key is at hand after that, the history in memory is written (the worker merges what an
// unread file on disk holds; it never replaces a file it could not read).
// Main thread. Key-store work runs on an executor of its own, so a prompt that waits for the user
// holds up neither the main thread nor the history writes.
class HistoryKeyAccess : public QObject {
    Q_OBJECT
public:
    enum class State {
        unknown,  // nobody needed the history yet
        kept,     // the key is at hand: the history is written
        asking,   // the key store is being asked (its prompt may be up)
        notKept,  // the key cannot be had: nothing is written; reason() says why
    };
    enum class Reason {
        none,
        locked,      // the key store stayed locked, or has no collection (the user declined)
        noKeyStore,  // there is no key store to keep the key (no Secret Service)
        failed,      // the key store answered with another error (status())
    };

    // The store the history's key lives in, at the time of asking (the process's store,
    // KeychainHelper::keyStore, which the history's cipher reads).
    using KeyStoreSource = std::function<std::shared_ptr<KeyStore>()>;

    HistoryKeyAccess(AppState& appState, KeyStoreSource keyStore, QObject* parent = nullptr);
    // Dismisses a prompt that is still up and waits for the key-store work to end.
    ~HistoryKeyAccess() override;

    State state() const { return m_state; }
    Reason reason() const { return m_reason; }
    std::int32_t status() const { return m_status; }
    // The key store has been asked in this process (by historyNeeded or tryAgain).
    bool hasAsked() const { return m_asked; }

    // A user action needs the history to last. Finds out whether the key is at hand; when the
    // store is locked and has not been asked yet in this process, asks it.
    void historyNeeded();
    // The user's Try Again: asks the key store, unless it is being asked already.
    void tryAgain();

    // What History shows while the history is not kept or the store is being asked; empty
    // otherwise.
    static QString notKeptTitle();
    QString message() const;

    // How a failure to get the key reads as a state and a reason.
    struct Finding {
        State state = State::unknown;
        Reason reason = Reason::none;
        std::int32_t status = 0;
    };
    static Finding findingFor(const HistoryCryptoError& error);

    static const Logger& logger();

Q_SIGNALS:
    void stateChanged();

private:
    void ask();
    void probe();
    void settle(const Finding& finding, bool afterAsking);
    void setState(State state, Reason reason = Reason::none, std::int32_t status = 0);

    AppState& m_appState;
    KeyStoreSource m_keyStore;
    State m_state = State::unknown;
    Reason m_reason = Reason::none;
    std::int32_t m_status = 0;
    bool m_asked = false;
    bool m_probing = false;
    // Answers of work started before the latest request are dropped.
    quint64 m_generation = 0;
    CancelSource m_cancel;
    std::shared_ptr<SerialExecutor> m_executor;
    TaskHandle m_task;
};

}  // namespace tavrine
