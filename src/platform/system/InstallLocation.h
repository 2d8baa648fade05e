#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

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
};

}  // namespace tavrine
