/*
 * Walks the box structure of a HEIF container and the chunk list of a PNG, and refuses a file
 * whose declared sizes pass a limit, without decoding pixels. Both checks read through a Reader,
 * whose failure flag stays set, so a run of fields can be read first and tested once. The HEIF
 * check gathers item types, locations and extents from the "meta" box, then joins them by item id
 * to judge grids and overlays. The PNG check keeps a running total over the chunks and inflates
 * compressed ones into a scratch buffer just to count their bytes.
 */
#include "platform/imaging/DecodeLimits.h"

#include <zlib.h>

#include <QHash>
#include <algorithm>
#include <array>
#include <cstring>

namespace tavrine::imaging {

namespace {

// The array of five accepts a four-letter literal with its NUL and makes another length a compile
// error. "meta" becomes 0x6d657461, the value a 4-byte big-endian read gives. Going through quint8
// first stops a negative char from spreading its sign into the higher bytes.
constexpr quint32 fourcc(const char (&s)[5]) {
    return (quint32(quint8(s[0])) << 24) | (quint32(quint8(s[1])) << 16) |
           (quint32(quint8(s[2])) << 8) | quint32(quint8(s[3]));
}

// A bounds-checked big-endian reader over part of a buffer; a read past the end marks it failed
// and gives zero.
class Reader {
public:
    // Keeps a pointer into data and no copy, so data must stay alive and unchanged while the
    // reader is used. Reads are checked against end alone: begin and end must already lie within
    // the buffer.
    Reader(const QByteArray& data, qsizetype begin, qsizetype end)
        : m_data(reinterpret_cast<const quint8*>(data.constData())), m_pos(begin), m_end(end) {}

    bool failed() const { return m_failed; }
    qsizetype pos() const { return m_pos; }
    qsizetype remaining() const { return m_end - m_pos; }

    // Most significant byte first: 01 02 read as two bytes gives 258. Zero bytes is a valid
    // request that gives 0 and moves nothing, which the location table relies on for fields of
    // width zero.
    quint64 read(int bytes) {
        if (bytes < 0 || remaining() < bytes) {
            m_failed = true;
            // Jumping to the end makes later reads of a byte or more fail too, so no caller picks
            // up again in the middle of a field.
            m_pos = m_end;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | m_data[m_pos++];
        return value;
    }
    // Fails in the same way as read(), also for a negative count, so the position can only move
    // forward.
    void skip(qsizetype bytes) {
        if (bytes < 0 || remaining() < bytes) {
            m_failed = true;
            m_pos = m_end;
            return;
        }
        m_pos += bytes;
    }

private:
    const quint8* m_data;
    qsizetype m_pos;
    qsizetype m_end;
    bool m_failed = false;
};

// One ISO base-media box: its type and where its payload lies.
struct Box {
    // Both offsets count from the start of the whole buffer and not from the parent box, so a
    // Reader for the contents can be built on the same data. The end is one past the last byte.
    quint32 type = 0;
    qsizetype payload = 0;
    qsizetype end = 0;
};

// The next box in [reader.pos, end); nothing at the end or when the box does not fit.
std::optional<Box> nextBox(Reader& reader, qsizetype end) {
    // The position is left alone here, so 1 to 7 stray bytes still show in remaining(), which
    // callers test after their loop.
    if (reader.remaining() < 8) return std::nullopt;
    const qsizetype start = reader.pos();
    quint64 size = reader.read(4);
    Box box;
    box.type = static_cast<quint32>(reader.read(4));
    // A size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
    // instead of 8; a size of 0 means the box runs to the end of its parent.
    if (size == 1)
        size = reader.read(8);
    else if (size == 0)
        size = static_cast<quint64>(end - start);
    const qsizetype header = reader.pos() - start;
    // The size includes the header. A smaller one would put the end before the payload; since it
    // is at least 8, each box returned also moves the reader on and the callers' loops finish.
    if (reader.failed() || size < static_cast<quint64>(header) ||
        size > static_cast<quint64>(end - start))
        return std::nullopt;
    box.payload = reader.pos();
    // A box at 100 with size 24 has its payload at 108 and its end at 124, where the reader then
    // stands for the next sibling.
    box.end = start + static_cast<qsizetype>(size);
    reader.skip(box.end - reader.pos());
    return box;
}

struct ItemLocation {
    int constructionMethod = 0;
    quint64 offset = 0;  // base offset plus the first extent's offset
    quint64 length = 0;  // the first extent's length; 0: to the end of the source
};

std::optional<QString> damaged() {
    return QStringLiteral("damaged image container");
}

std::optional<QString> tooLarge() {
    return QStringLiteral("image too large");
}

// The limit itself is allowed: 4000 x 3000 passes a limit of 12,000,000 and 4001 x 3000 does not.
// A negative limit counts as 0, since the cast alone would turn it into a huge one.
bool exceeds(quint64 width, quint64 height, qint64 maxPixels) {
    // Both sides are at most 32 bits, so the product cannot overflow.
    return width * height > static_cast<quint64>(std::max<qint64>(maxPixels, 0));
}

// Fills types with item id to item type. A later entry with the same id replaces the earlier one.
bool readItemTypes(const QByteArray& data, const Box& iinf, QHash<quint32, quint32>& types) {
    Reader r(data, iinf.payload, iinf.end);
    const auto version = r.read(1);
    r.skip(3);
    r.skip(version == 0 ? 2 : 4);  // the entry count; the boxes that follow are counted instead
    if (r.failed()) return false;
    while (const auto infe = nextBox(r, iinf.end)) {
        if (infe->type != fourcc("infe")) continue;
        Reader e(data, infe->payload, infe->end);
        const auto infeVersion = e.read(1);
        e.skip(3);
        if (infeVersion < 2) continue;  // no item type: not an image
        // Version 2 entries hold a 16-bit id and later ones a 32-bit id; the wrong width would
        // shift the type read below.
        const auto id = static_cast<quint32>(e.read(infeVersion == 2 ? 2 : 4));
        e.skip(2);  // protection index
        const auto type = static_cast<quint32>(e.read(4));
        if (e.failed()) return false;
        types.insert(id, type);
    }
    return r.remaining() == 0;
}

// Fills locations from the "iloc" table, whose field widths are themselves declared in the file.
// Versions above 2 are refused, as their layout is not known here.
bool readItemLocations(const QByteArray& data, const Box& iloc,
                       QHash<quint32, ItemLocation>& locations) {
    Reader r(data, iloc.payload, iloc.end);
    const auto version = r.read(1);
    r.skip(3);
    if (version > 2) return false;
    const auto sizes = r.read(2);
    // Four 4-bit widths, in bytes, share these 16 bits: 0x4400 means 4-byte offsets, 4-byte
    // lengths and no base offset or index. The lowest four bits count as an index width from
    // version 1 on.
    const int offsetSize = static_cast<int>(sizes >> 12) & 0xf;
    const int lengthSize = static_cast<int>(sizes >> 8) & 0xf;
    const int baseOffsetSize = static_cast<int>(sizes >> 4) & 0xf;
    const int indexSize = version >= 1 ? static_cast<int>(sizes) & 0xf : 0;
    const auto count = r.read(version < 2 ? 2 : 4);
    // An entry takes at least six bytes, so a count larger than the data can hold runs into the
    // reader's failure and ends the loop.
    for (quint64 i = 0; i < count && !r.failed(); ++i) {
        const auto id = static_cast<quint32>(r.read(version < 2 ? 2 : 4));
        ItemLocation location;
        if (version >= 1) location.constructionMethod = static_cast<int>(r.read(2) & 0xf);
        r.skip(2);  // data reference index
        const quint64 base = r.read(baseOffsetSize);
        const auto extents = r.read(2);
        for (quint64 x = 0; x < extents && !r.failed(); ++x) {
            r.skip(indexSize);
            const quint64 offset = r.read(offsetSize);
            const quint64 length = r.read(lengthSize);
            // Later extents are read just to reach the next item. A base of 1000 with a first
            // offset of 20 gives 1020.
            if (x == 0) {
                location.offset = base + offset;
                location.length = length;
            }
        }
        // An item without extents gets no location, so a grid or overlay of that kind is refused
        // later.
        if (extents > 0) locations.insert(id, location);
    }
    return !r.failed();
}

// The values come from 32-bit fields but are held in 64 bits, so that width times height is
// computed in 64 bits.
struct Extent {
    quint64 width = 0;
    quint64 height = 0;
};

// The image properties: each "ispe" (image spatial extents) in "iprp"/"ipco", checked against
// the limit, and which item each one belongs to ("ipma"). Nothing when the boxes are damaged.
std::optional<QString> readSpatialExtents(const QByteArray& data, const Box& iprp, qint64 maxPixels,
                                          QHash<quint32, Extent>& itemExtents) {
    QHash<quint64, Extent> byIndex;  // properties count from 1
    Reader r(data, iprp.payload, iprp.end);
    while (const auto box = nextBox(r, iprp.end)) {
        if (box->type == fourcc("ipco")) {
            Reader p(data, box->payload, box->end);
            quint64 index = 0;
            while (const auto property = nextBox(p, box->end)) {
                // Counts each property, whatever its type, because "ipma" refers to properties by
                // position: an "ispe" that comes second has index 2.
                ++index;
                if (property->type != fourcc("ispe")) continue;
                Reader e(data, property->payload, property->end);
                e.skip(4);
                // Braces evaluate their elements from left to right, so the width is read first,
                // as it is stored. Parentheses would not promise that order.
                const Extent extent{e.read(4), e.read(4)};
                if (e.failed()) return damaged();
                // Checked whether or not an item refers to this property.
                if (exceeds(extent.width, extent.height, maxPixels)) return tooLarge();
                byIndex.insert(index, extent);
            }
            if (p.remaining() != 0) return damaged();
        } else if (box->type == fourcc("ipma")) {
            Reader a(data, box->payload, box->end);
            const auto version = a.read(1);
            // The lowest flag bit selects two-byte associations instead of one-byte ones.
            const bool wideIndex = (a.read(3) & 1) != 0;
            const auto entries = a.read(4);
            for (quint64 i = 0; i < entries && !a.failed(); ++i) {
                const auto item = static_cast<quint32>(a.read(version < 1 ? 2 : 4));
                const auto associations = a.read(1);
                for (quint64 k = 0; k < associations && !a.failed(); ++k) {
                    // The top bit is a flag and not part of the index: 0x82 in the one-byte form
                    // refers to property 2. Indexes of properties other than "ispe" are not in
                    // byIndex and are passed over.
                    const quint64 index = a.read(wideIndex ? 2 : 1) & (wideIndex ? 0x7fff : 0x7f);
                    if (const auto found = byIndex.constFind(index); found != byIndex.constEnd())
                        itemExtents.insert(item, *found);
                }
            }
            if (a.failed()) return damaged();
        }
    }
    if (r.remaining() != 0) return damaged();
    return std::nullopt;
}

// The inflated size of a zlib stream, counted up to cap + 1 bytes; the first bytes are kept in
// head when asked for.
qint64 inflatedSize(const quint8* data, qsizetype size, qint64 cap, QByteArray* head = nullptr) {
    z_stream stream{};
    // A failed start is reported as over the cap, so the caller refuses the file instead of
    // counting nothing.
    if (inflateInit(&stream) != Z_OK) return cap + 1;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::array<Bytef, 16384> out{};
    qint64 total = 0;
    int status = Z_OK;
    // The cap is tested between rounds, so the result can pass it by up to one buffer: with a cap
    // of 100, a long stream gives 16384. The end of the stream or an error also stops the loop,
    // and what came out before still counts.
    while (status == Z_OK && total <= cap) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const qint64 produced = static_cast<qint64>(out.size() - stream.avail_out);
        if (head && head->size() < 4)
            head->append(reinterpret_cast<const char*>(out.data()),
                         static_cast<qsizetype>(std::min<qint64>(produced, 4)));
        total += produced;
        if (produced == 0 && status == Z_BUF_ERROR) break;  // input ended early
    }
    inflateEnd(&stream);
    return total;
}

// The offset just past the first NUL at or after pos within [pos, end), or -1.
qsizetype afterNul(const quint8* bytes, qsizetype pos, qsizetype end) {
    // pos must not be greater than end, or the length would wrap. A NUL at offset 13 gives 14.
    const void* nul = std::memchr(bytes + pos, 0, static_cast<size_t>(end - pos));
    return nul ? static_cast<const quint8*>(nul) - bytes + 1 : -1;
}

}  // namespace

// Works in two passes: first the whole "meta" box is read into the tables, then the derived images
// are judged. An item's type, location and data may come in different orders, so none can be
// judged while reading.
std::optional<QString> heifDeclaredSizeProblem(const QByteArray& data, qint64 maxPixels) {
    const qsizetype size = data.size();
    Reader top(data, 0, size);
    std::optional<Box> meta;
    while (const auto box = nextBox(top, size)) {
        if (box->type == fourcc("meta")) {
            meta = box;
            break;
        }
    }
    if (!meta) return std::nullopt;  // nothing that libheif could decode either

    QHash<quint32, quint32> types;
    QHash<quint32, ItemLocation> locations;
    QHash<quint32, Extent> extents;
    std::optional<Box> idat;
    Reader r(data, meta->payload, meta->end);
    r.skip(4);  // version and flags
    if (r.failed()) return damaged();
    while (const auto box = nextBox(r, meta->end)) {
        if (box->type == fourcc("iinf")) {
            if (!readItemTypes(data, *box, types)) return damaged();
        } else if (box->type == fourcc("iloc")) {
            if (!readItemLocations(data, *box, locations)) return damaged();
        } else if (box->type == fourcc("idat")) {
            idat = box;
        } else if (box->type == fourcc("iprp")) {
            if (auto problem = readSpatialExtents(data, *box, maxPixels, extents)) return problem;
        }
    }
    if (r.remaining() != 0) return damaged();

    // Grids and overlays: their descriptions start with the output size, which must be within
    // the limit and no larger than the size the item declares for itself.
    for (auto it = types.constBegin(); it != types.constEnd(); ++it) {
        const bool grid = it.value() == fourcc("grid");
        if (!grid && it.value() != fourcc("iovl")) continue;
        const auto location = locations.constFind(it.key());
        if (location == locations.constEnd()) return damaged();
        // Method 0 counts offsets from the start of the file, method 1 from the payload of "idat".
        // Others are refused because the description could not be found.
        qsizetype sourceBegin = 0;
        qsizetype sourceEnd = size;
        if (location->constructionMethod == 1) {
            if (!idat) return damaged();
            sourceBegin = idat->payload;
            sourceEnd = idat->end;
        } else if (location->constructionMethod != 0) {
            return damaged();
        }
        // Compared while still unsigned and before the cast, so that a huge offset cannot turn
        // negative or point past the source.
        if (location->offset > static_cast<quint64>(sourceEnd - sourceBegin)) return damaged();
        const qsizetype begin = sourceBegin + static_cast<qsizetype>(location->offset);
        qsizetype end = sourceEnd;
        // A length of zero, or one beyond the source, leaves the end at the source's end; a
        // description that is then too short fails in the reader.
        if (location->length != 0 && location->length < static_cast<quint64>(end - begin))
            end = begin + static_cast<qsizetype>(location->length);
        Reader d(data, begin, end);
        d.skip(1);  // version
        // The lowest flag bit selects 32-bit output sizes. Without it a grid description takes 8
        // bytes: version, flags, rows, columns and two 16-bit sides.
        const bool wide = (d.read(1) & 1) != 0;
        d.skip(grid ? 2 : 8);  // rows and columns, or the four fill values of an overlay
        const quint64 width = d.read(wide ? 4 : 2);
        const quint64 height = d.read(wide ? 4 : 2);
        if (d.failed()) return damaged();
        if (exceeds(width, height, maxPixels)) return tooLarge();
        // The areas are compared, not the sides: a grid of 4096 x 4096 on an item declared as 64 x
        // 64 is refused even under a generous limit. An item without an "ispe" is held to the
        // limit alone.
        if (const auto declared = extents.constFind(it.key()); declared != extents.constEnd()) {
            if (width * height > declared->width * declared->height) return tooLarge();
        }
    }
    return std::nullopt;
}

std::optional<QString> pngChunkProblem(const QByteArray& data, qint64 maxMetadataBytes) {
    static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
    // The length is given because the literal's own closing NUL is not part of the signature.
    if (!data.startsWith(QByteArray::fromRawData(signature, 8))) return std::nullopt;
    const auto* bytes = reinterpret_cast<const quint8*>(data.constData());
    const qsizetype size = data.size();
    Reader r(data, 8, size);
    qint64 total = 0;
    auto tooMuch = [&] { return total > maxMetadataBytes; };
    while (r.remaining() >= 8) {
        const quint64 length = r.read(4);
        const auto type = static_cast<quint32>(r.read(4));
        if (type == fourcc("IEND")) break;
        const qsizetype begin = r.pos();
        // The declared length can be near 4 GiB, so it is cut to what is present; the searches and
        // the inflating below stay within begin and end.
        const qsizetype available = std::min<qsizetype>(
            r.remaining(), static_cast<qsizetype>(std::min<quint64>(length, 1u << 31)));
        const qsizetype end = begin + available;
        if (type != fourcc("IDAT")) {
            // libpng allocates the declared length before it reads the chunk.
            total += static_cast<qint64>(length);
            if (tooMuch()) return QStringLiteral("PNG metadata too large");
            qsizetype compressed = -1;
            if (type == fourcc("zTXt") || type == fourcc("iCCP")) {
                const qsizetype keywordEnd = afterNul(bytes, begin, end);
                if (keywordEnd >= 0) compressed = keywordEnd + 1;  // after the method byte
            } else if (type == fourcc("iTXt")) {
                const qsizetype keywordEnd = afterNul(bytes, begin, end);
                // After the keyword come a compression flag and a method byte, then two
                // NUL-terminated strings, then the text. With the flag at 0 the text is plain and
                // its length has already been counted.
                if (keywordEnd >= 0 && keywordEnd + 2 <= end && bytes[keywordEnd] != 0) {
                    const qsizetype language = afterNul(bytes, keywordEnd + 2, end);
                    const qsizetype translated =
                        language >= 0 ? afterNul(bytes, language, end) : -1;
                    compressed = translated;
                }
            }
            // The offset after the method byte can lie one past the end when the chunk stops at
            // the keyword; there is then nothing to inflate.
            if (compressed >= 0 && compressed <= end) {
                QByteArray head;
                // Not negative, because a total above the limit has already returned.
                const qint64 budget = maxMetadataBytes - total;
                const qint64 inflated = inflatedSize(bytes + compressed, end - compressed, budget,
                                                     type == fourcc("iCCP") ? &head : nullptr);
                // Added on top of the compressed length: a chunk of 1,000 bytes that inflates to
                // 50,000 adds 51,000.
                total += inflated;
                // A colour profile's first four bytes are its length, which libpng allocates.
                if (head.size() >= 4) {
                    const quint64 declared = (quint64(quint8(head[0])) << 24) |
                                             (quint64(quint8(head[1])) << 16) |
                                             (quint64(quint8(head[2])) << 8) | quint8(head[3]);
                    // Judged apart from the inflated size, since a profile that inflates to a few
                    // bytes can still declare a huge length.
                    if (declared > static_cast<quint64>(std::max<qint64>(budget, 0)))
                        return QStringLiteral("PNG metadata too large");
                }
                if (tooMuch()) return QStringLiteral("PNG metadata too large");
            }
        }
        // The extra 4 bytes are the chunk's checksum. A chunk of length 13 moves the reader on by
        // 17 from the start of its data.
        if (static_cast<quint64>(r.remaining()) < length + 4)
            break;  // cut short: the decoder stops
        r.skip(static_cast<qsizetype>(length) + 4);
    }
    return std::nullopt;
}

}  // namespace tavrine::imaging
