/*
 * Finds out whether the history's key can be had and, when the key store is locked, asks the store
 * to open. A need for the history starts a probe on the executor; its finding goes to settle(),
 * which records the new state or moves on to ask(), whose finding ends in settle() too. Both kinds
 * of work share m_generation, raised at each start, so only the latest request may change the
 * state. State changes pass through setState(), which logs and signals them.
 */
#include "history/store/HistoryKeyAccess.h"

#include <QFileInfo>
#include <QPointer>

#include "history/store/HistoryCrypto.h"
#include "model/AppState.h"
#include "platform/concurrency/SerialExecutor.h"
#include "platform/foundation/Logger.h"
#include "platform/security/KeychainHelper.h"

namespace tavrine {

namespace {

// Reads the key the way every history write does (made and stored when the store has none);
// never prompts.
HistoryKeyAccess::Finding probeKey() {
    // A key once read or made is cached by the cipher, while a failure is not, so a probe after a
    // failure tries the store afresh.
    HistoryCryptoResult<SecureBuffer> key = HistoryCrypto::rootKey();
    if (key) return {HistoryKeyAccess::State::kept, HistoryKeyAccess::Reason::none, 0};
    return HistoryKeyAccess::findingFor(key.error());
}

QString accessText(const KeyStoreAccess& access) {
    switch (access.outcome) {
        case KeyStoreAccess::Outcome::granted:
            return QStringLiteral("granted");
        case KeyStoreAccess::Outcome::declined:
            return QStringLiteral("declined");
        case KeyStoreAccess::Outcome::unavailable:
            return QStringLiteral("no key store");
        case KeyStoreAccess::Outcome::failed:
            return QStringLiteral("failed with status ") + QString::number(access.status);
    }
    return {};
}

}  // namespace

// appState is held by reference and must outlive this object; the connection ends with either of
// the two.
HistoryKeyAccess::HistoryKeyAccess(AppState& appState, KeyStoreSource keyStore, QObject* parent)
    : QObject(parent),
      m_appState(appState),
      m_keyStore(std::move(keyStore)),
      m_executor(std::make_shared<SerialExecutor>(QStringLiteral("HistoryKeyAccess"))) {
    // A capture entering the history is a need of the history; loads and edits are not.
    connect(&m_appState, &AppState::screenshotAdded, this, &HistoryKeyAccess::historyNeeded);
}

HistoryKeyAccess::~HistoryKeyAccess() {
    // A prompt still up is dismissed; the answers of the work under way are dropped.
    ++m_generation;
    // Cancelling comes before the wait: ask() handed this source's token to requestAccess(), and
    // waiting first could block here until the user answers the prompt.
    m_cancel.cancel();
    m_task.cancel();
    m_executor->waitForIdle();
}

// Also called from the executor's thread, inside the work of ask(); the function-local static is
// initialised once even if threads race to it.
const Logger& HistoryKeyAccess::logger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("AppState"));
    return logger;
}

HistoryKeyAccess::Finding HistoryKeyAccess::findingFor(const HistoryCryptoError& error) {
    switch (error.code()) {
        case HistoryCryptoError::Code::keyStorageUnavailable:
            return {State::notKept, Reason::locked, 0};
        case HistoryCryptoError::Code::keyReadFailed:
        case HistoryCryptoError::Code::keyWriteFailed:
            if (error.status() == keychain_status::notAvailable)
                return {State::notKept, Reason::noKeyStore, 0};
            return {State::notKept, Reason::failed, error.status()};
        // The remaining codes carry no key-store status, so 0 is passed and message() shows no
        // number.
        default:
            return {State::notKept, Reason::failed, 0};
    }
}

void HistoryKeyAccess::historyNeeded() {
    assertMainThread("HistoryKeyAccess::historyNeeded");
    // notKept is let through, so a later capture probes again and notices a store that was
    // unlocked elsewhere.
    if (m_state == State::kept || m_state == State::asking || m_probing) return;
    probe();
}

void HistoryKeyAccess::tryAgain() {
    assertMainThread("HistoryKeyAccess::tryAgain");
    if (m_state == State::asking) return;
    ask();
}

void HistoryKeyAccess::probe() {
    m_probing = true;
    // If this probe takes 1 and Try Again then makes ask() take 2, the probe's answer finds 1 != 2
    // and is dropped.
    const quint64 generation = ++m_generation;
    QPointer<HistoryKeyAccess> self(this);
    std::shared_ptr<SerialExecutor> executor = m_executor;
    m_task = spawn([self, executor, generation](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<Finding> probing = executor->run(probeKey);
        const Finding finding = co_await probing;
        if (!self || self->m_generation != generation) co_return;
        // Cleared before settle(), which may start ask() or emit stateChanged(); a listener
        // calling historyNeeded() must not find a finished probe still marked as running.
        self->m_probing = false;
        self->settle(finding, false);
    });
}

void HistoryKeyAccess::ask() {
    // Set before the answer is known, so a locked finding from a later probe cannot open a second
    // prompt by itself. A first request through tryAgain() counts as well.
    m_asked = true;
    m_probing = false;
    const quint64 generation = ++m_generation;
    setState(State::asking);
    logger().info(QStringLiteral("Asking the key store to open for the history's key"));
    // The store is fetched here, on the calling thread; the work captures only it and the token,
    // not this object.
    auto work = [store = m_keyStore(), cancel = m_cancel.token()] {
        const KeyStoreAccess access = store->requestAccess(HistoryCrypto::keychainService(),
                                                           HistoryCrypto::rootKeyAccount(), cancel);
        logger().info(QStringLiteral("Key store access: {}"), {pub(accessText(access))});
        // Whatever the answer, the key decides: the user may have opened the store elsewhere.
        return probeKey();
    };
    QPointer<HistoryKeyAccess> self(this);
    std::shared_ptr<SerialExecutor> executor = m_executor;
    m_task = spawn(
        [self, executor, generation, work = std::move(work)](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<Finding> asking = executor->run(work);
            const Finding finding = co_await asking;
            if (!self || self->m_generation != generation) co_return;
            self->settle(finding, true);
        });
}

void HistoryKeyAccess::settle(const Finding& finding, bool afterAsking) {
    if (finding.state == State::kept) {
        // Writes failed while the key was out of reach: what is in memory is written now.
        const bool catchUp = m_state == State::notKept || m_state == State::asking;
        // catchUp had to be taken first, as this call overwrites m_state. From unknown to kept it
        // is false and no save is requested; from notKept to kept it is true.
        setState(State::kept);
        if (catchUp) {
            logger().info(
                QStringLiteral("The history's key is at hand again; writing the history"));
            m_appState.saveHistory();
        }
        return;
    }
    // Asked once per process by itself; later only on the user's Try Again.
    if (finding.reason == Reason::locked && !afterAsking && !m_asked) {
        ask();
        return;
    }
    setState(State::notKept, finding.reason, finding.status);
}

void HistoryKeyAccess::setState(State state, Reason reason, std::int32_t status) {
    // All three fields count: notKept going from locked to failed is signalled, while a repeated
    // identical finding is neither logged nor signalled again.
    const bool changed = m_state != state || m_reason != reason || m_status != status;
    m_state = state;
    m_reason = reason;
    m_status = status;
    if (!changed) return;
    if (state == State::notKept)
        logger().error(QStringLiteral("{}: {}"), {pub(notKeptTitle()), pub(message())});
    Q_EMIT stateChanged();
}

QString HistoryKeyAccess::notKeptTitle() {
    return QStringLiteral("Screenshots are not kept across restarts");
}

QString HistoryKeyAccess::message() const {
    QString why;
    switch (m_state) {
        case State::asking:
            return QStringLiteral(
                "Waiting for the keyring to be unlocked: it asks for its password in a window of "
                "its own.");
        case State::unknown:
        case State::kept:
            return {};
        case State::notKept:
            break;
    }
    switch (m_reason) {
        case Reason::locked:
        case Reason::none:
            why = QStringLiteral(
                "The keyring was not unlocked, so the key that encrypts your history cannot be "
                "kept.");
            break;
        case Reason::noKeyStore:
            why = QStringLiteral(
                "No keyring service (Secret Service) is running to keep the key that encrypts "
                "your history.");
            break;
        case Reason::failed:
            why = QStringLiteral("The keyring could not keep the key that encrypts your history");
            // The full stop is added after this optional part: a status of 7 ends the sentence
            // with "(status 7).", and 0 leaves the number out.
            if (m_status != 0)
                why +=
                    QStringLiteral(" (status ") + QString::number(m_status) + QStringLiteral(")");
            why += QStringLiteral(".");
            break;
    }
    why += QStringLiteral(" The screenshots listed here are forgotten when Tavrine quits.");
    // Looked up on disk at each call, so the text follows the file's presence at that moment.
    if (QFileInfo::exists(m_appState.historyFileURL()))
        why += QStringLiteral(" The history saved earlier stays on disk as it is.");
    return why;
}

}  // namespace tavrine
