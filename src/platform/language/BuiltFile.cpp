/*
 * Puts a file in place in two steps: the bytes go to a neighbouring partial file first, and `path`
 * is touched after they have been written and flushed without error.
 */
#include "platform/language/BuiltFile.h"

#include <QFile>

namespace tavrine {

bool writeBuiltFile(const QString& path, const QByteArray& bytes, QString* error) {
    const QString partial = path + QStringLiteral(".partial");
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        *error =
            QStringLiteral("cannot write ") + partial + QStringLiteral(": ") + file.errorString();
        file.remove();
        return false;
    }
    file.close();
    // QFile::rename does not replace an existing file.
    QFile::remove(path);
    if (!QFile::rename(partial, path)) {
        *error = QStringLiteral("cannot rename ") + partial;
        QFile::remove(partial);
        return false;
    }
    return true;
}

}  // namespace tavrine
