#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrine {

// Overwrites n bytes at p so that the compiler cannot drop the write.
void secureWipe(void* p, std::size_t n);

// Wipes the bytes of a QByteArray that nobody else shares, then empties it. A shared buffer is
// only released: its bytes belong to the other holders too.
void secureWipe(QByteArray& bytes);

// A fixed-size buffer for key material. Its bytes are wiped when it is destroyed or assigned
// over; it never grows (so no stale copy is left behind by a reallocation) and it has no printing
// or logging form.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size);  // zero-filled
    SecureBuffer(const void* data, std::size_t size);
    explicit SecureBuffer(QByteArrayView bytes)
        : SecureBuffer(bytes.data(), static_cast<std::size_t>(bytes.size())) {}
    SecureBuffer(const SecureBuffer& other);
    SecureBuffer& operator=(const SecureBuffer& other);
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    ~SecureBuffer();

    std::uint8_t* data() { return m_data.get(); }
    const std::uint8_t* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // A view for handing the bytes to a function that only reads them.
    QByteArrayView view() const {
        return QByteArrayView(reinterpret_cast<const char*>(m_data.get()),
                              static_cast<qsizetype>(m_size));
    }
    // A plain copy, for interfaces that need one; the caller wipes it with secureWipe().
    QByteArray toByteArray() const;

    // Constant-time comparison.
    bool operator==(const SecureBuffer& other) const;
    bool operator!=(const SecureBuffer& other) const { return !(*this == other); }

    // Wipes and empties the buffer.
    void clear();

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_size = 0;
};

}  // namespace tavrine
