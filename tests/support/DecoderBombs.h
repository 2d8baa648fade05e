#pragma once

// Small files that once made the image decoders allocate gigabytes (found by fuzzing; the same
// bytes are in fuzz/corpus/images/regressions/).

#include <QByteArray>
#include <QtEndian>

namespace tavrine::test {

// 575 bytes: a HEIF grid whose "ispe" says 16x16 and whose grid description says 12137x16128.
inline QByteArray heifGridBomb() {
    return QByteArray::fromHex(
        "0000001c6674797068656963000000006d696631686569636d696166000001ac6d657461"
        "000000000000002168646c72000000000000000070696374000000000000000000000000"
        "000000000e7069746d0000000000020000001069646174000000002f693f000000003869"
        "6c6f630100000044400002000100000000000001d00001000000000000006f0002000100"
        "0000000000000100000000000000080000003869696e6600000000000200000015696e66"
        "650200000100010000687663310000000015696e66650200000000020000677269640000"
        "0000d769707270000000b56970636f00000075687663430104080000000000000000001e"
        "f000fcfdfafa00000f03200001001740010c01ffff0408000003009db800000300001eba"
        "0240210001002a4201010408000003009db800000300001ea0208104d96eaae9ae6e0404"
        "0c08000003000800000300084022000100064401c173c189000000146973706500000000"
        "000000400000004000000014697370650000000000000010000000100000001070697869"
        "00000000030a0a0a0000001a69706d610000000000000002000102810200020203840000"
        "001a69726566000000000000000e64696d67000200010001000000776d6461740000006b"
        "2801af1321bc5868e53532ff8193ef5cfaf50b76b6a538bd3c56c25b5f7c45afc23ab6dd"
        "9a2cc7fff0082c22873e4150e0dfd35d2eed7318fb24fca12eb2ebc0181b4545e8f251af"
        "8316f9e2319a0d6872acd59b8c79ee8b0c7411fae7a21f89026e800a8ab62622000838");
}

// 277 bytes: a 16x16 PNG with a text chunk after the image data declaring 1.85 GB.
inline QByteArray pngTextBomb() {
    return QByteArray::fromHex(
        "89504e470d0a1a0a0000000d4948445200000010000000100103000000253d6d22000000"
        "0467414d410000b18f0bfc6105000000206348524d00007a26000080840000fa00000080"
        "e8000075300000ea6000003a98000017709cba513c00000006504c5445ff0000ffffff41"
        "1d341100000001624b474401ff022dde0000000774494d4507ea0c0e1239287ab75a2800"
        "00000c4944415408d76360200d000000300001c7aa858e0000002574455874646174653a"
        "63726561746500323032362d31322d31345431383a35373a34302b30303a3030ece46963"
        "6e73002574455874646174653a6d6f6469667900323032362d31322d31345431383a3537"
        "3a34302b30303a30309db9b5670000000049454e44ae426082");
}

inline quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char b : bytes) {
        crc ^= static_cast<quint8>(b);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// One PNG chunk: length, type, data and CRC.
inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), out.data());
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(body), crc.data());
    return out + body + crc;
}

// A grey PNG of the given size whose pixels are all zero: a few kilobytes that decode to
// width x height bytes.
inline QByteArray blankGreyPng(quint32 width, quint32 height) {
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = 8;  // bits per sample; colour type 0 (grey)
    const QByteArray rows(static_cast<qsizetype>(width + 1) * height, '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", qCompress(rows, 9).mid(4)) + pngChunk("IEND", {});
}

}  // namespace tavrine::test
