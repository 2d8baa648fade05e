#pragma once

#include <QMutex>

#include "platform/security/KeychainHelper.h"

namespace tavrine {

// Items in the Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC ...) through libsecret,
// with the attributes "service" and "account". Reading, saving and removing never prompt: they
// search without unlocking, a locked item or collection is "interaction required", and they
// store only into an unlocked default collection. Only requestAccess asks the user, through the
// Secret Service's own prompter: it unlocks the default collection (and a locked one holding the
// item), or creates the default collection ("Default keyring") when there is none.
class SecretServiceKeyStore : public KeyStore {
public:
    KeychainReadResult readData(const QString& service, const QString& account) override;
    std::optional<KeychainHelperError> save(const SecureBuffer& data, const QString& service,
                                            const QString& account) override;
    void remove(const QString& service, const QString& account) override;
    KeyStoreAccess requestAccess(const QString& service, const QString& account,
                                 const CancelToken& cancel) override;

    // Drops libsecret's shared service, so the next call connects anew (after the service
    // provider was replaced, as in tests), and lets the process outlive its session bus.
    static void disconnect();

private:
    // Held by the quick operations. A request waits for the user without it, so that reads and
    // saves elsewhere never queue behind a prompt; requests take their own, one prompt at a time.
    QMutex m_mutex;
    QMutex m_requestMutex;
};

}  // namespace tavrine
