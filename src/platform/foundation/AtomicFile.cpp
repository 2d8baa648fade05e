/*
 * Replaces a file's content by way of a temporary file in the same folder, and creates folders one
 * path component at a time. The write first makes sure the folder exists, then goes through
 * create, write, sync, close and rename; a failed step stops the later ones, and its reason is the
 * one reported. Keeping the temporary file beside the target keeps both on one file system, which
 * rename needs.
 */
#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/foundation/FilePrimitives.h"

namespace tavrine {

namespace {
QString errnoText(const char* what) {
    return QString::fromUtf8(what) + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}
}  // namespace

bool ensureDirectory(const QString& path, QString* errorOut) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The walk goes from the root down. For "/a/b/../c" the cleaned path is "/a/c", so "/a" is
    // checked first and then "/a/c".
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        struct stat st {};
        // stat follows symbolic links, so a link that leads to a folder counts as a folder here.
        if (::stat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (errorOut) *errorOut = QStringLiteral("not a folder: ") + current;
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the same folder between the stat
        // above and this call.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            if (errorOut) *errorOut = errnoText("mkdir");
            return false;
        }
    }
    return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* errorOut) {
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    if (!ensureDirectory(dir, errorOut)) return false;
    QByteArray tmpl =
        QFile::encodeName(dir + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    // mkstemp creates the file 0600 with O_EXCL.
    UniqueFd fd(::mkstemp(tmpl.data()));
    if (!fd.valid()) {
        if (errorOut) *errorOut = errnoText("mkstemp");
        return false;
    }
    ::fchmod(fd.get(), 0600);
    bool ok = true;
    if (!writeAll(fd, data)) {
        ok = false;
        if (errorOut) *errorOut = errnoText("write");
    }
    if (ok && !syncToDisk(fd)) {
        ok = false;
        if (errorOut) *errorOut = errnoText("fsync");
    }
    // The close runs even after a failed write or sync, but its own error is reported only when
    // nothing failed before it, so the first reason stands.
    if (!fd.close() && ok) {
        ok = false;
        if (errorOut) *errorOut = errnoText("close");
    }
    if (ok &&
        ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        ok = false;
        if (errorOut) *errorOut = errnoText("rename");
    }
    // Once the rename has succeeded the temporary name is gone, so only the failure path removes
    // it.
    if (!ok) ::unlink(tmpl.constData());
    return ok;
}

}  // namespace tavrine
