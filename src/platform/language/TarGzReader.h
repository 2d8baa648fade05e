#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrine {

// Reads a gzip-compressed tar archive (an npm package tarball) member by member.
class TarGzReader {
public:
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

private:
    bool readExactly(char* buffer, std::size_t size);
    bool skipRest(QString* error);

    void* m_file = nullptr;
    std::uint64_t m_remaining = 0;
    std::uint64_t m_padding = 0;
};

}  // namespace tavrine
