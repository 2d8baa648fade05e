/*
 * Builds one throwaway directory tree per process and points the environment into it. The first
 * isolateUserFolders call creates the tree, exports the variables and registers its removal at
 * exit; later calls return the remembered root. makeTempFolder goes through the same call, so
 * either may come first.
 */
#include "TestEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QUuid>
#include <cstdlib>

namespace tavrine::test {

namespace {
QString g_root;

QString mk(const QString& path) {
    // mkpath follows the umask, so the mode is set afterwards, on the last folder only: for
    // .local/share, .local keeps the umask's mode.
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return path;
}
}  // namespace

QString isolateUserFolders() {
    if (!g_root.isEmpty()) return g_root;
    // mkdtemp replaces the X's in this buffer, which then holds the real path.
    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tavrine-test-XXXXXX"));
    if (!::mkdtemp(tmpl.data())) std::abort();
    g_root = QFile::decodeName(tmpl);
    const QString home = mk(g_root + QStringLiteral("/home"));
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(mk(home + QStringLiteral("/.config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(mk(home + QStringLiteral("/.local/share"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(mk(home + QStringLiteral("/.cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(mk(g_root + QStringLiteral("/run"))));
    qputenv("TAVRINE_APPLICATIONS_DIR",
            QFile::encodeName(mk(home + QStringLiteral("/Applications"))));
    qputenv("TAVRINE_TEST_HARNESS", "1");
    // Sound goes nowhere.
    const QString alsa = g_root + QStringLiteral("/asound.conf");
    QFile f(alsa);
    if (f.open(QIODevice::WriteOnly))
        f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(alsa));
    // Registered after g_root is constructed, so it runs before g_root is destroyed.
    std::atexit([] { QDir(g_root).removeRecursively(); });
    return g_root;
}

QString makeTempFolder(const QString& prefix) {
    const QString root = isolateUserFolders();
    return mk(root + QStringLiteral("/") + prefix + QLatin1Char('-') +
              QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

}  // namespace tavrine::test
