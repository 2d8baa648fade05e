/*
 * Finds a spot for a new top-level window where it and the application's other visible windows
 * cover each other as little as possible. placeNewWindow collects the frames of the floating and
 * ordinary windows, lets placeAmong choose a corner, and moves the window; placeAmong in turn runs
 * placeClear, first against all frames, then against the floating ones alone. These two do integer
 * geometry on rectangles and touch no widget, so the frames, the area and the preferred corner
 * must share one coordinate system. The mark that lets a floating window be pushed aside sits on
 * the widget itself.
 */
#include "platform/ui/WindowPlacement.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <limits>

namespace tavrine::placement {

namespace {

constexpr const char* kStepsAsideProperty = "tavrineStepsAside";

// QRect::intersects counts shared pixels, so growing r by kGap demands 8 free pixels between the
// two. With r covering x 0 to 99, the grown edge is 107: a place starting at 107 fails, one at 108
// passes.
bool keepsClear(const QRect& place, const QList<QRect>& keepClear) {
    for (const QRect& r : keepClear)
        if (place.intersects(r.marginsAdded(QMargins(kGap, kGap, kGap, kGap)))) return false;
    return true;
}

}  // namespace

std::optional<QPoint> placeClear(QSize size, const QRect& area, const QList<QRect>& keepClear,
                                 QPoint preferred) {
    if (size.isEmpty() || size.width() > area.width() || size.height() > area.height())
        return std::nullopt;
    // A place nearest the preferred one touches an edge of the area or keeps just kGap from a
    // rectangle, on each axis.
    QList<int> xs{preferred.x(), area.left(), area.right() + 1 - size.width()};
    QList<int> ys{preferred.y(), area.top(), area.bottom() + 1 - size.height()};
    for (const QRect& r : keepClear) {
        // right() and bottom() are the last pixels inside a QRect, hence the + 1; without it the
        // place would overlap the grown rectangle by one pixel and be rejected by keepsClear.
        xs << r.left() - kGap - size.width() << r.right() + 1 + kGap;
        ys << r.top() - kGap - size.height() << r.bottom() + 1 + kGap;
    }
    std::optional<QPoint> best;
    // Squared distances are summed in 64 bits, since a difference of 50000 pixels squared already
    // exceeds an int.
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (const int x : xs) {
        for (const int y : ys) {
            const QRect place(QPoint(x, y), size);
            if (!area.contains(place) || !keepsClear(place, keepClear)) continue;
            const qint64 dx = x - preferred.x();
            const qint64 dy = y - preferred.y();
            const qint64 distance = dx * dx + dy * dy;
            // The strict comparison lets the earlier candidate win a tie, and the preferred
            // corner, tried first at distance 0, can't be beaten. The work grows with the cube of
            // the number of rectangles, which suits a handful of windows.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = QPoint(x, y);
            }
        }
    }
    return best;
}

std::optional<QPoint> placeAmong(QSize size, const QRect& area, const QList<QRect>& floating,
                                 const QList<QRect>& ordinary, QPoint preferred) {
    if (const auto clear = placeClear(size, area, floating + ordinary, preferred)) return clear;
    const auto base = placeClear(size, area, floating, preferred);
    if (!base) return std::nullopt;
    // The top rows of a frame hold its title bar: the handle a user raises it by.
    const auto hidesATitleBar = [&](const QRect& place) {
        for (const QRect& r : ordinary)
            if (place.intersects(QRect(r.topLeft(), QSize(r.width(), kCascade)))) return true;
        return false;
    };
    // Down and right is tried first, starting with base itself; up and left starts at n = 1
    // because base was already tested. From (100, 100) the order is (134, 134), (168, 168) and so
    // on, then (66, 66).
    for (const int direction : {1, -1}) {
        for (int n = direction > 0 ? 0 : 1;; ++n) {
            const QPoint at = *base + direction * n * QPoint(kCascade, kCascade);
            const QRect place(at, size);
            // The only end of the inner loop besides a hit: the steps run diagonally, so they must
            // leave the area at some point.
            if (!area.contains(place)) break;
            // A step too near a floating window is skipped rather than ending the direction, as a
            // later one may lie beyond it.
            if (!keepsClear(place, floating)) continue;
            if (!hidesATitleBar(place)) return at;
        }
    }
    return base;
}

QList<QWidget*> ordinaryWindows(const QWidget* except) {
    QList<QWidget*> out;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w == except || !w->isVisible() || w->isMinimized()) continue;
        const Qt::WindowFlags flags = w->windowFlags();
        if (flags &
            (Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint))
            continue;
        const Qt::WindowType type = w->windowType();
        if (type != Qt::Window && type != Qt::Dialog) continue;
        out << w;
    }
    return out;
}

QList<QWidget*> floatingWindows(const QWidget* except) {
    QList<QWidget*> out;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w == except || !w->isVisible() || w->isMinimized()) continue;
        const Qt::WindowFlags flags = w->windowFlags();
        if (!(flags & Qt::WindowStaysOnTopHint) || (flags & Qt::BypassWindowManagerHint)) continue;
        const Qt::WindowType type = w->windowType();
        // Short-lived windows are left out, since moving a new window away from a menu or tooltip
        // would outlast its cause.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) continue;
        out << w;
    }
    return out;
}

void setStepsAside(QWidget* window, bool steps) {
    if (window) window->setProperty(kStepsAsideProperty, steps);
}

// A window that was never marked has no such property, which reads as false, so it stays where it
// is.
bool stepsAside(const QWidget* window) {
    return window && window->property(kStepsAsideProperty).toBool();
}

bool placeNewWindow(QWidget* window, QSize frameSize, const QRect& area) {
    // Centred as a window without floating windows around has always been.
    const QPoint centred = area.center() - QPoint(window->width() / 2, window->height() / 2);
    // frames[i] must stay the frame of floating[i]: the loop that pushes windows aside uses one
    // index for both.
    const QList<QWidget*> floating = floatingWindows(window);
    QList<QRect> frames;
    for (const QWidget* w : floating) frames << w->frameGeometry();
    // A window opened among our ordinary ones keeps them in sight; one that floats (a tip) goes
    // where it is meant to and is moved beside what it explains.
    QList<QRect> ordinary;
    if (!(window->windowFlags() & Qt::WindowStaysOnTopHint))
        for (const QWidget* w : ordinaryWindows(window)) ordinary << w->frameGeometry();
    if (const auto place = placeAmong(frameSize, area, frames, ordinary, centred)) {
        window->move(*place);
        return false;
    }
    // No room beside them: those that step aside go to the corner of the screen nearest them,
    // and the window takes the place nearest the centre clear of what floats.
    for (qsizetype i = 0; i < floating.size(); ++i) {
        if (!stepsAside(floating[i])) continue;
        const QRect frame = frames[i];
        const QPoint corners[] = {
            area.topLeft(),
            QPoint(area.right() + 1 - frame.width(), area.top()),
            QPoint(area.left(), area.bottom() + 1 - frame.height()),
            QPoint(area.right() + 1 - frame.width(), area.bottom() + 1 - frame.height()),
        };
        // On a tie the earlier corner stays. In an area of 1920 by 1080 at the origin, a 300 by
        // 200 frame at (1500, 100) goes to the top right, (1620, 0), 120 + 100 = 220 away.
        QPoint nearest = corners[0];
        for (const QPoint& corner : corners)
            if ((corner - frame.topLeft()).manhattanLength() <
                (nearest - frame.topLeft()).manhattanLength())
                nearest = corner;
        floating[i]->move(floating[i]->pos() + (nearest - frame.topLeft()));
        // The second attempt reads frames, not the widgets, so the new position has to be noted
        // here as well.
        frames[i].moveTopLeft(nearest);
    }
    if (const auto place = placeAmong(frameSize, area, frames, ordinary, centred)) {
        window->move(*place);
        return false;
    }
    window->move(centred);
    // Here only real overlap counts, without kGap: a floating window that is merely close doesn't
    // require the new one to be kept above.
    const QRect placed(centred, frameSize);
    for (const QRect& frame : frames)
        if (frame.intersects(placed)) return true;
    return false;
}

}  // namespace tavrine::placement
