#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

namespace tavrine::test {

// One private Xvfb server, started with -displayfd and stopped by its PID (never by name).
class XvfbServer {
public:
    // screenSpec like "1920x1080x24". Returns false (with a reason) when it did not start.
    bool start(const QString& screenSpec = QStringLiteral("1920x1080x24"),
               QString* error = nullptr);
    void stop();
    ~XvfbServer() { stop(); }

    QString display() const { return m_display; }  // ":N"
    pid_t pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0; }

    // Runs an X client tool (xrandr, xdotool, ...) against this server and waits for it.
    // Returns its exit code (-1 when it could not run); output into *out when given.
    int runClient(const QString& program, const QStringList& args, QString* out = nullptr) const;

    // The ways two monitors side by side (1920x1080 at 0,0 and 1280x1024 at 1920,0 on a 3200x1080
    // screen) reach a client through RandR.
    enum class MonitorLayout {
        // Two declared monitors: A on the server's output, B on none; neither is primary.
        declared,
        // The server's output itself runs at 1920x1080 (its own monitor, named "screen" after it);
        // B, on no output, is declared beside it. No monitor is marked primary and the server
        // lists B first, so Qt takes B for its primary screen. The server keeps the pointer on
        // its one output, so the pointer never reaches B.
        outputless,
    };
    // The layout named by a command-line argument "--xvfb-monitors=outputless" (taken out of the
    // arguments), else the declared one.
    static MonitorLayout takeLayoutArgument(int& argc, char** argv);

    // Gives the server's screen (3200x1080) the two monitors in the given layout.
    bool addSecondMonitor(MonitorLayout layout = MonitorLayout::declared);

private:
    pid_t m_pid = -1;
    QString m_display;
};

// Starts a child process by absolute path with an argument list; returns its PID or -1.
pid_t startChild(const QString& program, const QStringList& args, const QStringList& extraEnv = {});
// Stops a child by PID: SIGTERM, then SIGKILL after graceMs, then reaps it.
void stopChild(pid_t pid, int graceMs = 1000);

}  // namespace tavrine::test
