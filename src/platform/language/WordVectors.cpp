/*
 * Looks up word vectors in a memory-mapped file. A call to vector() goes through isAvailable(),
 * which runs open() once; rankOf() then searches the sorted index through wordAt(), and the rank
 * it finds selects both a scale and a row of 8-bit components. Only open() writes the mapping's
 * fields, and only after its checks have passed, so look-ups read them without a lock. A
 * process-wide set of instances, guarded by a mutex, lets releaseAllPages() reach every object.
 */
#include "platform/language/WordVectors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "platform/language/WordVectorsFormat.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace wv = word_vectors;

namespace {

// CRC-32 over a long range, fed to zlib in pieces its uInt length can hold.
std::uint32_t crc32Of(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    // 1 GiB is well below the 4 GiB a 32-bit uInt can count. CRC-32 can be continued from a
    // previous result, so the pieces give the same value as one pass.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t n = size < kPiece ? size : kPiece;
        crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(n)));
        data += n;
        size -= n;
    }
    return crc;
}

// Every WordVectors of the process, for releaseAllPages.
std::mutex& instancesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<const WordVectors*>& instances() {
    // Allocated once and not deleted, so a WordVectors destroyed during static destruction can
    // still take itself out of the set.
    static auto* all = new std::set<const WordVectors*>;
    return *all;
}

// The order of the tests matters: offset <= fileSize comes before the subtraction, which would
// otherwise wrap around. A section at 992 in a 1000-byte file can hold at most 8 bytes. Offsets
// that are multiples of 8 keep the typed pointers open() makes properly aligned.
bool sectionFits(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    return offset >= wv::kHeaderSize && offset % 8 == 0 && offset <= fileSize &&
           length <= fileSize - offset;
}

}  // namespace

// Registers the object before it has a mapping; releasePages() returns early for such an object.
WordVectors::WordVectors(QString path) : m_path(std::move(path)) {
    std::lock_guard lock(instancesMutex());
    instances().insert(this);
}

// Unregisters under the lock before unmapping. releaseAllPages() holds the same lock for its whole
// loop, so it cannot reach a mapping that is already gone.
WordVectors::~WordVectors() {
    {
        std::lock_guard lock(instancesMutex());
        instances().erase(this);
    }
    if (m_base) ::munmap(const_cast<unsigned char*>(m_base), m_size);
}

void WordVectors::releasePages() const {
    // This path does not go through call_once, so the acquire load, paired with the release store
    // in open(), is what makes m_base and m_size visible here.
    if (!m_mapped.load(std::memory_order_acquire)) return;
    // The mapping is read-only and private: the pages dropped are the file's, read again on the
    // next touch.
    ::madvise(const_cast<unsigned char*>(m_base), m_size, MADV_DONTNEED);
}

void WordVectors::releaseAllPages() {
    std::lock_guard lock(instancesMutex());
    for (const WordVectors* vectors : instances()) vectors->releasePages();
}

QString WordVectors::defaultPath() {
    return InstallLocation::bundlePath() + QStringLiteral("/word-vectors.bin");
}

bool WordVectors::isAvailable() const {
    // Concurrent first callers wait until open() has finished. A rejected file makes open() return
    // normally, which counts as done, so it is not tried again.
    std::call_once(m_opened, [this] { open(); });
    return m_base != nullptr;
}

QString WordVectors::unavailableReason() const {
    // Called for its effect: the attempt to open has been made before m_reason is read.
    isAvailable();
    return m_reason;
}

int WordVectors::dimension() const {
    return isAvailable() ? static_cast<int>(m_dimension) : 0;
}

std::uint32_t WordVectors::count() const {
    return isAvailable() ? m_count : 0;
}

void WordVectors::open() const {
    const QByteArray nativePath = QFile::encodeName(m_path);
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_reason =
            QStringLiteral("cannot open the file: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m_reason = QStringLiteral("not a regular file");
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Covers the empty file too, which mmap would refuse, and keeps the header copy below inside
    // the mapping.
    if (size < wv::kHeaderSize) {
        ::close(fd);
        m_reason = QStringLiteral("the file is shorter than its header");
        return;
    }
    // The mapping outlives the descriptor, which can therefore be closed at once.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        m_reason =
            QStringLiteral("cannot map the file: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    const auto* base = static_cast<const unsigned char*>(mapped);
    // Used for each failure after the mapping exists. m_base is still null then, so the destructor
    // does not unmap a second time.
    auto reject = [&](const char* why) {
        ::munmap(mapped, size);
        m_reason = QString::fromLatin1(why);
    };

    wv::Header h{};
    std::memcpy(&h, base, sizeof h);
    if (std::memcmp(h.magic, wv::kMagic, sizeof h.magic) != 0)
        return reject("not a word-vectors file");
    if (h.version != wv::kVersion) return reject("unsupported file version");
    // Comparing the recorded size with the real one catches a truncated or extended file before
    // the checksum is computed.
    if (h.headerSize != wv::kHeaderSize || h.fileSize != size) return reject("inconsistent header");
    if (h.dimension == 0 || h.dimension > wv::kMaxDimension || h.count == 0 ||
        h.count > wv::kMaxCount)
        return reject("unsupported dimension or word count");
    // Widened to 64 bits so that the section lengths below are not multiplied in 32 bits.
    const std::uint64_t count = h.count;
    if (!sectionFits(h.scalesOffset, count * 2, size) ||
        !sectionFits(h.vectorsOffset, count * h.dimension, size) ||
        !sectionFits(h.wordOffsetsOffset, (count + 1) * 4, size) ||
        !sectionFits(h.wordsOffset, h.wordsSize, size) ||
        !sectionFits(h.sortedOffset, count * wv::kIndexEntrySize, size))
        return reject("a section lies outside the file");
    // A file of an earlier build may hold common directions, which nothing reads any more; their
    // section must still lie inside the file.
    if (h.componentCount > h.dimension ||
        !sectionFits(h.componentsOffset, std::uint64_t{h.componentCount} * h.dimension * 4, size))
        return reject("inconsistent common directions");

    // The checksum's own bytes are left out, as the builder leaves them out when it computes the
    // value.
    std::uint32_t crc =
        crc32Of(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), base, wv::kChecksumOffset);
    crc = crc32Of(crc, base + wv::kChecksumEnd, size - wv::kChecksumEnd);
    if (crc != h.checksum) return reject("checksum mismatch (damaged file)");

    // The checksum says the file is as written; these checks keep every later read inside it
    // even for a file written wrongly.
    const auto* offsets = reinterpret_cast<const std::uint32_t*>(base + h.wordOffsetsOffset);
    // The table has count + 1 entries that must rise strictly from 0 to wordsSize. Words "the" and
    // "of" give 0, 3, 5. Every word is then non-empty and inside the words section.
    if (offsets[0] != 0 || offsets[count] != h.wordsSize) return reject("inconsistent word table");
    for (std::uint64_t i = 0; i < count; ++i)
        if (offsets[i] >= offsets[i + 1]) return reject("inconsistent word table");
    const unsigned char* sorted = base + h.sortedOffset;
    // Each index entry becomes an argument of wordAt(), which reads entries rank and rank + 1 of
    // the offset table.
    for (std::uint64_t i = 0; i < count; ++i)
        if (wv::readUint24(sorted + i * wv::kIndexEntrySize) >= count)
            return reject("inconsistent word index");
    // A scale that is not a finite number would make every sum it enters no number either, and
    // a score of no number passes any comparison with a floor.
    const auto* scales = reinterpret_cast<const std::uint16_t*>(base + h.scalesOffset);
    for (std::uint64_t i = 0; i < count; ++i)
        if (!std::isfinite(wv::fromBfloat16(scales[i])))
            return reject("a vector scale is not a finite number");

    // From here nothing can fail; the fields are filled together, and m_mapped is stored after
    // them so that releasePages() sees them complete.
    m_base = base;
    m_size = size;
    m_dimension = h.dimension;
    m_count = h.count;
    m_scales = reinterpret_cast<const std::uint16_t*>(base + h.scalesOffset);
    m_vectors = reinterpret_cast<const std::int8_t*>(base + h.vectorsOffset);
    m_wordOffsets = offsets;
    m_words = reinterpret_cast<const char*>(base + h.wordsOffset);
    m_sorted = sorted;
    m_reason.clear();
    m_mapped.store(true, std::memory_order_release);
    // The checks read the whole file; the pages they brought in need not stay in this process.
    // Lookups fault in the few they touch again, from the file's cached pages.
    ::madvise(mapped, size, MADV_DONTNEED);
}

// Needs rank < m_count. The extra last offset spares the final word a special case. The view
// points into the mapping and is valid only as long as this object.
std::string_view WordVectors::wordAt(std::uint32_t rank) const {
    return {m_words + m_wordOffsets[rank], m_wordOffsets[rank + 1] - m_wordOffsets[rank]};
}

std::optional<std::uint32_t> WordVectors::rankOf(std::string_view utf8Word) const {
    if (utf8Word.empty()) return std::nullopt;
    std::size_t lo = 0;
    std::size_t hi = m_count;
    // Words before lo sort below the wanted one, words from hi on above it. With "a", "of", "the"
    // and a search for "the", mid is 1 ("of", too small), then 2, a match.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::uint32_t rank = wv::readUint24(m_sorted + mid * wv::kIndexEntrySize);
        // Compares bytes as unsigned values, the same order in which the builder sorts the index;
        // the two must stay alike.
        const int order = wordAt(rank).compare(utf8Word);
        if (order == 0) return rank;
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return std::nullopt;
}

std::optional<std::vector<double>> WordVectors::vector(const QString& word) const {
    if (!isAvailable()) return std::nullopt;
    const QByteArray utf8 = word.toUtf8();
    const std::optional<std::uint32_t> rank =
        rankOf(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!rank) return std::nullopt;
    const double scale = static_cast<double>(wv::fromBfloat16(m_scales[*rank]));
    // Rows are stored in rank order without gaps: with 100 components, rank 3 starts at component
    // 300.
    const std::int8_t* q = m_vectors + static_cast<std::size_t>(*rank) * m_dimension;
    std::vector<double> v(m_dimension);
    for (std::uint32_t i = 0; i < m_dimension; ++i) v[i] = scale * q[i];
    return v;
}

}  // namespace tavrine
