#include "platform/system/InstallLocation.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <filesystem>
#include <limits>
#include <system_error>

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

std::optional<InstallLocation::BundleVersion> InstallLocation::readBundleVersion(
    const QString& bundle) {
    QFile file(bundle + QLatin1Char('/') + versionFileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // A version file is a few dozen bytes; anything far larger is not ours.
    const QByteArray data = file.read(64 * 1024);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue shortVersion = object.value(QStringLiteral("shortVersion"));
    const QJsonValue buildNumber = object.value(QStringLiteral("buildNumber"));
    if (!shortVersion.isString() || !buildNumber.isString()) return std::nullopt;
    return BundleVersion{shortVersion.toString(), buildNumber.toString()};
}

namespace {

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString describe(const std::error_code& code) {
    return QString::fromLocal8Bit(code.message().c_str());
}

}  // namespace

std::optional<QString> InstallLocation::copyTree(const QString& source,
                                                 const QString& destination) {
    namespace fs = std::filesystem;
    const fs::path from = fsPath(source);
    const fs::path to = fsPath(destination);
    std::error_code code;
    if (fs::symlink_status(to, code).type() != fs::file_type::not_found)
        return QStringLiteral("The item \"%1\" already exists.").arg(destination);
    fs::create_directories(to.parent_path(), code);
    if (code) return describe(code);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    if (!code) return std::nullopt;
    const QString reason = describe(code);
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return reason;
}

std::optional<QString> InstallLocation::moveToTrash(const QString& path, QString* trashLocation) {
    QFile item(path);
    QString location;
    if (!item.moveToTrash()) {
        const QString reason = item.errorString();
        return reason.isEmpty() ? QStringLiteral("The item could not be moved to the Trash.")
                                : reason;
    }
    location = item.fileName();
    if (trashLocation) *trashLocation = location == path ? QString() : location;
    return std::nullopt;
}

std::optional<QString> InstallLocation::restoreFromTrash(const QString& trashLocation,
                                                         const QString& destination) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (fs::symlink_status(fsPath(destination), code).type() != fs::file_type::not_found)
        return QStringLiteral("The item \"%1\" already exists.").arg(destination);
    fs::rename(fsPath(trashLocation), fsPath(destination), code);
    if (code) return describe(code);
    // <trash>/files/<name> is described by <trash>/info/<name>.trashinfo.
    const QFileInfo inTrash(trashLocation);
    const QString filesFolder = inTrash.absolutePath();
    if (QFileInfo(filesFolder).fileName() == QLatin1String("files")) {
        const QString info = QFileInfo(filesFolder).absolutePath() + QStringLiteral("/info/") +
                             inTrash.fileName() + QStringLiteral(".trashinfo");
        QFile::remove(info);
    }
    return std::nullopt;
}

std::optional<QString> InstallLocation::removeTree(const QString& path) {
    std::error_code code;
    std::filesystem::remove_all(fsPath(path), code);
    if (code) return describe(code);
    return std::nullopt;
}

}  // namespace tavrine
