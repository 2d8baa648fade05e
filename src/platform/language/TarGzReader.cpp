#include "platform/language/TarGzReader.h"

#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrine {

TarGzReader::TarGzReader(const QString& path) {
    m_file = static_cast<void*>(::gzopen(QFile::encodeName(path).constData(), "rb"));
    if (m_file) ::gzbuffer(static_cast<gzFile>(m_file), 1 << 17);
}
TarGzReader::~TarGzReader() {
    if (m_file) ::gzclose(static_cast<gzFile>(m_file));
}

// Moves to the next regular file; false at the end of the archive or on error.
bool TarGzReader::next(std::string& name, std::uint64_t& size, QString* error) {
    if (!skipRest(error)) return false;
    std::string longName;
    for (;;) {
        unsigned char header[512];
        if (!readExactly(reinterpret_cast<char*>(header), sizeof header)) {
            *error = QStringLiteral("truncated archive");
            return false;
        }
        if (std::all_of(header, header + 512, [](unsigned char c) { return c == 0; })) return false;
        std::uint64_t entrySize = 0;
        for (int i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i)
            entrySize = entrySize * 8 + (header[i] - '0');
        const char type = static_cast<char>(header[156]);
        std::string entryName(reinterpret_cast<const char*>(header),
                              strnlen(reinterpret_cast<const char*>(header), 100));
        if (std::memcmp(header + 257, "ustar", 5) == 0 && header[345] != 0)
            entryName = std::string(reinterpret_cast<const char*>(header + 345),
                                    strnlen(reinterpret_cast<const char*>(header + 345), 155)) +
                        "/" + entryName;
        m_remaining = entrySize;
        m_padding = (512 - entrySize % 512) % 512;
        if (type == 'x') {
            // A pax header: its "path" record names the next member.
            std::string records(entrySize, '\0');
            if (!read(records.data(), entrySize) || !skipRest(error)) {
                if (error->isEmpty()) *error = QStringLiteral("truncated archive");
                return false;
            }
            const std::size_t at = records.find(" path=");
            if (at != std::string::npos) {
                const std::size_t end = records.find('\n', at);
                longName = records.substr(at + 6, end - at - 6);
            }
            continue;
        }
        if (type != '0' && type != '\0') {
            if (!skipRest(error)) return false;
            continue;
        }
        name = longName.empty() ? entryName : longName;
        size = entrySize;
        return true;
    }
}

// Reads from the current member; returns 0 at its end, -1 on error.
std::ptrdiff_t TarGzReader::read(char* buffer, std::size_t size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_remaining));
    if (n == 0) return 0;
    if (!readExactly(buffer, n)) return -1;
    m_remaining -= n;
    return static_cast<std::ptrdiff_t>(n);
}

bool TarGzReader::readExactly(char* buffer, std::size_t size) {
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        const int n = ::gzread(static_cast<gzFile>(m_file), buffer, chunk);
        if (n <= 0) return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
bool TarGzReader::skipRest(QString* error) {
    std::vector<char> scratch(1 << 16);
    std::uint64_t left = m_remaining + m_padding;
    while (left > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
        if (!readExactly(scratch.data(), n)) {
            *error = QStringLiteral("truncated archive");
            return false;
        }
        left -= n;
    }
    m_remaining = 0;
    m_padding = 0;
    return true;
}

}  // namespace tavrine
