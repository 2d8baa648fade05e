#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <optional>
#include <variant>

#include "platform/security/SecureBuffer.h"

// The few primitives the program's stored data needs, over OpenSSL 3 libcrypto.
namespace tavrine::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Fills out with n bytes from the operating system's secure random source. False when the source
// failed (the buffer must not be used then).
bool randomBytes(void* out, std::size_t n);
std::optional<SecureBuffer> randomKey(std::size_t size = kAesGcmKeySize);

// HKDF (RFC 5869) with SHA-256. An empty salt means "no salt", which the RFC defines as a salt of
// HashLen zero bytes. Nothing when OpenSSL refuses the derivation.
std::optional<SecureBuffer> hkdfSha256(const SecureBuffer& inputKeyMaterial, QByteArrayView info,
                                       std::size_t length, QByteArrayView salt = {});

enum class AesGcmFailure {
    incorrectParameterSize,  // key not 32 bytes, or a box shorter than nonce plus tag
    authenticationFailure,   // the tag did not verify: wrong key, or the bytes were changed
    internalError,           // OpenSSL refused an operation that should not fail
};

// AES-256-GCM without additional data. The sealed form is the "combined" box: the 12-byte nonce,
// the ciphertext (as long as the plaintext), then the 16-byte tag.
std::variant<QByteArray, AesGcmFailure> aesGcmSeal(const SecureBuffer& key, QByteArrayView nonce,
                                                   QByteArrayView plaintext);
std::variant<QByteArray, AesGcmFailure> aesGcmOpen(const SecureBuffer& key,
                                                   QByteArrayView combined);

}  // namespace tavrine::crypto
