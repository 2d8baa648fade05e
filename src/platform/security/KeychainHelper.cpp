/*
 * Holds the one key store of the process and passes the static read, save and delete calls on to
 * it. The store is made when first asked for, from TAVRINE_KEY_STORE, unless setKeyStore has put
 * one in the slot before. One mutex guards the slot, but not the work of the store itself.
 */
#include "platform/security/KeychainHelper.h"

#include <QMutex>

#include "platform/foundation/Logger.h"
#include "platform/security/FileKeyStore.h"
#include "platform/security/SecretServiceKeyStore.h"

namespace tavrine {

namespace {

QMutex& storeMutex() {
    static QMutex m;
    return m;
}

std::shared_ptr<KeyStore>& storeSlot() {
    static std::shared_ptr<KeyStore> store;
    return store;
}

std::shared_ptr<KeyStore> makeStoreFromEnvironment() {
    const QString choice = qEnvironmentVariable("TAVRINE_KEY_STORE");
    if (choice == QLatin1String("file")) {
        auto store = std::make_shared<FileKeyStore>(FileKeyStore::defaultDirectory());
        Logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Security"))
            .error(
                "Key store: file store in {} chosen by TAVRINE_KEY_STORE=file; keys are kept "
                "unencrypted on disk",
                {store->directory()});
        return store;
    }
    // An unset or empty variable is the normal case and is not logged. The comparison is
    // case-sensitive, so "File" counts as unknown and lands here.
    if (!choice.isEmpty() && choice != QLatin1String("secret-service")) {
        Logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Security"))
            .error("Unknown TAVRINE_KEY_STORE value {}; using the Secret Service", {pub(choice)});
    }
    return std::make_shared<SecretServiceKeyStore>();
}

}  // namespace

std::shared_ptr<KeyStore> KeychainHelper::keyStore() {
    QMutexLocker lock(&storeMutex());
    auto& slot = storeSlot();
    // Made under the mutex, so two threads asking first at once get the same store. An empty slot
    // after setKeyStore(nullptr) also comes here and reads the environment again.
    if (!slot) slot = makeStoreFromEnvironment();
    return slot;
}

void KeychainHelper::setKeyStore(std::shared_ptr<KeyStore> store) {
    QMutexLocker lock(&storeMutex());
    storeSlot() = std::move(store);
}

KeychainReadResult KeychainHelper::readData(const QString& service, const QString& account) {
    // The returned shared_ptr keeps the store alive until the call ends, even if setKeyStore
    // replaces it meanwhile. The slot's mutex is already free by then, so a slow read does not
    // block keyStore.
    return keyStore()->readData(service, account);
}

std::optional<KeychainHelperError> KeychainHelper::save(const SecureBuffer& data,
                                                        const QString& service,
                                                        const QString& account) {
    return keyStore()->save(data, service, account);
}

void KeychainHelper::deleteItem(const QString& service, const QString& account) {
    keyStore()->remove(service, account);
}

}  // namespace tavrine
