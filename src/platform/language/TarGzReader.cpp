/*
 * Reads a gzip-compressed tar archive front to back as a stream, handing out its regular files one
 * at a time. A caller alternates next(), which moves to the following file and gives its name and
 * size, with read() or readAll() for that file's content. Both sides share m_remaining, the
 * content bytes not yet read, and m_padding, the filler up to the next 512-byte block. Content
 * left unread is passed over by the following next(), so nothing has to be drained, but there is
 * no going back.
 */
#include "platform/language/TarGzReader.h"

#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tavrine {

namespace {

constexpr std::size_t kBlock = 512;

// A numeric field: octal digits (leading spaces and the ending NUL or space allowed), or GNU's
// base-256 form for large numbers (the first byte's top bit set). Nothing when it is neither, or
// when it does not fit 63 bits.
std::optional<std::uint64_t> numberField(const unsigned char* field, std::size_t length) {
    // Base-256 form: the bytes after the first are a big-endian number.
    if (field[0] & 0x80) {
        if (field[0] != 0x80) return std::nullopt;  // negative, or more than 63 bits
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < length; ++i) {
            // The value must be below 2^55 before it is shifted by 8, which keeps the result below
            // 2^63.
            if (value >> 55) return std::nullopt;
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    std::uint64_t value = 0;
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Same limit for octal: below 2^60 before multiplying by 8. For example, "00000001750"
        // gives 1000.
        if (value >> 60) return std::nullopt;
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    if (i < length && field[i] != 0 && field[i] != ' ') return std::nullopt;
    // A blank or all-NUL field is refused rather than read as zero.
    if (!digits) return std::nullopt;
    return value;
}

// Whether the header's checksum field matches its bytes (the field counted as spaces), as
// unsigned or, as some old writers made it, signed bytes.
bool checksumMatches(const unsigned char* header) {
    const std::optional<std::uint64_t> stated = numberField(header + 148, 8);
    if (!stated) return false;
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= 148 && i < 156;
        // The eight bytes of the field itself count as 8 x 32 = 256 in both sums.
        unsignedSum += inField ? ' ' : header[i];
        signedSum += inField ? ' ' : static_cast<signed char>(header[i]);
    }
    return static_cast<std::int64_t>(*stated) == unsignedSum ||
           static_cast<std::int64_t>(*stated) == signedSum;
}

// The "path" record of a pax extended header ("<length> <key>=<value>\n" records), if any.
std::optional<std::string> paxPath(const std::string& records, QString* error) {
    std::optional<std::string> path;
    std::size_t at = 0;
    while (at < records.size()) {
        if (records[at] == '\0') break;  // padding some writers leave
        std::size_t space = records.find(' ', at);
        std::uint64_t length = 0;
        for (std::size_t i = at; i < space && space != std::string::npos; ++i) {
            // Stopping once length exceeds the whole text also keeps a long run of digits from
            // overflowing it.
            if (records[i] < '0' || records[i] > '9' || length > records.size()) {
                space = std::string::npos;
                break;
            }
            length = length * 10 + static_cast<std::uint64_t>(records[i] - '0');
        }
        // The length counts the entire record, its own digits and the newline included. Requiring
        // it to reach past the space keeps the substr count below from wrapping around.
        if (space == std::string::npos || space == at || length > records.size() - at ||
            at + length <= space + 1 || records[at + length - 1] != '\n') {
            *error = QStringLiteral("a pax extended header is malformed");
            return std::nullopt;
        }
        // For "20 path=package/a.b\n" at 0, space is 2 and the count is 20 - 2 - 2 = 16, giving
        // "path=package/a.b" without the newline.
        const std::string record = records.substr(space + 1, at + length - space - 2);
        // A later path record replaces an earlier one.
        if (record.rfind("path=", 0) == 0) path = record.substr(5);
        at += length;
    }
    return path ? path : std::optional<std::string>(std::string());
}

}  // namespace

TarGzReader::TarGzReader(const QString& path) {
    m_file = static_cast<void*>(::gzopen(QFile::encodeName(path).constData(), "rb"));
    // zlib accepts a new buffer size only before the first read.
    if (m_file) ::gzbuffer(static_cast<gzFile>(m_file), 1 << 17);
}
TarGzReader::~TarGzReader() {
    if (m_file) ::gzclose(static_cast<gzFile>(m_file));
}

// Returns false both at the end of the archive and on failure; only a failure sets *error.
bool TarGzReader::next(std::string& name, std::uint64_t& size, QString* error) {
    if (!skipRest(error)) return false;
    // A pax path or GNU long name names the one entry that comes next, whatever its type.
    std::string nextName;
    for (;;) {
        unsigned char header[kBlock];
        if (!readExactly(reinterpret_cast<char*>(header), sizeof header)) {
            *error = QStringLiteral("truncated archive");
            return false;
        }
        // A block of zeros ends the archive. This has to be tested before the checksum, since a
        // zeroed checksum field holds no digits and would be reported as a mismatch.
        if (std::all_of(header, header + kBlock, [](unsigned char c) { return c == 0; }))
            return false;
        if (!checksumMatches(header)) {
            *error = QStringLiteral("a tar header's checksum does not match");
            return false;
        }
        const std::optional<std::uint64_t> entrySize = numberField(header + 124, 12);
        if (!entrySize) {
            *error = QStringLiteral("a tar header's size is not a number");
            return false;
        }
        const char type = static_cast<char>(header[156]);
        m_remaining = *entrySize;
        // A size of 1000 leaves 488 bytes in its last block, so 24 of padding; for 1024 the outer
        // remainder turns 512 into 0.
        m_padding = (kBlock - *entrySize % kBlock) % kBlock;

        if (type == 'x' || type == 'L') {
            std::string content;
            if (!readExtendedHeader(content, error)) return false;
            if (type == 'L') {
                // The GNU long name: the whole member, up to its first NUL.
                nextName = content.substr(0, content.find('\0'));
            } else {
                const std::optional<std::string> path = paxPath(content, error);
                if (!path) return false;
                // Without a path record, a long name read just before stays in force.
                if (!path->empty()) nextName = *path;
            }
            continue;
        }
        // A name of exactly 100 bytes has no ending NUL, hence strnlen.
        std::string entryName(reinterpret_cast<const char*>(header),
                              strnlen(reinterpret_cast<const char*>(header), 100));
        // The ustar format keeps the leading folders of a longer path in a separate prefix field,
        // joined here with a slash.
        if (std::memcmp(header + 257, "ustar", 5) == 0 && header[345] != 0)
            entryName = std::string(reinterpret_cast<const char*>(header + 345),
                                    strnlen(reinterpret_cast<const char*>(header + 345), 155)) +
                        "/" + entryName;
        if (!nextName.empty()) entryName = std::move(nextName);
        nextName.clear();
        // Old archives mark a regular file with NUL instead of '0'.
        if (type != '0' && type != '\0') {
            // A folder, a link, a global pax header...: skipped, and the name it took with it.
            if (!skipRest(error)) return false;
            continue;
        }
        name = std::move(entryName);
        size = *entrySize;
        return true;
    }
}

bool TarGzReader::readExtendedHeader(std::string& out, QString* error) {
    // Checked before allocating, because the size comes from the archive.
    if (m_remaining > kMaxExtendedHeader) {
        *error = QStringLiteral("an extended tar header of %1 bytes is larger than %2 bytes")
                     .arg(m_remaining)
                     .arg(kMaxExtendedHeader);
        return false;
    }
    out.assign(static_cast<std::size_t>(m_remaining), '\0');
    if ((m_remaining > 0 &&
         read(out.data(), out.size()) != static_cast<std::ptrdiff_t>(out.size())) ||
        !skipRest(error)) {
        // read() fails without a message, whereas skipRest() has already set one.
        if (error->isEmpty()) *error = QStringLiteral("truncated archive");
        return false;
    }
    return true;
}

// Returns 0 once the entry's content is used up and -1 when the stream fails. Capping at
// m_remaining keeps a large request from running into the padding or the next header.
std::ptrdiff_t TarGzReader::read(char* buffer, std::size_t size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_remaining));
    if (n == 0) return 0;
    if (!readExactly(buffer, n)) return -1;
    m_remaining -= n;
    return static_cast<std::ptrdiff_t>(n);
}

bool TarGzReader::readAll(QByteArray& out, std::uint64_t limit, const std::string& name,
                          QString* error) {
    if (m_remaining > limit) {
        *error = QStringLiteral("%1 is %2 bytes, more than the %3 allowed")
                     .arg(QString::fromStdString(name))
                     .arg(m_remaining)
                     .arg(limit);
        return false;
    }
    out = QByteArray(static_cast<qsizetype>(m_remaining), Qt::Uninitialized);
    qsizetype at = 0;
    while (at < out.size()) {
        const std::ptrdiff_t n = read(out.data() + at, static_cast<std::size_t>(out.size() - at));
        // Zero counts as failure too, otherwise the loop would never end.
        if (n <= 0) {
            *error = QStringLiteral("%1 is cut short").arg(QString::fromStdString(name));
            return false;
        }
        at += n;
    }
    return true;
}

// All or nothing: a stream that ends early fails just like a read error.
bool TarGzReader::readExactly(char* buffer, std::size_t size) {
    while (size > 0) {
        // gzread returns its count as an int, so one request stays within that range; it may also
        // deliver less than asked, hence the loop.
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
    // Cannot wrap, since numberField() keeps sizes below 2^63.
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
    // Both at zero means the stream stands at a header, so a repeated call does nothing.
    m_remaining = 0;
    m_padding = 0;
    return true;
}

}  // namespace tavrine
