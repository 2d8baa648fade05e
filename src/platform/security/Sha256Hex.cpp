/*
 * Hashes through QCryptographicHash; the text overload converts to UTF-8 and hands over to the
 * byte one.
 */
#include "platform/security/Sha256Hex.h"

#include <QCryptographicHash>

namespace tavrine {

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString sha256Hex(const QString& text) {
    return sha256Hex(text.toUtf8());
}

}  // namespace tavrine
