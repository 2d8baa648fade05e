#pragma once

#include <QRect>
#include <QRegion>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tavrine {

// Tells when the screen under some of our windows shows again what lies beneath them, once they
// are hidden. The X server reports both steps: the unmapping of the top-level windows that hold
// them (the window manager's frames, where there are any), as UnmapNotify on the root window;
// and, through the DAMAGE extension on the root window, every drawing on the screen after that,
// by the server (window backgrounds) or by the clients beneath (their repaint on Expose). The
// screen counts as repainted once drawings made after the last of those windows went cover
// everything they covered (a shaped window covers only its shape, which XFIXES tells), and nothing
// more has been drawn there for a short quiet time.
//
// The watcher has a connection of its own to the server, opened on first use and kept. Its
// methods are thread-safe; one watch runs at a time.
class X11RepaintWatcher {
public:
    class Watch;

    X11RepaintWatcher();
    ~X11RepaintWatcher();
    X11RepaintWatcher(const X11RepaintWatcher&) = delete;
    X11RepaintWatcher& operator=(const X11RepaintWatcher&) = delete;

    // Opens the connection ahead of the first watch. False when the server cannot tell (no
    // server, or no DAMAGE extension).
    bool prepare();

    // Starts watching, before they are hidden, the top-level windows that hold these X windows
    // and the screen under them. Null when the server cannot tell or another watch is running:
    // the caller then waits a fixed time instead.
    std::unique_ptr<Watch> watch(const std::vector<quint32>& windows);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

class X11RepaintWatcher::Watch {
public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // What the watched windows covered on the root window, in root pixels; empty when none of
    // them was on screen.
    const QRegion& area() const { return m_area; }

    // Blocks until every watched window is unmapped and the screen under them has been repainted
    // and then left alone for `quiet`, or until the deadline. True when the server showed it
    // before the deadline. Ends the watch either way; any thread.
    bool wait(std::chrono::steady_clock::time_point deadline, std::chrono::microseconds quiet);

private:
    friend class X11RepaintWatcher;
    Watch(std::shared_ptr<Impl> impl, std::set<quint32> tops, QRegion area, quint32 damage);
    void end();

    std::shared_ptr<Impl> m_impl;
    std::set<quint32> m_tops;
    QRegion m_area;
    quint32 m_damage = 0;
    bool m_ended = false;
};

}  // namespace tavrine
