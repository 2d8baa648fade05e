#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <optional>

namespace tavrine {

// Where the app is and where it belongs. The app bundle is the folder that holds the executable
// (the build writes it to <build>/Tavrine.app/tavrine); the Applications folder is
// $TAVRINE_APPLICATIONS_DIR, else ~/Applications. An installed copy is a bundle inside it.
class InstallLocation {
public:
    // Argument with which a relaunched copy names the process it replaces.
    static inline const QString relaunchedFromOption = QStringLiteral("--relaunched-from=");

    // The Applications folder (not resolved, may not exist).
    static QString applicationsDirectory();
    // The running executable, links resolved. When the file it was started from has been
    // replaced since (an update installed a new build over it), the path of the file there now.
    static QString executablePath();
    // The same, read from a link such as /proc/self/exe.
    static QString executablePathFromLink(const QString& link);
    // The running app bundle: the folder holding the executable.
    static QString bundlePath();
    // Whether the running bundle lies inside the Applications folder.
    static bool runsFromApplicationsFolder();
    // Where the running bundle would be in the Applications folder.
    static QString installedBundlePath();

    // Whether bundle lies strictly inside applicationsDir, after resolving links and "..". False
    // when either does not exist.
    static bool isInside(const QString& bundle, const QString& applicationsDir);

    // Starts executable (absolute path, no shell) with the arguments and
    // --relaunched-from=<this pid>, detached. The new copy waits for this process to end before
    // it takes over. False with a reason when it could not start.
    static bool startNewInstance(const QString& executable, const QStringList& arguments,
                                 QString* error = nullptr);
    // The process id given with --relaunched-from=, or 0.
    static pid_t relaunchedFromPid(const QStringList& arguments);

    // The layout of a bundle: the executable and the version file the build writes, at fixed
    // places inside the bundle folder whatever that folder is called.
    static inline const QString executableName = QStringLiteral("tavrine");
    static inline const QString versionFileName = QStringLiteral("version.json");

    // What the bundle's version file says: the short version ("shortVersion") and the build
    // number ("buildNumber"); nothing when the file cannot be read or either is missing or not
    // text.
    struct BundleVersion {
        QString shortVersion;
        QString buildNumber;
    };
    static std::optional<BundleVersion> readBundleVersion(const QString& bundle);

    // File operations of the move into the Applications folder. Each returns nothing on success
    // and the reason otherwise. Safe to call from any thread.
    //
    // Copies the tree at source to destination, which must not exist yet; links are copied as
    // links, never followed, and only files, folders and links are taken. No installed item
    // lets anyone but the owner write to it or keeps a set-user-id, set-group-id or sticky bit,
    // whatever the source had; folders stay writable for the owner, so a source whose folders are
    // read-only is copied as well. The destination's parent folder is made when missing. A copy
    // that fails part-way is removed again.
    static std::optional<QString> copyTree(const QString& source, const QString& destination);
    // Moves the item itself (a link, never what it points at) to the user's freedesktop Trash:
    // the home Trash when the item is on its file system, else the Trash at the top of the
    // item's own file system. trashLocation receives its place there. When neither can take it
    // the reason says so in words the user can act on.
    static std::optional<QString> moveToTrash(const QString& path, QString* trashLocation);
    // Moves an item back from its place in the Trash to destination (which must not exist) and
    // removes its .trashinfo record.
    static std::optional<QString> restoreFromTrash(const QString& trashLocation,
                                                   const QString& destination);
    // Removes the item and everything below it; links are removed, never followed.
    static std::optional<QString> removeTree(const QString& path);
};

}  // namespace tavrine
