#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "platform/foundation/Logger.h"

namespace tavrine {

// Where the running app stands relative to the Applications folder.
struct AppInstallState {
    enum class Kind { moveFailed, inApplications, needsMoveToApplications, moving };

    Kind kind = Kind::needsMoveToApplications;
    QString message;  // for moveFailed: the one line shown in the install step

    static AppInstallState moveFailed(QString message) {
        return {Kind::moveFailed, std::move(message)};
    }
    static AppInstallState inApplications() { return {Kind::inApplications, {}}; }
    static AppInstallState needsMoveToApplications() { return {Kind::needsMoveToApplications, {}}; }
    static AppInstallState moving() { return {Kind::moving, {}}; }

    bool operator==(const AppInstallState&) const = default;
};
QString caseName(const AppInstallState& state);

// The move of the running bundle into the Applications folder, with a rollback to the copy that
// was there when anything fails, and the start of the installed copy. Stateless: every call reads
// the file system afresh through its FileOperations.
class AppMover {
public:
    // An operation's outcome: nothing on success, else the reason.
    using Failure = std::optional<QString>;

    // The replaceable operations through which the move touches the files and the process.
    // fileExists, trashItem, copyItem, restoreItem and removeItem may run on a background thread.
    struct FileOperations {
        std::function<bool(const QString& path)> fileExists;
        // Moves the item out of the way, kept for a rollback: to the Trash, or, for a link the
        // Trash cannot take, aside beside it under a hidden name. The location receives where it
        // went when known; an item set aside beside the destination is removed once the install
        // has succeeded, an item in the Trash stays there.
        std::function<Failure(const QString& path, std::optional<QString>& location)> trashItem;
        std::function<Failure(const QString& source, const QString& destination)> copyItem;
        // Moves an item back from where trashItem put it to destination.
        std::function<Failure(const QString& trashLocation, const QString& destination)>
            restoreItem;
        std::function<Failure(const QString& path)> removeItem;
        std::function<Failure(const QString& bundle)> clearQuarantine;
        // Adds the installed bundle to the application menu and makes it the handler of
        // tavrine: links.
        std::function<Failure(const QString& bundle)> registerCopy;
        std::function<std::optional<QString>(const QString& bundle)> bundleVersion;
        // Starts the bundle's executable as a new process.
        std::function<Failure(const QString& bundle)> relaunch;
        std::function<void()> terminate;
    };

    // The production operations. terminate asks the application to quit.
    static FileOperations live();

    // "com.tavrine.app" / "AppMover".
    static const Logger& logger();

    // Where the bundle goes: its own folder name inside the Applications folder.
    static QString destination(const QString& bundlePath, const QString& applicationsDirectory);

    // The whole install action behind "Move to Applications": in place when the bundle already
    // runs from inside the Applications folder; otherwise the move, with the file work on a
    // background thread and the relaunch back on the calling (main) thread.
    static QCoro::Task<AppInstallState> moveToApplications(QString bundlePath,
                                                           QString applicationsDirectory,
                                                           bool runsFromApplicationsFolder,
                                                           FileOperations operations);

    // Trash, copy, verify and roll back: nothing when the copy is in place and verified, else
    // the failure. Runs anywhere; touches nothing but the files.
    static std::optional<AppInstallState> moveFiles(const QString& bundlePath,
                                                    const QString& destination,
                                                    const FileOperations& operations);
    // moveFiles, then the relaunch from the Applications folder, all on the calling thread.
    static AppInstallState performMove(const QString& bundlePath, const QString& destination,
                                       const FileOperations& operations);
    // Registers the installed copy with the desktop (a failure is logged, the install stands),
    // starts it and asks this process to end.
    static AppInstallState relaunchFromApplications(const QString& destination,
                                                    const FileOperations& operations);
    // Puts the copy that was in the Trash back; nothing to restore counts as success.
    static Failure restoreFromTrash(const std::optional<QString>& trashLocation,
                                    const QString& destination, const FileOperations& operations);
    // Starts the copy already in the Applications folder and quits; true when it was started.
    static bool relaunchInstalledCopy(const QString& destination, const FileOperations& operations);
    // A copy is never translocated here: false.
    static bool relaunchInstalledCopyIfTranslocated() { return false; }
    // "<short version>|<build number>" from the bundle's version file; nothing when unreadable.
    static std::optional<QString> bundleVersionString(const QString& bundlePath);
};

}  // namespace tavrine
