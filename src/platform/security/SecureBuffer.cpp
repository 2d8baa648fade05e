/*
 * Keeps key bytes in a heap array of its own and overwrites them before the memory is freed. The
 * destructor, clear() and both assignments go through secureWipe(), and copies are deep, so each
 * buffer wipes only its own array. An empty buffer is a null pointer with size 0.
 */
#include "platform/security/SecureBuffer.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tavrine {

void secureWipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void secureWipe(QByteArray& bytes) {
    // data() would detach a shared array and wipe only the fresh copy, hence the isDetached() test
    // first.
    if (!bytes.isEmpty() && bytes.isDetached())
        secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

SecureBuffer::SecureBuffer(std::size_t size)
    : m_data(size ? new std::uint8_t[size]() : nullptr), m_size(size) {}

SecureBuffer::SecureBuffer(const void* data, std::size_t size) : SecureBuffer(size) {
    if (size > 0) std::memcpy(m_data.get(), data, size);
}

SecureBuffer::SecureBuffer(const SecureBuffer& other)
    : SecureBuffer(other.m_data.get(), other.m_size) {}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
    if (this != &other) {
        // Copied first: if the allocation throws, the old bytes are still in place.
        SecureBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size) {
    other.m_size = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
        // Before the move, because the unique_ptr would free the old array unwiped.
        clear();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
    }
    return *this;
}

SecureBuffer::~SecureBuffer() {
    clear();
}

void SecureBuffer::clear() {
    secureWipe(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

QByteArray SecureBuffer::toByteArray() const {
    return QByteArray(reinterpret_cast<const char*>(m_data.get()), static_cast<qsizetype>(m_size));
}

bool SecureBuffer::operator==(const SecureBuffer& other) const {
    if (m_size != other.m_size) return false;
    if (m_size == 0) return true;
    return CRYPTO_memcmp(m_data.get(), other.m_data.get(), m_size) == 0;
}

}  // namespace tavrine
