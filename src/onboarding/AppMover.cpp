/*
 * Installs the app by copying its bundle into the Applications folder, starting that copy and
 * asking this process to end. moveToApplications hands moveFiles to a background thread and, when
 * no failure comes back, goes on to relaunchFromApplications; performMove runs the same two steps
 * on one thread. moveFiles puts whatever stands at the destination out of the way before it
 * copies, and remembers where it went so that a failed copy or check can bring it back. Nothing is
 * kept between calls: the changes go through the FileOperations passed in, which live() fills for
 * production.
 */
#include "onboarding/AppMover.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/concurrency/Tasks.h"
#include "platform/system/DesktopEntry.h"
#include "platform/system/InstallLocation.h"
#include "platform/ui/ApplicationQuit.h"

namespace tavrine {

// Only the kind is named: two moveFailed states with different messages give the same text.
QString caseName(const AppInstallState& state) {
    switch (state.kind) {
        case AppInstallState::Kind::moveFailed:
            return QStringLiteral("moveFailed");
        case AppInstallState::Kind::inApplications:
            return QStringLiteral("inApplications");
        case AppInstallState::Kind::needsMoveToApplications:
            return QStringLiteral("needsMoveToApplications");
        case AppInstallState::Kind::moving:
            return QStringLiteral("moving");
    }
    // Reached only when kind holds a value outside the enumeration. The switch has no default, so
    // compilers can warn about a kind that was added but not handled.
    return QStringLiteral("needsMoveToApplications");
}

namespace {

// Moves the link at path to a hidden name of its own in the same folder ("." + its name +
// ".replaced", then ".replaced-2" and so on), never over anything there; aside receives the new
// path. Nothing on success, else the reason.
AppMover::Failure setLinkAside(const QString& path, QString* aside) {
    const QFileInfo link(path);
    // absoluteFilePath does not resolve the link, so the rename moves the link itself; a canonical
    // path would name its target instead.
    const QByteArray from = QFile::encodeName(link.absoluteFilePath());
    // For a link named Tavrine the first attempt tries .Tavrine.replaced and the second
    // .Tavrine.replaced-2. The bound of 100 ends the search in a folder full of such names.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        QString name = QLatin1Char('.') + link.fileName() + QStringLiteral(".replaced");
        if (attempt > 1) name += QLatin1Char('-') + QString::number(attempt);
        const QString to = link.absolutePath() + QLatin1Char('/') + name;
        const QByteArray target = QFile::encodeName(to);
        int moved =
            ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        // A file system without that flag: the name is checked first.
        if (moved != 0 && errno == EINVAL) {
            struct stat st {};
            // lstat also finds a link whose target is gone, which stat would report as missing, so
            // such a name counts as taken.
            if (::lstat(target.constData(), &st) == 0) continue;
            moved = ::rename(from.constData(), target.constData());
        }
        if (moved == 0) {
            *aside = to;
            return std::nullopt;
        }
        // EEXIST concerns this one name, so the next is tried. Another error, such as a missing
        // write permission on the folder, would meet the other names too and ends the search.
        if (errno != EEXIST) return QString::fromLocal8Bit(std::strerror(errno));
    }
    return QStringLiteral("No free name to set the link at the destination aside.");
}

}  // namespace

const Logger& AppMover::logger() {
    // Built on first use; the language makes that initialisation happen once even when the
    // background thread of moveFiles and the main thread get here together.
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("AppMover"));
    return logger;
}

// None of these lambdas captures anything, so the struct can be copied into a background task
// without tying it to the lifetime of another object.
AppMover::FileOperations AppMover::live() {
    FileOperations ops;
    // exists() follows links and is false for one whose target is gone. The second test makes such
    // a link count as present, so moveFiles clears it away before copying.
    ops.fileExists = [](const QString& path) {
        return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
    };
    ops.trashItem = [](const QString& path, std::optional<QString>& location) -> Failure {
        QString inTrash;
        if (Failure failure = InstallLocation::moveToTrash(path, &inTrash)) {
            // A link in the way (its target gone, or on a file system the Trash cannot reach)
            // holds nothing of its own: it is set aside beside the destination, so that a failed
            // install puts it back, and what it points at stays untouched.
            if (!QFileInfo(path).isSymLink()) return failure;
            QString aside;
            if (Failure moving = setLinkAside(path, &aside)) return moving;
            logger().info("Set the link at the destination aside: the Trash cannot take it ({})",
                          {*failure});
            location = aside;
            return std::nullopt;
        }
        // When the place in the Trash is not known the location stays empty, and a later rollback
        // has nothing to move back.
        location = inTrash.isEmpty() ? std::nullopt : std::optional<QString>(inTrash);
        return std::nullopt;
    };
    ops.copyItem = [](const QString& source, const QString& destination) {
        return InstallLocation::copyTree(source, destination);
    };
    ops.restoreItem = [](const QString& trashLocation, const QString& destination) {
        return InstallLocation::restoreFromTrash(trashLocation, destination);
    };
    ops.removeItem = [](const QString& path) { return InstallLocation::removeTree(path); };
    // Nothing marks a downloaded bundle here, so there is nothing to clear.
    ops.clearQuarantine = [](const QString&) -> Failure { return std::nullopt; };
    ops.registerCopy = [](const QString& bundle) -> Failure {
        QString error;
        if (DesktopEntry(bundle).install(&error)) return std::nullopt;
        return error;
    };
    ops.bundleVersion = [](const QString& bundle) { return bundleVersionString(bundle); };
    ops.relaunch = [](const QString& bundle) -> Failure {
        QString error;
        const QString executable = bundle + QLatin1Char('/') + InstallLocation::executableName;
        if (InstallLocation::startNewInstance(executable, {}, &error)) return std::nullopt;
        return error;
    };
    ops.terminate = [] { applicationQuit::withoutAsking(); };
    return ops;
}

// "/opt/Tavrine" and "/home/u/Applications" give "/home/u/Applications/Tavrine". bundlePath must
// not end in a slash: fileName() would be empty and the result would name the folder itself.
QString AppMover::destination(const QString& bundlePath, const QString& applicationsDirectory) {
    return applicationsDirectory + QLatin1Char('/') + QFileInfo(bundlePath).fileName();
}

// The parameters are taken by value because they must outlive the suspension at co_await;
// references could dangle by the time the coroutine resumes.
QCoro::Task<AppInstallState> AppMover::moveToApplications(QString bundlePath,
                                                          QString applicationsDirectory,
                                                          bool runsFromApplicationsFolder,
                                                          FileOperations operations) {
    if (runsFromApplicationsFolder) co_return AppInstallState::inApplications();
    const QString target = destination(bundlePath, applicationsDirectory);
    // The copy of a whole bundle takes a while: it runs off the main thread.
    auto work = [bundlePath, target, operations] {
        return moveFiles(bundlePath, target, operations);
    };
    QCoro::Task<std::optional<AppInstallState>> moving = runInBackground(std::move(work));
    const std::optional<AppInstallState> failure = co_await moving;
    // A failed move returns before the relaunch, so this process keeps running and can show the
    // message.
    if (failure) co_return *failure;
    co_return relaunchFromApplications(target, operations);
}

namespace {

AppInstallState failed(const QString& message) {
    AppMover::logger().error("{}", {pub(message)});
    return AppInstallState::moveFailed(message);
}

}  // namespace

// An empty result means success here, the reverse of what a bool would suggest. The steps depend
// on their order: the destination is cleared before the copy, and the old copy is given up only
// after the check.
std::optional<AppInstallState> AppMover::moveFiles(const QString& bundlePath,
                                                   const QString& destination,
                                                   const FileOperations& ops) {
    // 1. The copy already there goes to the Trash, kept for a rollback.
    std::optional<QString> trashLocation;
    if (ops.fileExists(destination)) {
        // No rollback follows a failure here, since copying has not begun.
        if (Failure failure = ops.trashItem(destination, trashLocation))
            return failed(QStringLiteral("Failed to move to Applications: ") + *failure);
        logger().info("Trashed existing copy in the Applications folder");
    }

    // 2. The copy; on failure the previous copy comes back.
    if (Failure copyFailure = ops.copyItem(bundlePath, destination)) {
        // Both reasons reach the user when the rollback fails as well, for example "Failed to move
        // to Applications: disk full; rollback also failed: permission denied".
        QString message = QStringLiteral("Failed to move to Applications: ") + *copyFailure;
        if (Failure restoreFailure = restoreFromTrash(trashLocation, destination, ops))
            message += QStringLiteral("; rollback also failed: ") + *restoreFailure;
        return failed(message);
    }
    logger().info("Copied app to the Applications folder");

    // 3. Verification: the version file and the executable at their fixed places.
    const bool complete =
        ops.fileExists(destination + QLatin1Char('/') + InstallLocation::versionFileName) &&
        ops.fileExists(destination + QLatin1Char('/') + InstallLocation::executableName);
    // The parent folders tell the two kinds of location apart:
    // "/home/u/Applications/.Tavrine.replaced" shares its folder with
    // "/home/u/Applications/Tavrine" and is removed, while a path inside a Trash folder does not
    // and is left there.
    if (complete) {
        logger().info("Post-copy verification passed");
        // A link set aside beside the destination (never a place in a Trash) is not kept.
        if (trashLocation &&
            QFileInfo(*trashLocation).absolutePath() == QFileInfo(destination).absolutePath())
            (void)ops.removeItem(*trashLocation);
        return std::nullopt;
    }
    (void)ops.removeItem(destination);  // a failure here is ignored
    QString message =
        QStringLiteral("Post-copy verification failed: destination bundle is incomplete");
    // The incomplete copy is removed before this point, to clear the place the previous one
    // returns to. The restore is tried even if that removal failed.
    if (Failure restoreFailure = restoreFromTrash(trashLocation, destination, ops))
        message += QStringLiteral("; rollback also failed: ") + *restoreFailure;
    return failed(message);
}

// Unlike moveToApplications this does not ask whether the app already runs from there, and it
// expects the full target path, not the Applications folder.
AppInstallState AppMover::performMove(const QString& bundlePath, const QString& destination,
                                      const FileOperations& ops) {
    if (std::optional<AppInstallState> failure = moveFiles(bundlePath, destination, ops))
        return *failure;
    return relaunchFromApplications(destination, ops);
}

// The first failure of clearQuarantine or relaunch skips what follows and becomes the message. The
// files are not rolled back at this stage: the verified copy stays installed.
AppInstallState AppMover::relaunchFromApplications(const QString& destination,
                                                   const FileOperations& ops) {
    Failure failure = ops.clearQuarantine(destination);
    // Without its menu entry the installed copy still works, started by its path.
    if (!failure && ops.registerCopy) {
        if (const Failure registering = ops.registerCopy(destination))
            logger().error("The installed copy could not be added to the application menu: {}",
                           {*registering});
    }
    if (!failure) failure = ops.relaunch(destination);
    if (failure) return failed(QStringLiteral("Failed to relaunch from Applications: ") + *failure);
    // Quitting comes only after the new process has started, otherwise a failed start would leave
    // the user with no running app. Since terminate may return, the state says that the move is
    // under way.
    ops.terminate();
    return AppInstallState::moving();
}

AppMover::Failure AppMover::restoreFromTrash(const std::optional<QString>& trashLocation,
                                             const QString& destination,
                                             const FileOperations& ops) {
    if (!trashLocation) return std::nullopt;
    if (Failure failure = ops.restoreItem(*trashLocation, destination)) {
        // Logged here as well as returned, so the cause of a failed rollback has an entry of its
        // own beside the combined message from moveFiles.
        logger().error("Failed to restore previous copy from trash: {}", {pub(*failure)});
        return failure;
    }
    logger().info("Restored previous copy from trash");
    return std::nullopt;
}

// Leaves the menu entry alone, unlike relaunchFromApplications, and reports a failure only to the
// log: the caller just learns that this process goes on.
bool AppMover::relaunchInstalledCopy(const QString& destination, const FileOperations& ops) {
    if (!ops.fileExists(destination)) return false;
    Failure failure = ops.clearQuarantine(destination);
    if (!failure) failure = ops.relaunch(destination);
    if (failure) {
        const QString message = QStringLiteral("Failed to relaunch from Applications: ") + *failure;
        logger().error("{}", {pub(message)});
        return false;
    }
    ops.terminate();
    return true;
}

// Short version "1.4" with build "212" gives "1.4|212", so two builds of the same short version
// still compare as different.
std::optional<QString> AppMover::bundleVersionString(const QString& bundlePath) {
    const std::optional<InstallLocation::BundleVersion> version =
        InstallLocation::readBundleVersion(bundlePath);
    if (!version) return std::nullopt;
    return version->shortVersion + QLatin1Char('|') + version->buildNumber;
}

}  // namespace tavrine
