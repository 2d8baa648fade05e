#pragma once

// xdg-mime, xdg-open and desktop-file-validate run against a private home, as a session without a
// desktop environment runs them (openbox and the like): xdg-utils take their generic way through
// $XDG_CONFIG_HOME/mimeapps.list and $XDG_DATA_HOME/applications.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "TestEnvironment.h"

namespace tavrine::test {

struct ToolRun {
    int status = -1;  // -1 when the program is missing or did not end by itself
    QString out;
    QString err;
};

// The environment of a user whose home, data and configuration folders are under root, with no
// desktop environment; an unknown link goes to the program browser. xdg-open asks for the
// handler of a link's scheme only when a display is named: it names one no server answers.
inline QProcessEnvironment privateDesktop(const QString& root, const QString& browser) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
          "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
          "XDG_MENU_PREFIX", "WAYLAND_DISPLAY", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
    // No system-wide handler or default gets in the way.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), root + QStringLiteral("/system/share"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root + QStringLiteral("/system/xdg"));
    env.insert(QStringLiteral("BROWSER"), browser);
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":65000"));
    // Nor does a session bus: nothing starts one on the way.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    for (const char* folder :
         {"/home/.local/share", "/home/.config", "/system/share", "/system/xdg"})
        QDir().mkpath(root + QLatin1String(folder));
    return env;
}

// Runs a program found on PATH to its end.
inline ToolRun runTool(const QString& name, const QStringList& args,
                       const QProcessEnvironment& env) {
    ToolRun run;
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty()) {
        run.err = name + QStringLiteral(" is not installed (scripts/install-deps installs it)");
        return run;
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(kEventWaitMs)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// A shell script at path that appends its arguments, one line per run, to record.
inline bool writeRecordingScript(const QString& path, const QString& record) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(record) + "'\n");
    f.close();
    return f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
}

}  // namespace tavrine::test
