#include "platform/imaging/PngWriter.h"

#include <zlib.h>

#include <QColorSpace>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrine::imaging {

namespace {

// zlib level 3: for screen content within a few per cent of the default level's size, at a
// fraction of its time.
constexpr int kLevel = 3;
constexpr qsizetype kIdatChunkBytes = 1 << 20;
// Bands smaller than this many bytes of row data are not worth a thread of their own.
constexpr int kPngBandBytes = 256 * 1024;

bool takesFormat(QImage::Format format) {
    switch (format) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied:
        case QImage::Format_RGB888:
        case QImage::Format_BGR888:
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied:
            return true;
        default:
            return false;
    }
}

// The threads that help with the bands: a pool of their own, so that a busy global pool never
// holds an encoding up. The calling thread always works too, so an encoding finishes even when
// no helper can be started.
QThreadPool& bandPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

void appendBE32(QByteArray& out, quint32 v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray& out, const char type[4], const char* data, qsizetype size) {
    appendBE32(out, quint32(size));
    const qsizetype start = out.size();
    out.append(type, 4);
    if (size > 0) out.append(data, size);
    const uLong crc =
        crc32_z(0L, reinterpret_cast<const Bytef*>(out.constData() + start), size_t(size) + 4);
    appendBE32(out, quint32(crc));
}

void appendChunk(QByteArray& out, const char type[4], const QByteArray& data) {
    appendChunk(out, type, data.constData(), data.size());
}

// A keyword of a PNG text or profile chunk: 1 to 79 printable Latin-1 characters.
QByteArray keyword(const QString& text, const char* fallback) {
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u <= 0xff && u != 0x7f && !(u >= 0x80 && u < 0xa1)) out.append(char(u));
        if (out.size() == 79) break;
    }
    out = out.trimmed();
    return out.isEmpty() ? QByteArray(fallback) : out;
}

std::optional<QByteArray> zlibCompress(const QByteArray& data) {
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return std::nullopt;
    out.resize(qsizetype(size));
    return out;
}

// One 32-bit row (0xAARRGGBB) as PNG samples: R, G, B and, with alpha, A.
void rowSamples(const QImage& image, int y, bool alpha, uint8_t* out) {
    const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const int width = image.width();
    if (alpha) {
        for (int x = 0; x < width; ++x, out += 4) {
            const QRgb p = in[x];
            out[0] = uint8_t(qRed(p));
            out[1] = uint8_t(qGreen(p));
            out[2] = uint8_t(qBlue(p));
            out[3] = uint8_t(qAlpha(p));
        }
    } else {
        for (int x = 0; x < width; ++x, out += 3) {
            const QRgb p = in[x];
            out[0] = uint8_t(qRed(p));
            out[1] = uint8_t(qGreen(p));
            out[2] = uint8_t(qBlue(p));
        }
    }
}

// Filters one row into out (the filter byte, then the filtered samples), choosing among None,
// Sub, Up and Paeth the one whose output has the smallest sum of magnitudes, the usual estimate
// of what compresses best. scratch holds 3 * n bytes. Written without branches in its loops so
// that the compiler can turn them into vector code: this is most of a screenshot's encoding time.
void filterRow(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
               uint8_t* scratch) {
    uint8_t* sub = scratch;
    uint8_t* up = scratch + n;
    uint8_t* pae = scratch + 2 * n;
    const size_t lead = std::min(n, size_t(bpp));
    // The first pixel has nothing on its left: Sub keeps it, and Paeth predicts from above.
    for (size_t i = 0; i < lead; ++i) {
        sub[i] = cur[i];
        up[i] = uint8_t(cur[i] - prev[i]);
        pae[i] = up[i];
    }
    for (size_t i = lead; i < n; ++i) {
        const int a = cur[i - size_t(bpp)], b = prev[i], c = prev[i - size_t(bpp)], x = cur[i];
        // |p - a|, |p - b| and |p - c| for the Paeth estimate p = a + b - c.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        sub[i] = uint8_t(x - a);
        up[i] = uint8_t(x - b);
        pae[i] = uint8_t(x - predicted);
    }
    // A filtered byte's magnitude is its distance from zero as a signed byte. Summed in chunks
    // that cannot overflow 32 bits.
    const auto mag = [](uint8_t v) { return uint32_t(std::abs(int(int8_t(v)))); };
    uint64_t sumNone = 0, sumSub = 0, sumUp = 0, sumPaeth = 0;
    constexpr size_t kChunk = size_t(1) << 20;
    for (size_t start = 0; start < n; start += kChunk) {
        const size_t end = std::min(n, start + kChunk);
        uint32_t none = 0, s = 0, u = 0, p = 0;
        for (size_t i = start; i < end; ++i) {
            none += mag(cur[i]);
            s += mag(sub[i]);
            u += mag(up[i]);
            p += mag(pae[i]);
        }
        sumNone += none;
        sumSub += s;
        sumUp += u;
        sumPaeth += p;
    }
    uint8_t type = 0;
    const uint8_t* best = cur;
    uint64_t bestSum = sumNone;
    if (sumSub < bestSum) type = 1, best = sub, bestSum = sumSub;
    if (sumUp < bestSum) type = 2, best = up, bestSum = sumUp;
    if (sumPaeth < bestSum) type = 4, best = pae, bestSum = sumPaeth;
    out[0] = type;
    std::memcpy(out + 1, best, n);
}

struct Band {
    QByteArray deflated;
    uLong adler = 1;
    size_t length = 0;
};

struct Job {
    QImage image;  // 32-bit, with or without alpha
    bool alpha = false;
    int bpp = 3;
    size_t rowBytes = 0;
    int rowsPerBand = 1;
    int bandCount = 0;
    std::vector<Band> bands;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable idle;
    int helpersRunning = 0;

    void runBand(int index) {
        const int y0 = index * rowsPerBand;
        const int y1 = std::min(image.height(), y0 + rowsPerBand);
        std::vector<uint8_t> prev(rowBytes, 0), cur(rowBytes), scratch(3 * rowBytes);
        std::vector<uint8_t> filtered((rowBytes + 1) * size_t(y1 - y0));
        if (y0 > 0) rowSamples(image, y0 - 1, alpha, prev.data());
        for (int y = y0; y < y1; ++y) {
            rowSamples(image, y, alpha, cur.data());
            filterRow(cur.data(), prev.data(), rowBytes, bpp,
                      filtered.data() + size_t(y - y0) * (rowBytes + 1), scratch.data());
            std::swap(prev, cur);
        }
        Band& band = bands[size_t(index)];
        band.length = filtered.size();
        band.adler = adler32_z(adler32_z(0L, nullptr, 0), filtered.data(), filtered.size());

        // Each band is a raw deflate stream of its own; all but the last end on a byte
        // boundary without the final-block bit, so that they join into one stream.
        z_stream zs{};
        if (deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed = true;
            return;
        }
        const bool last = index == bandCount - 1;
        band.deflated.resize(qsizetype(deflateBound(&zs, uLong(filtered.size())) + 64));
        zs.next_in = filtered.data();
        zs.avail_in = uInt(filtered.size());
        zs.next_out = reinterpret_cast<Bytef*>(band.deflated.data());
        zs.avail_out = uInt(band.deflated.size());
        const int result = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        const bool complete =
            last ? result == Z_STREAM_END : result == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
        band.deflated.resize(qsizetype(zs.total_out));
        deflateEnd(&zs);
        if (!complete) failed = true;
    }

    void work() {
        for (int i = next.fetch_add(1); i < bandCount && !failed; i = next.fetch_add(1)) runBand(i);
    }
};

}  // namespace

std::optional<QByteArray> writePNG(const QImage& source) {
    if (source.isNull() || !takesFormat(source.format())) return std::nullopt;
    if (source.width() > (1 << 24) || source.height() > (1 << 24)) return std::nullopt;

    auto job = std::make_shared<Job>();
    job->alpha = source.hasAlphaChannel();
    job->image = source.convertToFormat(job->alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (job->image.isNull()) return std::nullopt;
    job->bpp = job->alpha ? 4 : 3;
    job->rowBytes = size_t(job->image.width()) * size_t(job->bpp);
    const int height = job->image.height();
    job->rowsPerBand = std::clamp(int(size_t(kPngBandBytes) / job->rowBytes), 1, height);
    job->bandCount = (height + job->rowsPerBand - 1) / job->rowsPerBand;
    job->bands.resize(size_t(job->bandCount));

    QThreadPool& pool = bandPool();
    const int helpers = std::min(job->bandCount - 1, pool.maxThreadCount());
    for (int i = 0; i < helpers; ++i) {
        {
            std::lock_guard lock(job->mutex);
            ++job->helpersRunning;
        }
        const bool started = pool.tryStart([job] {
            job->work();
            std::lock_guard lock(job->mutex);
            if (--job->helpersRunning == 0) job->idle.notify_all();
        });
        if (!started) {
            std::lock_guard lock(job->mutex);
            --job->helpersRunning;
            break;
        }
    }
    job->work();
    {
        std::unique_lock lock(job->mutex);
        job->idle.wait(lock, [&job] { return job->helpersRunning == 0; });
    }
    if (job->failed) return std::nullopt;

    // The zlib stream: header, the joined bands, the checksum of all the filtered rows.
    QByteArray stream;
    qsizetype total = 6;
    for (const Band& b : job->bands) total += b.deflated.size();
    stream.reserve(total);
    stream.append('\x78');
    stream.append('\x5e');  // 32K window, "fast" level; (0x78 * 256 + 0x5e) % 31 == 0
    uLong adler = job->bands.front().adler;
    for (size_t i = 0; i < job->bands.size(); ++i) {
        const Band& b = job->bands[i];
        stream.append(b.deflated);
        if (i > 0) adler = adler32_combine(adler, b.adler, z_off_t(b.length));
    }
    appendBE32(stream, quint32(adler));

    QByteArray png;
    png.reserve(stream.size() + 4096);
    png.append("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    appendBE32(header, quint32(job->image.width()));
    appendBE32(header, quint32(height));
    header.append(char(8));                   // bits per sample
    header.append(char(job->alpha ? 6 : 2));  // truecolour, with or without alpha
    header.append(3, char(0));                // deflate, adaptive filters, no interlace
    appendChunk(png, "IHDR", header);

    const QColorSpace space = source.colorSpace();
    if (space.isValid()) {
        const QByteArray icc = space.iccProfile();
        if (const auto compressed = icc.isEmpty() ? std::nullopt : zlibCompress(icc)) {
            QByteArray chunk = keyword(space.description(), "ICC Profile");
            chunk.append(char(0));  // end of the name
            chunk.append(char(0));  // deflate
            chunk.append(*compressed);
            appendChunk(png, "iCCP", chunk);
        }
    }
    if (source.dotsPerMeterX() > 0 && source.dotsPerMeterY() > 0) {
        QByteArray phys;
        appendBE32(phys, quint32(source.dotsPerMeterX()));
        appendBE32(phys, quint32(source.dotsPerMeterY()));
        phys.append(char(1));  // per metre
        appendChunk(png, "pHYs", phys);
    }
    for (const QString& key : source.textKeys()) {
        // International text: UTF-8, uncompressed, no language tag.
        QByteArray chunk = keyword(key, "Comment");
        chunk.append(char(0));
        chunk.append(char(0));  // not compressed
        chunk.append(char(0));  // compression method
        chunk.append(char(0));  // no language tag
        chunk.append(char(0));  // no translated keyword
        chunk.append(source.text(key).toUtf8());
        appendChunk(png, "iTXt", chunk);
    }
    for (qsizetype offset = 0; offset < stream.size(); offset += kIdatChunkBytes)
        appendChunk(png, "IDAT", stream.constData() + offset,
                    std::min(kIdatChunkBytes, stream.size() - offset));
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace tavrine::imaging
