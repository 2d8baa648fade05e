/*
 * Wraps OpenSSL's random generator, HKDF and AES-256-GCM so that callers deal in buffers and
 * result values instead of OpenSSL contexts. The two cipher functions share one layout, nonce then
 * ciphertext then tag, so what sealing returns can be passed whole to opening with the same key.
 * No additional authenticated data is supplied, so a caller cannot learn from the tag check that a
 * box was moved to another context. No state is kept between calls; each call owns its context and
 * releases it on every return path.
 */
#include "platform/security/CryptoPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace tavrine::crypto {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Gives OpenSSL a non-null pointer even for an empty view, whose data() may be null. The static
// byte is only an address to point at; the length passed alongside is 0.
const unsigned char* bytesOf(QByteArrayView v) {
    static const unsigned char empty = 0;
    return v.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(v.data());
}

}  // namespace

bool randomBytes(void* out, std::size_t n) {
    if (n == 0) return true;
    // RAND_bytes takes its count as an int, so a larger request is refused before the cast could
    // truncate it.
    if (n > static_cast<std::size_t>(INT_MAX)) return false;
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

std::optional<SecureBuffer> randomKey(std::size_t size) {
    SecureBuffer key(size);
    if (!randomBytes(key.data(), key.size())) return std::nullopt;
    return key;
}

// Returns nullopt on any OpenSSL failure, including a length above HKDF's limit of 255 hash
// blocks, which for SHA-256 is 255 x 32 = 8160 bytes.
std::optional<SecureBuffer> hkdfSha256(const SecureBuffer& inputKeyMaterial, QByteArrayView info,
                                       std::size_t length, QByteArrayView salt) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;

    char digest[] = "SHA256";
    // Room for the digest, key, info, optional salt and the end marker. The parameters only point
    // at the caller's buffers, which must stay alive until the derivation below.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKeyMaterial.data()),
        inputKeyMaterial.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<unsigned char*>(bytesOf(info)),
                                                    static_cast<std::size_t>(info.size()));
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<unsigned char*>(bytesOf(salt)),
                                                        static_cast<std::size_t>(salt.size()));
    params[n] = OSSL_PARAM_construct_end();

    SecureBuffer out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

// The caller supplies the nonce and must never use one twice with the same key, since GCM loses
// both secrecy and authenticity when that happens.
std::variant<QByteArray, AesGcmFailure> aesGcmSeal(const SecureBuffer& key, QByteArrayView nonce,
                                                   QByteArrayView plaintext) {
    if (key.size() != kAesGcmKeySize || static_cast<std::size_t>(nonce.size()) != kAesGcmNonceSize)
        return AesGcmFailure::incorrectParameterSize;
    // Keeps the length within the int that EVP_EncryptUpdate takes, with some headroom.
    if (plaintext.size() > INT_MAX - 64) return AesGcmFailure::incorrectParameterSize;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return AesGcmFailure::internalError;
    // The order matters: choose the cipher, set the nonce length, and only then supply key and
    // nonce, because the nonce is read using the length in force.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) != 1)
        return AesGcmFailure::internalError;

    // For a 5-byte plaintext the ciphertext starts at kAesGcmNonceSize and the tag at
    // kAesGcmNonceSize + 5.
    QByteArray box(static_cast<qsizetype>(kAesGcmNonceSize + kAesGcmTagSize) + plaintext.size(),
                   Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    std::memcpy(out, nonce.data(), kAesGcmNonceSize);
    unsigned char* cipher = out + kAesGcmNonceSize;
    int written = 0;
    // An empty plaintext skips the update and leaves written at 0; finalising still produces a
    // tag, so the box is just nonce and tag.
    if (!plaintext.isEmpty() && EVP_EncryptUpdate(ctx.get(), cipher, &written, bytesOf(plaintext),
                                                  static_cast<int>(plaintext.size())) != 1)
        return AesGcmFailure::internalError;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &tail) != 1)
        return AesGcmFailure::internalError;
    if (written + tail != plaintext.size()) return AesGcmFailure::internalError;
    // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                            cipher + plaintext.size()) != 1)
        return AesGcmFailure::internalError;
    return box;
}

std::variant<QByteArray, AesGcmFailure> aesGcmOpen(const SecureBuffer& key,
                                                   QByteArrayView combined) {
    if (key.size() != kAesGcmKeySize) return AesGcmFailure::incorrectParameterSize;
    // A box of exactly nonce plus tag passes: it holds an empty plaintext, and cipherSize becomes
    // 0.
    if (static_cast<std::size_t>(combined.size()) < kAesGcmNonceSize + kAesGcmTagSize)
        return AesGcmFailure::incorrectParameterSize;
    if (combined.size() > INT_MAX) return AesGcmFailure::incorrectParameterSize;

    const auto* in = bytesOf(combined);
    const qsizetype cipherSize =
        combined.size() - static_cast<qsizetype>(kAesGcmNonceSize + kAesGcmTagSize);
    const unsigned char* cipher = in + kAesGcmNonceSize;
    // The tag control takes a non-const pointer; hand it a copy.
    unsigned char tag[kAesGcmTagSize];
    std::memcpy(tag, cipher + cipherSize, kAesGcmTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return AesGcmFailure::internalError;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1)
        return AesGcmFailure::internalError;

    QByteArray plain(cipherSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    if (cipherSize > 0 &&
        EVP_DecryptUpdate(ctx.get(), out, &written, cipher, static_cast<int>(cipherSize)) != 1) {
        secureWipe(plain);
        return AesGcmFailure::internalError;
    }
    // The expected tag must be set before finalising, which is the step that compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                            tag) != 1) {
        secureWipe(plain);
        return AesGcmFailure::internalError;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) {
        // Whatever was decrypted before the tag check is not to be trusted or kept.
        secureWipe(plain);
        return AesGcmFailure::authenticationFailure;
    }
    return plain;
}

}  // namespace tavrine::crypto
