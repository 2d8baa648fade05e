#pragma once

#include <functional>

namespace tavrine::applicationQuit {

// How the application's event loop ends: QCoreApplication::exit(0) when empty. Tests put their
// own.
using Exit = std::function<void()>;

// Every way the application ends goes through one of these two, never through
// QCoreApplication::quit(), which closes every window first and gives up, leaving the process
// running, as soon as one of them keeps itself open (an editor asking about unsaved marks).
// Windows are not closed: the event loop ends, the application's will-terminate work runs
// (aboutToQuit), and the process exits. Main thread.

// The user asked to quit (the tray's Quit, the first-start window's Quit). When windows hold work
// that would be lost, the first of them asks once, as its own close would: on yes the application
// ends and that work is let go; on no it runs on. A second request while the question is up
// changes nothing.
void askingFirst(Exit exit = {});

// The session ends (SIGTERM, SIGHUP, SIGINT) or a new copy takes this one's place: nothing is
// asked, not even a question already up; each window's unsaved work is kept as its guard keeps
// it (a file), then the application ends.
void withoutAsking(Exit exit = {});

// Whether the question of askingFirst is up.
bool isAsking();

}  // namespace tavrine::applicationQuit
