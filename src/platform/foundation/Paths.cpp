/*
 * Works out the folders the program uses, from the XDG variables or from fallbacks. Most functions
 * only build a path; the two for private folders also create the folder and check its owner and
 * mode, and callers must be ready for an empty result.
 */
#include "platform/foundation/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QMutex>
#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>

#include "platform/foundation/AtomicFile.h"

namespace tavrine::paths {

namespace {

QString envPath(const char* name) {
    const QByteArray v = qgetenv(name);
    // A relative value is treated like an unset one, so callers use their fallback.
    if (v.isEmpty() || !v.startsWith('/')) return {};
    return QDir::cleanPath(QFile::decodeName(v));
}

// True when path is a real folder (not a link) owned by us with no access for others.
bool isPrivateDirectory(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    // The mask picks the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString homeDirectory() {
    return QDir::homePath();
}

QString configHome() {
    QString v = envPath("XDG_CONFIG_HOME");
    return v.isEmpty() ? homeDirectory() + QStringLiteral("/.config") : v;
}

QString dataHome() {
    QString v = envPath("XDG_DATA_HOME");
    return v.isEmpty() ? homeDirectory() + QStringLiteral("/.local/share") : v;
}

QString applicationSupportDirectory() {
    return dataHome() + QStringLiteral("/Tavrine");
}

QString userDefaultsFile() {
    return configHome() + QStringLiteral("/Tavrine/defaults.json");
}

QString picturesDirectory() {
    QString p = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return p.isEmpty() ? homeDirectory() + QStringLiteral("/Pictures") : p;
}

QString keptCapturesDirectory() {
    const QString dir = applicationSupportDirectory() + QStringLiteral("/Unsaved Screenshots");
    if (isPrivateDirectory(dir)) return dir;
    // mkdir makes a single level, so the parent has to exist first.
    tavrine::ensureDirectory(applicationSupportDirectory());
    // An existing entry is no failure here; the check below decides whether it can be used.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) return {};
    return isPrivateDirectory(dir) ? dir : QString();
}

QString privateTemporaryDirectory() {
    static QMutex mutex;
    static QString cached;
    QMutexLocker lock(&mutex);
    // Checked again on each call, since the folder may have been deleted or changed while the
    // process runs.
    if (!cached.isEmpty() && isPrivateDirectory(cached)) return cached;

    const QString runtime = envPath("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString dir = runtime + QStringLiteral("/tavrine");
        const QByteArray native = QFile::encodeName(dir);
        if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST) {
            if (isPrivateDirectory(dir)) {
                cached = dir;
                return cached;
            }
        }
    }
    // Also reached when the runtime folder's entry exists but is not private. mkdtemp replaces the
    // X's in this buffer, which then holds the real name.
    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tavrine-XXXXXX"));
    if (::mkdtemp(tmpl.data()) != nullptr) {
        cached = QFile::decodeName(tmpl);
        return cached;
    }
    return {};
}

}  // namespace tavrine::paths
