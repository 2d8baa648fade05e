#pragma once

#include <QRect>
#include <QRegion>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tavrine {

// Tells when the screen under some of our windows shows again what lies beneath them, once they
// are hidden. The X server reports each step: the unmapping of the top-level windows that hold
// them (the window manager's frames, where there are any), as UnmapNotify on the root window;
// through the DAMAGE extension on the root window, every drawing on the screen after that; and,
// as Expose events, which windows beneath it told to repaint what was uncovered of them. At the
// unmapping the server first fills what it uncovers with each window's background, if it has one
// (often white), and only then tells the windows' clients, which draw their content after that,
// at once or on their next frame. The screen counts as repainted once everything the hidden
// windows covered (a shaped window covers only its shape, which XFIXES tells) has been drawn on
// since it was uncovered, every window beneath whose client was told to repaint has drawn in what
// was uncovered of it after being told, and nothing more has been drawn there for a short quiet
// time. A window nobody repaints (a background the server fills, no client listening) costs no
// wait beyond that.
//
// The watcher has a connection of its own to the server, opened on first use and kept. Its
// methods are thread-safe; one watch runs at a time.
class X11RepaintWatcher {
public:
    class Watch;
    class RaiseWatch;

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

    // Starts watching, before it is raised, the top-level window that holds this X window (of
    // any client) and the screen where other windows cover it. Null when the server cannot tell,
    // another watch is running or the window is not on screen.
    std::unique_ptr<RaiseWatch> watchRaise(quint32 window);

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

    enum class Outcome {
        // The screen shows what lies beneath.
        repainted,
        // Our windows left, but what lies beneath was not repainted within the limit.
        repaintLimit,
        // Some of our windows were still on the screen at `goneBy` (a window manager that is
        // slow to take a frame away).
        stillShown,
    };

    // Blocks until every watched window has left the screen and the screen under them has been
    // repainted and then left alone for `quiet`. The windows have until `goneBy` to leave; once
    // the last has left, the windows beneath have `repaintLimit` to repaint. Ends the watch
    // whatever the outcome; any thread.
    Outcome wait(std::chrono::steady_clock::time_point goneBy,
                 std::chrono::microseconds repaintLimit, std::chrono::microseconds quiet);

private:
    friend class X11RepaintWatcher;
    Watch(std::shared_ptr<Impl> impl, std::map<quint32, QRegion> tops, QRegion area, quint32 damage,
          std::map<quint32, QPoint> repainting);
    void end();

    std::shared_ptr<Impl> m_impl;
    // The watched top-level windows on screen, each with what it covered.
    std::map<quint32, QRegion> m_tops;
    QRegion m_area;
    quint32 m_damage = 0;
    // The windows beneath whose clients repaint what is uncovered of them, with where their
    // inside starts on the root.
    std::map<quint32, QPoint> m_repainting;
    bool m_ended = false;
};

// Tells when a window that other windows cover shows all of itself, once it is raised: the
// window manager restacks its top-level window (a ConfigureNotify on the root window), the
// server fills what that uncovers with the window's background, if it has one, and tells the
// clients of the windows inside it (Expose), which draw their content after that. The window
// counts as drawn once everything the restacking uncovered has been drawn on since, every
// window inside whose client was told to repaint has drawn in what was uncovered of it after
// being told, and nothing more has been drawn there for a short quiet time. What stays covered
// (a window kept above all others, one of ours that the grab hides anyway) is not waited for.
class X11RepaintWatcher::RaiseWatch {
public:
    ~RaiseWatch();
    RaiseWatch(const RaiseWatch&) = delete;
    RaiseWatch& operator=(const RaiseWatch&) = delete;

    // What other windows cover of the window when the watch starts, in root pixels: nothing to
    // raise it for when empty.
    const QRegion& covered() const { return m_covered; }

    enum class Outcome {
        // The window was restacked and what that uncovered has been drawn.
        repainted,
        // It was restacked, but not all it uncovered was drawn within the limit.
        repaintLimit,
        // Nothing of it was uncovered by `raisedBy` (a window manager that is slow, or refuses).
        notRaised,
    };

    // Blocks until the window has been restacked and what that uncovered of it has been drawn
    // and then left alone for `quiet`. The window has until `raisedBy` to be restacked; then its
    // clients have `repaintLimit` to draw. Ends the watch whatever the outcome; any thread.
    Outcome wait(std::chrono::steady_clock::time_point raisedBy,
                 std::chrono::microseconds repaintLimit, std::chrono::microseconds quiet);

private:
    friend class X11RepaintWatcher;
    RaiseWatch(std::shared_ptr<Impl> impl, quint32 top, QRegion shown, QRegion covered,
               quint32 damage, std::map<quint32, QPoint> repainting);
    void end();

    std::shared_ptr<Impl> m_impl;
    quint32 m_top = 0;
    // What the top-level window covers of the screen, and the part of that others cover.
    QRegion m_shown;
    QRegion m_covered;
    quint32 m_damage = 0;
    // The windows inside it whose clients repaint what is uncovered of them, with where their
    // inside starts on the root.
    std::map<quint32, QPoint> m_repainting;
    bool m_ended = false;
};

}  // namespace tavrine
