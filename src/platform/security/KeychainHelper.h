#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/concurrency/CancelToken.h"
#include "platform/security/SecureBuffer.h"

namespace tavrine {

// Status numbers of key-store operations. They keep the values the rest of the program (and its
// log lines, "Keyring status N") already know; the Linux back ends map their own errors onto them.
namespace keychain_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t userCanceled = -128;
inline constexpr std::int32_t ioError = -36;
inline constexpr std::int32_t notAvailable = -25291;  // no key store reachable (no Secret Service)
inline constexpr std::int32_t authFailed = -25293;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;
inline constexpr std::int32_t decode = -26275;  // the item's value is missing or unusable
inline constexpr std::int32_t internalComponent = -26276;  // any other back-end failure
}  // namespace keychain_status

// The outcome of reading one item.
class KeychainReadResult {
public:
    enum class Kind { found, failure, notFound, interactionRequired };

    static KeychainReadResult found(SecureBuffer data) {
        return KeychainReadResult(Kind::found, std::move(data), 0);
    }
    static KeychainReadResult failure(std::int32_t status) {
        return KeychainReadResult(Kind::failure, {}, status);
    }
    static KeychainReadResult notFound() { return KeychainReadResult(Kind::notFound, {}, 0); }
    static KeychainReadResult interactionRequired() {
        return KeychainReadResult(Kind::interactionRequired, {}, 0);
    }

    Kind kind() const { return m_kind; }
    // The item's bytes (found only).
    const SecureBuffer& data() const { return m_data; }
    // The status code (failure only).
    std::int32_t status() const { return m_status; }

private:
    KeychainReadResult(Kind kind, SecureBuffer data, std::int32_t status)
        : m_kind(kind), m_data(std::move(data)), m_status(status) {}
    Kind m_kind;
    SecureBuffer m_data;
    std::int32_t m_status;
};

// The error of a save.
class KeychainHelperError {
public:
    enum class Kind { operationFailed, interactionRequired };

    static KeychainHelperError operationFailed(std::int32_t status) {
        return {Kind::operationFailed, status};
    }
    static KeychainHelperError interactionRequired() { return {Kind::interactionRequired, 0}; }

    Kind kind() const { return m_kind; }
    std::int32_t status() const { return m_status; }
    bool operator==(const KeychainHelperError& o) const {
        return m_kind == o.m_kind && m_status == o.m_status;
    }

private:
    KeychainHelperError(Kind kind, std::int32_t status) : m_kind(kind), m_status(status) {}
    Kind m_kind;
    std::int32_t m_status;
};

// The answer of the user (or of the back end) to a request to open the key store.
struct KeyStoreAccess {
    enum class Outcome {
        granted,      // the store can keep and give the item now (unlocked, made, or already so)
        declined,     // the user dismissed the prompt, or nothing could show one
        unavailable,  // there is no key store to ask (no Secret Service on the session bus)
        failed,       // the store answered with another error (status)
    };
    Outcome outcome = Outcome::failed;
    std::int32_t status = 0;  // failed only

    static KeyStoreAccess granted() { return {Outcome::granted, 0}; }
    static KeyStoreAccess declined() { return {Outcome::declined, 0}; }
    static KeyStoreAccess unavailable() {
        return {Outcome::unavailable, keychain_status::notAvailable};
    }
    static KeyStoreAccess failed(std::int32_t status) { return {Outcome::failed, status}; }
};

// One back end holding generic-password items named by a service and an account string. Reading
// never asks the user anything: whatever would need a prompt is reported as interactionRequired.
// Implementations are safe to call from any thread.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual KeychainReadResult readData(const QString& service, const QString& account) = 0;
    // Adds the item, or replaces the value of the existing item. Nothing on success.
    virtual std::optional<KeychainHelperError> save(const SecureBuffer& data,
                                                    const QString& service,
                                                    const QString& account) = 0;
    // Removes the item; reports nothing.
    virtual void remove(const QString& service, const QString& account) = 0;
    // The one operation that asks the user: makes the store ready to keep and give the item,
    // through the store's own prompt (unlocking the collection items are stored in and any
    // locked collection holding the item, or creating the default collection when there is
    // none). Blocks the calling thread until the user has answered, or the token is cancelled
    // (which dismisses the prompt and answers declined): never call it on the main thread. Call
    // it only on a request of the user's; a store that needs nobody answers granted at once.
    virtual KeyStoreAccess requestAccess(const QString& service, const QString& account,
                                         const CancelToken& cancel) = 0;
};

// The three stateless key-store operations of the program. They go to the process's key store:
// the Secret Service (libsecret) unless TAVRINE_KEY_STORE=file chose the file store, which only
// tests and headless set-ups ask for; tests may install a store of their own.
class KeychainHelper {
public:
    KeychainHelper() = delete;

    static KeychainReadResult readData(const QString& service, const QString& account);
    static std::optional<KeychainHelperError> save(const SecureBuffer& data, const QString& service,
                                                   const QString& account);
    static void deleteItem(const QString& service, const QString& account);

    // The store in use; made on first use from the environment.
    static std::shared_ptr<KeyStore> keyStore();
    // Replaces the store (tests); nullptr goes back to the one the environment chooses.
    static void setKeyStore(std::shared_ptr<KeyStore> store);
};

}  // namespace tavrine
