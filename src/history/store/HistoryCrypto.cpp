/*
 * Encrypts and decrypts history data with AES-GCM, using keys derived for each purpose from one
 * root key in the key store, and checks the permissions of the files that hold it. Encryption gets
 * the root key, derives the purpose key, takes a new nonce and seals the data behind a format
 * byte. Decryption tries that format first and then two older ones. The root key is cached for the
 * whole process behind a mutex, and failures travel back as HistoryCryptoError values.
 */
#include "history/store/HistoryCrypto.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"
#include "platform/security/CryptoPrimitives.h"
#include "platform/security/KeychainHelper.h"

namespace tavrine {

namespace {

// Guards the cached root key: the key store is read, and a missing key made and saved, by one
// caller at a time, so concurrent first calls end up with the same key. A call that already
// holds it (onKeyLock) runs directly instead of waiting on itself.
struct KeyState {
    std::mutex mutex;
    std::optional<SecureBuffer> cachedRootKey;
    // Stands in for the random nonce when set; guarded by the same mutex.
    std::function<QByteArray()> nonceSource;
};

KeyState& keyState() {
    static KeyState s;
    return s;
}

// True while this thread is inside rootKey() with the mutex held. Being per thread, it lets a
// nested call through but still makes other threads wait.
thread_local bool onKeyLock = false;

HistoryCryptoError fromAesGcm(crypto::AesGcmFailure f) {
    switch (f) {
        case crypto::AesGcmFailure::incorrectParameterSize:
            return HistoryCryptoError::incorrectParameterSize();
        case crypto::AesGcmFailure::authenticationFailure:
            return HistoryCryptoError::authenticationFailure();
        case crypto::AesGcmFailure::internalError:
            break;
    }
    return HistoryCryptoError::cryptoLibraryFailure();
}

QString octal(int mode) {
    // The leading zero marks the number as octal: mode 0600, decimal 384, gives "0600".
    return QStringLiteral("0") + QString::number(mode, 8);
}

QByteArray freshNonce() {
    std::function<QByteArray()> source;
    {
        // The source is copied under the lock and called after its release, so one that itself
        // needs the root key does not wait on a mutex its own thread holds.
        std::lock_guard lock(keyState().mutex);
        source = keyState().nonceSource;
    }
    if (source) return source();
    QByteArray nonce(static_cast<qsizetype>(crypto::kAesGcmNonceSize), Qt::Uninitialized);
    // An empty array stands for failure; encrypt() tests for it before sealing.
    if (!crypto::randomBytes(nonce.data(), crypto::kAesGcmNonceSize)) return {};
    return nonce;
}

}  // namespace

// Key store and file errors carry their own text, made where they arose; the other codes have a
// fixed sentence.
QString HistoryCryptoError::localizedDescription() const {
    switch (m_code) {
        case Code::keyStorageUnavailable:
        case Code::keyReadFailed:
        case Code::keyWriteFailed:
        case Code::fileSystem:
            return m_text;
        case Code::missingCombinedBox:
            return QStringLiteral("The sealed box has no combined representation.");
        case Code::invalidKeyMaterial:
            return QStringLiteral("The stored history key does not have 32 bytes.");
        case Code::incorrectParameterSize:
            return QStringLiteral("The encrypted data is too short.");
        case Code::authenticationFailure:
            return QStringLiteral(
                "The encrypted data could not be authenticated (wrong key or damaged data).");
        case Code::cryptoLibraryFailure:
            return QStringLiteral("The cryptography library failed.");
    }
    return m_text;
}

// Separates trouble with the key from trouble with one piece of data or one file. A code outside
// the list falls through to true, so it counts as a key problem.
bool HistoryCryptoError::isKeyUnavailable() const {
    switch (m_code) {
        case Code::keyStorageUnavailable:
        case Code::keyReadFailed:
        case Code::keyWriteFailed:
        case Code::invalidKeyMaterial:
        case Code::cryptoLibraryFailure:
            return true;
        case Code::missingCombinedBox:
        case Code::incorrectParameterSize:
        case Code::authenticationFailure:
        case Code::fileSystem:
            return false;
    }
    return true;
}

// The key is stored under this name and the account name. With a different string the existing key
// would not be found, and loadOrCreateRootKey() would make a new one that cannot open earlier
// data.
QString HistoryCrypto::keychainService() {
    // There is no bundle to ask on this platform; the identifier is the program's own.
    static const QString service = QStringLiteral("com.tavrine.app") + QStringLiteral(".security");
    return service;
}

// Only a clear "not found" leads on to a new key. The other outcomes return an error, because
// replacing a key that exists but cannot be read now would leave the data sealed under it
// unreadable.
HistoryCryptoResult<SecureBuffer> HistoryCrypto::loadOrCreateRootKey() {
    const KeychainReadResult read = KeychainHelper::readData(keychainService(), rootKeyAccount());
    switch (read.kind()) {
        case KeychainReadResult::Kind::found:
            // A value of another length is left as it is: no new key replaces it.
            if (read.data().size() != crypto::kAesGcmKeySize)
                return HistoryCryptoError::invalidKeyMaterial();
            return read.data();
        case KeychainReadResult::Kind::interactionRequired:
            return HistoryCryptoError::keyStorageUnavailable();
        case KeychainReadResult::Kind::failure:
            return HistoryCryptoError::keyReadFailed(read.status());
        case KeychainReadResult::Kind::notFound:
            break;
    }

    std::optional<SecureBuffer> key = crypto::randomKey(crypto::kAesGcmKeySize);
    if (!key) return HistoryCryptoError::cryptoLibraryFailure();
    // The key is handed out only after it has been saved; data encrypted under an unsaved key
    // would be lost when the process ends.
    if (std::optional<KeychainHelperError> e =
            KeychainHelper::save(*key, keychainService(), rootKeyAccount())) {
        if (e->kind() == KeychainHelperError::Kind::interactionRequired)
            return HistoryCryptoError::keyStorageUnavailable();
        return HistoryCryptoError::keyWriteFailed(
            QStringLiteral("Keyring status ") + QString::number(e->status()), e->status());
    }
    return std::move(*key);
}

HistoryCryptoResult<SecureBuffer> HistoryCrypto::rootKey() {
    auto body = []() -> HistoryCryptoResult<SecureBuffer> {
        KeyState& s = keyState();
        if (s.cachedRootKey) return *s.cachedRootKey;
        HistoryCryptoResult<SecureBuffer> result = loadOrCreateRootKey();
        // Failures are not cached, so a key store that was locked at the first call is asked again
        // at the next.
        if (result.ok()) s.cachedRootKey = result.value();
        return result;
    };
    // std::mutex cannot be locked twice by one thread, so a nested call goes straight to the body
    // under the lock already held.
    if (onKeyLock) return body();
    std::lock_guard lock(keyState().mutex);
    onKeyLock = true;
    HistoryCryptoResult<SecureBuffer> result = body();
    onKeyLock = false;
    return result;
}

// Looks at the cache alone and does not ask the key store: before the first successful rootKey()
// the answer is false even if a key is stored.
bool HistoryCrypto::hasRootKey() {
    if (onKeyLock) return keyState().cachedRootKey.has_value();
    std::lock_guard lock(keyState().mutex);
    return keyState().cachedRootKey.has_value();
}

// The purpose enters HKDF as its info bytes, so the same root key and purpose give the same key
// again, and another purpose gives another key. Renaming a purpose therefore makes data sealed
// under the old name unreadable.
std::optional<SecureBuffer> HistoryCrypto::derivePurposeKey(const SecureBuffer& rootKey,
                                                            const QString& purpose) {
    const QByteArray info = purpose.toUtf8();
    return crypto::hkdfSha256(rootKey, info, crypto::kAesGcmKeySize);
}

HistoryCryptoResult<QByteArray> HistoryCrypto::sealPayload(const QByteArray& data,
                                                           const SecureBuffer& purposeKey,
                                                           const QByteArray& nonce) {
    // The nonce comes from the caller, possibly from a replaced source, so its length is checked
    // before the cipher sees it.
    if (static_cast<std::size_t>(nonce.size()) != crypto::kAesGcmNonceSize)
        return HistoryCryptoError::cryptoLibraryFailure();
    auto sealed = crypto::aesGcmSeal(purposeKey, nonce, data);
    if (auto* failure = std::get_if<crypto::AesGcmFailure>(&sealed)) {
        // A box that could not be formed is reported the way the cipher reports a missing one.
        return *failure == crypto::AesGcmFailure::internalError
                   ? HistoryCryptoError::missingCombinedBox()
                   : fromAesGcm(*failure);
    }
    const QByteArray& box = std::get<QByteArray>(sealed);
    QByteArray payload;
    // The payload is one byte longer than the box, for the format byte in front.
    payload.reserve(box.size() + 1);
    payload.append(static_cast<char>(payloadVersion));
    payload.append(box);
    return payload;
}

HistoryCryptoResult<QByteArray> HistoryCrypto::encrypt(const QByteArray& data,
                                                       const QString& purpose) {
    HistoryCryptoResult<SecureBuffer> root = rootKey();
    if (!root) return root.error();
    std::optional<SecureBuffer> key = derivePurposeKey(root.value(), purpose);
    if (!key) return HistoryCryptoError::cryptoLibraryFailure();
    // AES-GCM loses its protection when a nonce is used twice with the same key, and the purpose
    // key is the same on each call, so a new nonce is taken each time.
    const QByteArray nonce = freshNonce();
    if (nonce.isEmpty()) return HistoryCryptoError::cryptoLibraryFailure();
    return sealPayload(data, *key, nonce);
}

HistoryCryptoResult<QByteArray> HistoryCrypto::decrypt(const QByteArray& data,
                                                       const QString& purpose) {
    HistoryCryptoResult<SecureBuffer> root = rootKey();
    if (!root) return root.error();
    std::optional<SecureBuffer> key = derivePurposeKey(root.value(), purpose);
    if (!key) return HistoryCryptoError::cryptoLibraryFailure();

    // Format 1: the format byte, then the box under the purpose key. A failure here is set aside:
    // the format byte alone never decides.
    if (data.size() >= payloadOverhead && static_cast<std::uint8_t>(data.at(0)) == payloadVersion) {
        auto opened = crypto::aesGcmOpen(*key, QByteArrayView(data).sliced(1));
        if (auto* plain = std::get_if<QByteArray>(&opened)) return std::move(*plain);
    }
    // The older forms read the whole data as one box.
    if (static_cast<std::size_t>(data.size()) < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize)
        return HistoryCryptoError::incorrectParameterSize();
    auto underPurpose = crypto::aesGcmOpen(*key, data);
    if (auto* plain = std::get_if<QByteArray>(&underPurpose)) return std::move(*plain);
    // The last form was sealed directly under the root key. When it fails too, this attempt's
    // failure is the one reported.
    auto underRoot = crypto::aesGcmOpen(root.value(), data);
    if (auto* plain = std::get_if<QByteArray>(&underRoot)) return std::move(*plain);
    return fromAesGcm(std::get<crypto::AesGcmFailure>(underRoot));
}

std::optional<HistoryCryptoError> HistoryCrypto::writeEncrypted(const QByteArray& data,
                                                                const QString& filePath,
                                                                const QString& purpose) {
    // Encryption comes before any change on disk, so a missing key leaves an existing file as it
    // was.
    HistoryCryptoResult<QByteArray> payload = encrypt(data, purpose);
    if (!payload) return payload.error();
    QString error;
    if (!ensureDirectory(QFileInfo(filePath).absolutePath(), &error))
        return HistoryCryptoError::fileSystem(error);
    // The temporary file is created 0600, so the new file never exists with wider permissions.
    if (!writeFileAtomically(filePath, payload.value(), &error))
        return HistoryCryptoError::fileSystem(error);
    return std::nullopt;
}

QStringList HistoryCrypto::auditPayloadPermissions(const QString& filePath) {
    QStringList findings;
    struct stat st {};
    // Only a path that does not exist passes without a finding. lstat looks at a link itself, so a
    // link whose target is gone goes on to checkPermissions(), where stat fails and the problem is
    // reported.
    if (::lstat(QFile::encodeName(filePath).constData(), &st) != 0 && errno == ENOENT)
        return findings;
    checkPermissions(filePath, 0600, QStringLiteral("History encrypted payload file"), findings);
    return findings;
}

void HistoryCrypto::checkPermissions(const QString& path, int expectedMode, const QString& label,
                                     QStringList& findings) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // errno is turned into text first, as the string work after it could overwrite the value.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        findings << QStringLiteral("Could not read permissions for ") + label +
                        QStringLiteral(" at ") + path + QStringLiteral(": ") + reason;
        return;
    }
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these count as
    // drift too. A regular file with st_mode 0100644 gives 0644, reported as "expected 0600, got
    // 0644".
    const int actual = static_cast<int>(st.st_mode & 07777);
    if (actual != expectedMode) {
        findings << label + QStringLiteral(" permission drift (") + path + QStringLiteral("): ") +
                        QStringLiteral("expected ") + octal(expectedMode) +
                        QStringLiteral(", got ") + octal(actual);
    }
}

// Drops the cached key alone; the stored key and a nonce source that was set remain, and the next
// rootKey() reads the key store again.
void HistoryCrypto::resetForTesting() {
    std::lock_guard lock(keyState().mutex);
    keyState().cachedRootKey.reset();
}

// An empty function brings back random nonces, since freshNonce() tests the source before calling
// it.
void HistoryCrypto::setNonceSourceForTesting(std::function<QByteArray()> source) {
    std::lock_guard lock(keyState().mutex);
    keyState().nonceSource = std::move(source);
}

QString applicationSupportFileURL(const QString& name) {
    return paths::applicationSupportDirectory() + QLatin1Char('/') + name;
}

}  // namespace tavrine
