#include "platform/system/InstallLocation.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <limits>

#include "platform/foundation/Paths.h"

namespace tavrine {

QString InstallLocation::applicationsDirectory() {
    const QByteArray env = qgetenv("TAVRINE_APPLICATIONS_DIR");
    if (!env.isEmpty() && env.startsWith('/')) return QDir::cleanPath(QFile::decodeName(env));
    return paths::homeDirectory() + QStringLiteral("/Applications");
}

QString InstallLocation::executablePath() {
    return executablePathFromLink(QStringLiteral("/proc/self/exe"));
}

QString InstallLocation::executablePathFromLink(const QString& link) {
    const QString resolved = QFileInfo(link).canonicalFilePath();
    if (!resolved.isEmpty()) return resolved;
    // The kernel names a file unlinked since it was started "<path> (deleted)". A file back at
    // that path is what a relaunch must start: an update replaced the running build.
    const QString target = QFileInfo(link).symLinkTarget();
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted)) {
        const QString replacement = QFileInfo(target.chopped(deleted.size())).canonicalFilePath();
        if (!replacement.isEmpty()) return replacement;
    }
    return target;
}

QString InstallLocation::bundlePath() {
    return QFileInfo(executablePath()).absolutePath();
}

bool InstallLocation::isInside(const QString& bundle, const QString& applicationsDir) {
    const QString b = QFileInfo(bundle).canonicalFilePath();
    const QString a = QFileInfo(applicationsDir).canonicalFilePath();
    if (b.isEmpty() || a.isEmpty()) return false;
    const QString prefix = a.endsWith(QLatin1Char('/')) ? a : a + QLatin1Char('/');
    return b.startsWith(prefix) && b.size() > prefix.size();
}

bool InstallLocation::runsFromApplicationsFolder() {
    return isInside(bundlePath(), applicationsDirectory());
}

QString InstallLocation::installedBundlePath() {
    return applicationsDirectory() + QLatin1Char('/') + QFileInfo(bundlePath()).fileName();
}

bool InstallLocation::startNewInstance(const QString& executable, const QStringList& arguments,
                                       QString* error) {
    if (!QFileInfo(executable).isAbsolute()) {
        if (error) *error = QStringLiteral("not an absolute path");
        return false;
    }
    QStringList args = arguments;
    args << relaunchedFromOption + QString::number(::getpid());
    QProcess process;
    process.setProgram(executable);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        if (error) *error = process.errorString();
        return false;
    }
    return true;
}

pid_t InstallLocation::relaunchedFromPid(const QStringList& arguments) {
    for (const QString& a : arguments) {
        if (!a.startsWith(relaunchedFromOption)) continue;
        bool ok = false;
        const qlonglong pid = a.mid(relaunchedFromOption.size()).toLongLong(&ok);
        if (ok && pid > 0 && pid < std::numeric_limits<pid_t>::max())
            return static_cast<pid_t>(pid);
    }
    return 0;
}

}  // namespace tavrine
