#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrine {

// Reads a gzip-compressed tar archive (an npm package tarball) member by member: ustar headers
// (with their checksum checked), a pax extended header's path and a GNU long name for the one
// member that follows it. Nothing is allocated by a size the archive states before that size has
// been bounded: an extended header holds at most kMaxExtendedHeader bytes, and readAll() takes a
// limit of its own.
class TarGzReader {
public:
    static constexpr std::uint64_t kMaxExtendedHeader = 1 << 20;

    explicit TarGzReader(const QString& path);
    ~TarGzReader();
    TarGzReader(const TarGzReader&) = delete;
    TarGzReader& operator=(const TarGzReader&) = delete;
    bool isOpen() const { return m_file != nullptr; }

    // Moves to the next regular file; false at the end of the archive or on error (then with
    // the reason in error).
    bool next(std::string& name, std::uint64_t& size, QString* error);
    // Reads from the current member; returns 0 at its end, -1 on error.
    std::ptrdiff_t read(char* buffer, std::size_t size);
    // The rest of the current member, which `name` names in messages; false with the reason when
    // it is larger than limit bytes (then nothing is read) or cannot be read whole.
    bool readAll(QByteArray& out, std::uint64_t limit, const std::string& name, QString* error);

private:
    bool readExactly(char* buffer, std::size_t size);
    bool skipRest(QString* error);
    // The current member, an extended header of at most kMaxExtendedHeader bytes, read whole.
    bool readExtendedHeader(std::string& out, QString* error);

    void* m_file = nullptr;
    std::uint64_t m_remaining = 0;
    std::uint64_t m_padding = 0;
};

}  // namespace tavrine
