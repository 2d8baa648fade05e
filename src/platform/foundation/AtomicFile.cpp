#include "platform/foundation/AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrine {

namespace {
QString errnoText(const char* what) { return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)); }
}  // namespace

bool ensureDirectory(const QString& path, QString* errorOut) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        struct stat st {};
        if (::stat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (errorOut) *errorOut = QStringLiteral("not a folder: ") + current;
                return false;
            }
            continue;
        }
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
    QByteArray tmpl = QFile::encodeName(dir + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    // mkstemp creates the file 0600 with O_EXCL.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (errorOut) *errorOut = errnoText("mkstemp");
        return false;
    }
    ::fchmod(fd, 0600);
    const char* p = data.constData();
    qsizetype left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            if (errorOut) *errorOut = errnoText("write");
            break;
        }
        p += n;
        left -= n;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        if (errorOut) *errorOut = errnoText("fsync");
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (errorOut) *errorOut = errnoText("close");
    }
    if (ok && ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        ok = false;
        if (errorOut) *errorOut = errnoText("rename");
    }
    if (!ok) ::unlink(tmpl.constData());
    return ok;
}

}  // namespace tavrine
