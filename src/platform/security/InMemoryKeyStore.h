#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <optional>

#include "platform/security/KeychainHelper.h"

namespace tavrine {

// A key store that lives in memory only, for tests. It can be locked (every operation then needs
// "interaction") and can be told to fail with a given status, and it counts its calls. Tests that
// answer the access prompt use the fake built on it (tests/support/fakes/FakeKeyStore.h).
class InMemoryKeyStore : public KeyStore {
public:
    KeychainReadResult readData(const QString& service, const QString& account) override;
    std::optional<KeychainHelperError> save(const SecureBuffer& data, const QString& service,
                                            const QString& account) override;
    void remove(const QString& service, const QString& account) override;
    // There is nobody to ask: granted when unlocked, declined when locked. Counted.
    KeyStoreAccess requestAccess(const QString& service, const QString& account,
                                 const CancelToken& cancel) override;

    void setLocked(bool locked);
    // Every read answers with failure(status) while set.
    void setReadFailure(std::optional<std::int32_t> status);
    // Every save fails with this error while set.
    void setSaveFailure(std::optional<KeychainHelperError> error);

    // Direct access that ignores the lock and the failures.
    void put(const QString& service, const QString& account, const SecureBuffer& data);
    std::optional<SecureBuffer> value(const QString& service, const QString& account) const;
    int itemCount() const;
    int readCount() const;
    int saveCount() const;
    int accessRequestCount() const;

private:
    static QString keyOf(const QString& service, const QString& account) {
        return service + QChar(0) + account;
    }
    mutable QMutex m_mutex;
    QHash<QString, SecureBuffer> m_items;
    bool m_locked = false;
    std::optional<std::int32_t> m_readFailure;
    std::optional<KeychainHelperError> m_saveFailure;
    int m_reads = 0;
    int m_saves = 0;
    int m_accessRequests = 0;
};

}  // namespace tavrine
