/*
 * Holds items in a hash and lets a test set how the store answers. Reads and saves first raise
 * their counter, then look at the lock, then at the preset failure, and only then touch the items.
 * The direct calls, put and value, skip those steps but share the same mutex and key, so a test
 * can prepare or inspect items in any state.
 */
#include "platform/security/InMemoryKeyStore.h"

namespace tavrine {

KeychainReadResult InMemoryKeyStore::readData(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    // Counted before the checks, so refused reads are in readCount too.
    ++m_reads;
    // The lock wins over a preset failure: with both set the caller sees interactionRequired, not
    // the status.
    if (m_locked) return KeychainReadResult::interactionRequired();
    if (m_readFailure) return KeychainReadResult::failure(*m_readFailure);
    auto it = m_items.constFind(keyOf(service, account));
    if (it == m_items.constEnd()) return KeychainReadResult::notFound();
    return KeychainReadResult::found(*it);
}

std::optional<KeychainHelperError> InMemoryKeyStore::save(const SecureBuffer& data,
                                                          const QString& service,
                                                          const QString& account) {
    QMutexLocker lock(&m_mutex);
    ++m_saves;
    if (m_locked) return KeychainHelperError::interactionRequired();
    // Returns before the insert, so an item saved earlier keeps its old value.
    if (m_saveFailure) return m_saveFailure;
    m_items.insert(keyOf(service, account), data);
    return std::nullopt;
}

void InMemoryKeyStore::remove(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    // A locked store keeps the item and the caller is not told; value still finds it afterwards.
    if (m_locked) return;
    m_items.remove(keyOf(service, account));
}

KeyStoreAccess InMemoryKeyStore::requestAccess(const QString&, const QString&, const CancelToken&) {
    QMutexLocker lock(&m_mutex);
    ++m_accessRequests;
    // Asking does not change m_locked: a locked store goes on declining until setLocked(false).
    return m_locked ? KeyStoreAccess::declined() : KeyStoreAccess::granted();
}

void InMemoryKeyStore::setLocked(bool locked) {
    QMutexLocker lock(&m_mutex);
    m_locked = locked;
}

void InMemoryKeyStore::setReadFailure(std::optional<std::int32_t> status) {
    QMutexLocker lock(&m_mutex);
    m_readFailure = status;
}

void InMemoryKeyStore::setSaveFailure(std::optional<KeychainHelperError> error) {
    QMutexLocker lock(&m_mutex);
    m_saveFailure = error;
}

void InMemoryKeyStore::put(const QString& service, const QString& account,
                           const SecureBuffer& data) {
    QMutexLocker lock(&m_mutex);
    // Leaves m_saves alone, so preparing an item does not disturb saveCount.
    m_items.insert(keyOf(service, account), data);
}

std::optional<SecureBuffer> InMemoryKeyStore::value(const QString& service,
                                                    const QString& account) const {
    QMutexLocker lock(&m_mutex);
    auto it = m_items.constFind(keyOf(service, account));
    if (it == m_items.constEnd()) return std::nullopt;
    return *it;
}

int InMemoryKeyStore::itemCount() const {
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_items.size());
}

int InMemoryKeyStore::readCount() const {
    QMutexLocker lock(&m_mutex);
    return m_reads;
}

int InMemoryKeyStore::saveCount() const {
    QMutexLocker lock(&m_mutex);
    return m_saves;
}

int InMemoryKeyStore::accessRequestCount() const {
    QMutexLocker lock(&m_mutex);
    return m_accessRequests;
}

}  // namespace tavrine
