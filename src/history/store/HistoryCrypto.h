#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "platform/security/SecureBuffer.h"

namespace tavrine {

// Why an encryption, a decryption or an encrypted write failed. The first five codes are the
// cipher's own; the others carry the failures of the layers below (the AES-GCM box and the file
// system) to the caller, who only logs the description.
class HistoryCryptoError {
public:
    enum class Code {
        keyStorageUnavailable,   // the key store needed the user's interaction
        keyReadFailed,           // the key store read failed ("Keyring status N")
        keyWriteFailed,          // saving a new root key failed
        missingCombinedBox,      // sealing gave no combined box
        invalidKeyMaterial,      // the stored root key is not 32 bytes
        incorrectParameterSize,  // a box shorter than nonce plus tag
        authenticationFailure,   // no accepted form opened: wrong key or damaged bytes
        fileSystem,              // creating the folder or writing the file failed
        cryptoLibraryFailure,    // the cryptography library refused a routine operation
    };

    static HistoryCryptoError keyStorageUnavailable() {
        return {Code::keyStorageUnavailable,
                QStringLiteral("Keyring unexpectedly required user interaction.")};
    }
    static HistoryCryptoError keyReadFailed(std::int32_t status) {
        return {Code::keyReadFailed, QStringLiteral("Keyring status ") + QString::number(status),
                status};
    }
    static HistoryCryptoError keyWriteFailed(QString text, std::int32_t status = 0) {
        return {Code::keyWriteFailed, std::move(text), status};
    }
    static HistoryCryptoError missingCombinedBox() { return {Code::missingCombinedBox, {}}; }
    static HistoryCryptoError invalidKeyMaterial() { return {Code::invalidKeyMaterial, {}}; }
    static HistoryCryptoError incorrectParameterSize() {
        return {Code::incorrectParameterSize, {}};
    }
    static HistoryCryptoError authenticationFailure() { return {Code::authenticationFailure, {}}; }
    static HistoryCryptoError fileSystem(QString text) {
        return {Code::fileSystem, std::move(text)};
    }
    static HistoryCryptoError cryptoLibraryFailure() { return {Code::cryptoLibraryFailure, {}}; }

    Code code() const { return m_code; }
    // The case's payload text (the three key-store cases and file-system errors).
    const QString& text() const { return m_text; }
    // The key store's status of keyReadFailed and keyWriteFailed; 0 when there is none.
    std::int32_t status() const { return m_status; }
    // One sentence for logs. Never holds key material.
    QString localizedDescription() const;
    // True when the key could not be had now (the key store or the cryptography library
    // failed), false when the data itself does not open with the key. A file that fails for the
    // first reason must be left alone.
    bool isKeyUnavailable() const;

    bool operator==(const HistoryCryptoError& o) const {
        return m_code == o.m_code && m_text == o.m_text;
    }

private:
    HistoryCryptoError(Code code, QString text, std::int32_t status = 0)
        : m_code(code), m_text(std::move(text)), m_status(status) {}
    Code m_code;
    QString m_text;
    std::int32_t m_status;
};

// A value or the error that prevented it.
template <typename T>
class HistoryCryptoResult {
public:
    HistoryCryptoResult(T value) : m_state(std::move(value)) {}
    HistoryCryptoResult(HistoryCryptoError error) : m_state(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(m_state); }
    const T& value() const { return std::get<T>(m_state); }
    const HistoryCryptoError& error() const { return std::get<HistoryCryptoError>(m_state); }

private:
    std::variant<T, HistoryCryptoError> m_state;
};

// The cipher of the program's stored data. One random 256-bit root key lives in the key store
// (KeychainHelper); each kind of data is sealed with AES-256-GCM under its own key, derived from
// the root key with HKDF-SHA256 and a purpose string. The encrypted form ("format 1"):
//
//   offset 0        1 byte    payloadVersion (0x01)
//   offset 1        12 bytes  nonce, random for every encryption
//   offset 13       n bytes   ciphertext, as long as the plaintext
//   offset 13 + n   16 bytes  tag
//
// Decryption also accepts two older forms: the box (nonce, ciphertext, tag) without the format
// byte, sealed under the purpose key, and the same box sealed directly under the root key.
// Every operation may be called from any thread; key-store and file work blocks the caller.
class HistoryCrypto {
public:
    HistoryCrypto() = delete;

    static constexpr std::uint8_t payloadVersion = 0x01;
    // Format byte + nonce + tag.
    static constexpr int payloadOverhead = 29;

    static QString historyPurpose() { return QStringLiteral("history-encryption"); }
    static QString embeddingPurpose() { return QStringLiteral("embedding-storage"); }

    // The key-store item of the root key: service "com.tavrine.app.security" (the bundle
    // identifier + ".security"), account "ehrwpxo-erif-obm-w0". Names only, not secrets.
    static QString keychainService();
    static QString rootKeyAccount() { return QStringLiteral("ehrwpxo-erif-obm-w0"); }

    static HistoryCryptoResult<QByteArray> encrypt(const QByteArray& data, const QString& purpose);
    static HistoryCryptoResult<QByteArray> decrypt(const QByteArray& data, const QString& purpose);

    // Encrypts, creates the parent folder (new folders 0700), then writes the file atomically
    // with mode 0600 from the start: a reader sees the old or the new file whole. Nothing on
    // success. A failure before the write leaves the disk untouched.
    static std::optional<HistoryCryptoError> writeEncrypted(const QByteArray& data,
                                                            const QString& filePath,
                                                            const QString& purpose);

    // Findings about the history file's permissions; empty when all is well or the file is absent.
    static QStringList auditPayloadPermissions(const QString& filePath);
    // Appends at most one finding about one item's permissions.
    static void checkPermissions(const QString& path, int expectedMode, const QString& label,
                                 QStringList& findings);

    // The root key: read from the key store, or made and saved there when it has none. Cached for
    // the rest of the process once it was read or made; failures are not cached.
    static HistoryCryptoResult<SecureBuffer> rootKey();
    // Whether the root key has been read or made in this process: rootKey() then asks the key
    // store nothing. Asks nothing itself.
    static bool hasRootKey();
    // HKDF-SHA256, no salt, info = the purpose's UTF-8 bytes, 32 bytes out.
    static std::optional<SecureBuffer> derivePurposeKey(const SecureBuffer& rootKey,
                                                        const QString& purpose);
    // Seals data under a purpose key with the given 12-byte nonce into the format-1 payload.
    static HistoryCryptoResult<QByteArray> sealPayload(const QByteArray& data,
                                                       const SecureBuffer& purposeKey,
                                                       const QByteArray& nonce);

    // Tests only: forget the cached root key, and replace the nonce source (nullptr: random).
    static void resetForTesting();
    static void setNonceSourceForTesting(std::function<QByteArray()> source);

private:
    static HistoryCryptoResult<SecureBuffer> loadOrCreateRootKey();
};

// The location of a named file in the program's data folder ($XDG_DATA_HOME/Tavrine, by default
// ~/.local/share/Tavrine). Nothing is created or checked on disk.
QString applicationSupportFileURL(const QString& name);

}  // namespace tavrine
