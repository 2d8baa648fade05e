#pragma once

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

class QWidget;

namespace tavrine {

// Where our windows go so that they do not hide each other: a window that floats above ordinary
// ones (a pin, the quick-access panel) would cover a window the user opens from it, so a new
// window opens clear of them, or a pin steps aside for it. Main thread.
namespace placement {

// The room a window manager's frame takes around a window that has none yet: a title bar above,
// thin borders elsewhere.
inline constexpr QMargins kFrameAllowance{4, 30, 4, 4};
// The space left between two windows placed side by side.
inline constexpr int kGap = 8;

// The top-left corner nearest `preferred` at which a rectangle of `size` lies inside `area` and
// keeps kGap from every rectangle of `keepClear`; nothing when no such place exists.
std::optional<QPoint> placeClear(QSize size, const QRect& area, const QList<QRect>& keepClear,
                                 QPoint preferred);

// How far a window opened over another of ours steps down and right from it, so that the other's
// title bar stays in sight: a little more than the frame's title bar.
inline constexpr int kCascade = kFrameAllowance.top() + 4;

// The top-left corner for a window of `size` on `area` among our other windows: nearest
// `preferred` covering none of `floating` (kept kGap away) nor of `ordinary`; failing that,
// nearest `preferred` clear of `floating` and stepped down and right (or, at the area's edge, up
// and left) by kCascade until it covers no title bar of `ordinary` (the frame's top kCascade
// rows), or where nearest when no step does. Nothing when no place is clear of `floating`.
std::optional<QPoint> placeAmong(QSize size, const QRect& area, const QList<QRect>& floating,
                                 const QList<QRect>& ordinary, QPoint preferred);

// Our windows on the screen that float above ordinary ones (stay-on-top, managed by the window
// manager): pins, the quick-access panel, floating utility windows. `except` is left out.
QList<QWidget*> floatingWindows(const QWidget* except = nullptr);

// Our ordinary windows on the screen: titled windows and dialogs managed by the window manager
// that do not float (history, preferences, the welcome window, editors). `except` is left out.
QList<QWidget*> ordinaryWindows(const QWidget* except = nullptr);

// Marks a floating window (a pin) as one that moves out of the way of a window opened over it.
void setStepsAside(QWidget* window, bool stepsAside);
bool stepsAside(const QWidget* window);

// Places a new top-level window (already at its size) whose frame will have frameSize on
// `area`: centred when that covers no window of ours, else by placeAmong, so that it neither
// lies under a floating window nor hides another window of ours (a new floating window minds
// only the other floating ones). When no place is clear of the
// floating windows, those that step aside go to the corners of the area nearest them and the
// window takes the place nearest the centre clear of them all; failing that it stays centred and
// the answer is true: it covers a floating window and must be kept above ordinary windows to
// come above it.
bool placeNewWindow(QWidget* window, QSize frameSize, const QRect& area);

}  // namespace placement
}  // namespace tavrine
