/*
 * Supplies the history cipher's tests with a repeatable key and nonce, plain file access and a
 * fixture around an in-memory key store. The store, the cached root key and the nonce source are
 * reached through static calls and outlive a single test, so the fixture clears them both before
 * and after. A test wanting fixed ciphertext calls putRootKey and useFixedNonce before it
 * encrypts.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "history/HistoryCrypto.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"

namespace tavrine::test {

// The fixed root key of the known-answer tests: bytes 00..1f.
inline SecureBuffer sequenceKey() {
    SecureBuffer key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The fixed nonce of the known-answer tests: bytes 00..0b.
inline QByteArray sequenceNonce() {
    QByteArray nonce(12, Qt::Uninitialized);
    for (int i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(i);
    return nonce;
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

inline unsigned modeOf(const QString& path) {
    struct stat st {};
    // A failed stat gives 0, so a missing file reads like one with mode 0000. The mask keeps the
    // setuid, setgid and sticky bits, so 01700 does not pass for 0700.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every test starts with an empty in-memory key store and no cached root key.
class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<InMemoryKeyStore>();
        KeychainHelper::setKeyStore(store);
        HistoryCrypto::resetForTesting();
        HistoryCrypto::setNonceSourceForTesting(nullptr);
    }
    void TearDown() override {
        HistoryCrypto::setNonceSourceForTesting(nullptr);
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
    }
    void putRootKey(const SecureBuffer& key) {
        // Call this before the first encryption or decryption: a root key that is already cached
        // is used without asking the store.
        store->put(HistoryCrypto::keychainService(), HistoryCrypto::rootKeyAccount(), key);
    }
    void useFixedNonce() { HistoryCrypto::setNonceSourceForTesting([] { return sequenceNonce(); }); }

    std::shared_ptr<InMemoryKeyStore> store;
};

}  // namespace tavrine::test
