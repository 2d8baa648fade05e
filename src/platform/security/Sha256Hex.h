#pragma once

#include <QByteArray>
#include <QString>

namespace tavrine {

// SHA-256 of the text's UTF-8 bytes (no terminator, no normalisation) as 64 lower-case
// hexadecimal characters. Any thread.
QString sha256Hex(const QString& text);
// The same for raw bytes.
QString sha256Hex(const QByteArray& bytes);

}  // namespace tavrine
