#pragma once

#include <QMutex>
#include <QString>

#include "platform/security/KeychainHelper.h"

namespace tavrine {

// Items kept as files in a private folder: one file per service and account, named by the
// SHA-256 of the pair, holding the raw value, mode 0600 in a 0700 folder. The value is NOT
// encrypted: anyone who can read the user's files can read it. Only tests and explicit opt-in
// (TAVRINE_KEY_STORE=file) use it; it is never a silent fallback for the Secret Service.
class FileKeyStore : public KeyStore {
public:
    explicit FileKeyStore(QString directory);

    // $XDG_CONFIG_HOME/Tavrine/keys: away from the data files the keys protect.
    static QString defaultDirectory();

    KeychainReadResult readData(const QString& service, const QString& account) override;
    std::optional<KeychainHelperError> save(const SecureBuffer& data, const QString& service,
                                            const QString& account) override;
    void remove(const QString& service, const QString& account) override;
    // Nothing to open: always granted.
    KeyStoreAccess requestAccess(const QString& service, const QString& account,
                                 const CancelToken& cancel) override;

    QString directory() const { return m_directory; }
    QString itemPath(const QString& service, const QString& account) const;

private:
    QString m_directory;
    QMutex m_mutex;
};

}  // namespace tavrine
