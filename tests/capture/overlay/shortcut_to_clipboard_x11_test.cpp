// The whole road as a user takes it: the running application (the built executable, started as
// a child with its own folders), its area shortcut, the overlay, a drag, and the PNG on the
// clipboard, compared with a grab of the same rectangle taken before the shortcut.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <csignal>

#include "TestEnvironment.h"
#include "X11TestSupport.h"

using namespace tavrine;
using namespace tavrine::test::x11;

namespace {

QString bundleDirectory() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}
QString tavrineExecutable() {
    return bundleDirectory() + QStringLiteral("/Tavrine.app/tavrine");
}

// One running copy of the application with a home, runtime folder and Applications folder of its
// own (the build's bundle counts as installed).
class RunningApp {
public:
    RunningApp() {
        m_root = test::makeTempFolder(QStringLiteral("e2e"));
        for (const char* sub :
             {"home", "home/.config", "home/.local/share", "home/.cache", "run"}) {
            const QString path = m_root + QLatin1Char('/') + QLatin1String(sub);
            QDir().mkpath(path);
            QFile::setPermissions(
                path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TAVRINE_TEST_HARNESS"));
        env.insert(QStringLiteral("HOME"), m_root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root + QStringLiteral("/home/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/home/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_root + QStringLiteral("/home/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root + QStringLiteral("/run"));
        env.insert(QStringLiteral("TAVRINE_APPLICATIONS_DIR"), bundleDirectory());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // The test follows the application through its debug and info lines.
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("com.tavrine.*.debug=true;com.tavrine.*.info=true"));
        m_process.setProcessEnvironment(env);
        m_log = m_root + QStringLiteral("/tavrine.log");
        m_process.setStandardOutputFile(m_log);
        m_process.setStandardErrorFile(m_log, QIODevice::Append);
    }
    ~RunningApp() {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(10000)) {
                ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
                m_process.waitForFinished(5000);
            }
        }
    }
    bool start() {
        m_process.start(tavrineExecutable(), {});
        return m_process.waitForStarted(test::kEventWaitMs);
    }
    QString log() const {
        QFile f(m_log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool waitFor(const QString& fragment, int timeoutMs = test::kEventWaitMs) const {
        return pumpUntil([&] { return log().contains(fragment); }, timeoutMs);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QString m_root;
    QString m_log;
    QProcess m_process;
};

}  // namespace

TEST(ShortcutToClipboardX11, AnAreaCaptureFromItsShortcutPutsTheSelectedPixelsOnTheClipboard) {
    if (!QFile::exists(tavrineExecutable()))
        GTEST_SKIP() << "build the tavrine target first: " << tavrineExecutable().toStdString();
    WindowManager wm;
    ASSERT_TRUE(wm.start());
    Scene scene(QGuiApplication::primaryScreen()->geometry());
    ASSERT_TRUE(scene.showAndWait());
    xdotool({"mousemove", "200", "200"});
    const auto baseline = viewableOverrideRedirectWindows();

    RunningApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    // The screen as the user sees it once the application is up (its first-run window included:
    // that is an ordinary window, not an overlay).
    pumpFor(1000);
    const QImage reference = grabRoot();

    ASSERT_EQ(xdotool({"key", "ctrl+alt+c"}), 0);
    ASSERT_TRUE(app.waitFor(QStringLiteral("Capture entry: overlay visible at")))
        << app.log().toStdString();
    ASSERT_TRUE(pumpUntil([&] {
        return viewableOverrideRedirectWindows().size() > baseline.size();
    })) << "no overlay came up";
    pumpFor(200);
    xdotool({"mousemove", "400", "300"});
    pumpFor(60);
    xdotool({"mousedown", "1"});
    pumpFor(60);
    xdotool({"mousemove", "700", "500"});
    pumpFor(60);
    xdotool({"mousemove", "900", "650"});
    pumpFor(200);
    saveScreenshot(QStringLiteral("end-to-end-selecting"));
    xdotool({"mouseup", "1"});

    ASSERT_TRUE(app.waitFor(QStringLiteral("Clipboard stage completed in")))
        << app.log().toStdString();
    QImage copied;
    ASSERT_TRUE(pumpUntil([&] { return !(copied = clipboardPng()).isNull(); }, test::kEventWaitMs))
        << app.log().toStdString();
    const QImage expected = reference.copy(400, 300, 500, 350);
    EXPECT_TRUE(samePixels(copied, expected)) << describeDifference(copied, expected);
    EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }));
    const auto input = probeInput();
    EXPECT_TRUE(input.pointerFree);
    EXPECT_TRUE(input.keyboardFree);
    EXPECT_TRUE(app.isRunning());
}
