/*
 * Keeps a list of path hashes under one defaults key, oldest first. Each lookup and each write
 * reads the list anew, and both hash the path the same way, so nothing has to be kept in step in
 * memory.
 */
#include "capture/output/AnnotatedFilesRecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QVariantList>

#include "platform/foundation/UserDefaults.h"

namespace tavrine {

AnnotatedFilesRecord::AnnotatedFilesRecord(UserDefaults& defaults) : m_defaults(defaults) {}

QString AnnotatedFilesRecord::key(const QString& path) {
    // Makes "a.png" and "./a.png" one key; symbolic links are not resolved.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return QString::fromLatin1(
        QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QStringList AnnotatedFilesRecord::keys() const {
    QStringList out;
    const std::optional<QVariantList> stored = m_defaults.array(defaultsKey);
    if (!stored) return out;
    // Entries that are not strings are skipped, and so dropped at the next write.
    for (const QVariant& v : *stored)
        if (v.typeId() == QMetaType::QString) out << v.toString();
    return out;
}

bool AnnotatedFilesRecord::holdsAnnotation(const QString& path) const {
    if (path.isEmpty()) return false;
    return keys().contains(key(path));
}

void AnnotatedFilesRecord::annotationWritten(const QString& path) {
    if (path.isEmpty()) return;
    QStringList all = keys();
    const QString k = key(path);
    // A known file moves to the newest end, so it is trimmed last.
    all.removeAll(k);
    all.append(k);
    while (all.size() > kMaxFiles) all.removeFirst();
    QVariantList stored;
    for (const QString& s : std::as_const(all)) stored << s;
    m_defaults.set(defaultsKey, stored);
    m_defaults.flush();
}

}  // namespace tavrine
