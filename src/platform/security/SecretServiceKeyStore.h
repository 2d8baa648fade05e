#pragma once

#include <QMutex>

#include "platform/security/KeychainHelper.h"

namespace tavrine {

// Items in the Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC ...) through libsecret,
// with the attributes "service" and "account". It never prompts: it searches without unlocking,
// a locked item or collection is "interaction required", and it stores only into an unlocked
// default collection (making or unlocking one would need the user).
class SecretServiceKeyStore : public KeyStore {
public:
    KeychainReadResult readData(const QString& service, const QString& account) override;
    std::optional<KeychainHelperError> save(const SecureBuffer& data, const QString& service,
                                            const QString& account) override;
    void remove(const QString& service, const QString& account) override;

    // Drops libsecret's shared service, so the next call connects anew (after the service
    // provider was replaced, as in tests), and lets the process outlive its session bus.
    static void disconnect();

private:
    QMutex m_mutex;
};

}  // namespace tavrine
