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

// Our windows on the screen that float above ordinary ones (stay-on-top, managed by the window
// manager): pins, the quick-access panel, floating utility windows. `except` is left out.
QList<QWidget*> floatingWindows(const QWidget* except = nullptr);

// Marks a floating window (a pin) as one that moves out of the way of a window opened over it.
void setStepsAside(QWidget* window, bool stepsAside);
bool stepsAside(const QWidget* window);

// Places a new top-level window (already at its size) whose frame will have frameSize on
// `area`: centred when that covers no floating window of ours, else at the place nearest the
// centre that covers none. When there is no such place, the floating windows that step aside go
// to the corners of the area nearest them and the window takes the place nearest the centre
// clear of them all; failing that it stays centred and the answer is true: it covers a floating
// window and must be kept above ordinary windows to come above it.
bool placeNewWindow(QWidget* window, QSize frameSize, const QRect& area);

}  // namespace placement
}  // namespace tavrine
