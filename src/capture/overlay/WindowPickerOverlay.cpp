/*
 * Lets the user pick a window from full-screen panels, one per display. A request fetches the
 * window list asynchronously, filters it into candidates, grabs the snapshots and then maps the
 * panels. The views keep no hover state of their own: they pass global pointer positions to the
 * picker, which holds the hovered index and tells each view to repaint from it. A click or Esc
 * closes the panels first and then notifies the observers. A generation counter, raised by each
 * new request and by deactivation, makes a list that arrives late be dropped.
 */
#include "capture/overlay/WindowPickerOverlay.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "capture/overlay/CaptureOverlayWindow.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/ScreenSelectionOverlayWindow.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/Tasks.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

namespace {

// Limits the text, not the pill: with the padding on both sides the pill can reach 420 + 2 * 16 =
// 452 pixels.
constexpr qreal kLabelMaxWidth = 420;
constexpr qreal kLabelPaddingX = 16;
constexpr qreal kLabelPaddingY = 9;
constexpr qreal kLabelLineGap = 2;
// The outline of the window under the pointer: a ring in the accent colour just inside its
// visible part, and a thin light line inside that, so that it shows on light and dark windows
// alike.
constexpr int kRingWidth = 3;
constexpr int kRingLineWidth = 1;
const QColor kRingColour(10, 132, 255);

// The alpha runs from 0 (clear) to 1 (solid), as fromRgbF expects.
QColor blackAt(qreal a) {
    return QColor::fromRgbF(0, 0, 0, static_cast<float>(a));
}
QColor whiteAt(qreal a) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(a));
}

// A region holds whole pixels, so the curve becomes an integer polygon. That suits a window mask,
// which cannot be antialiased.
QRegion roundedRegion(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

// The region less a band of `width` along all its edges.
QRegion shrunk(const QRegion& region, int width) {
    // A pixel stays only if the pixels `width` away on its left, right, top and bottom are in the
    // region too. A 100x50 rectangle shrunk by 3 becomes 94x44, starting 3 pixels further in on
    // both axes.
    return region.intersected(region.translated(width, 0))
        .intersected(region.translated(-width, 0))
        .intersected(region.translated(0, width))
        .intersected(region.translated(0, -width));
}

}  // namespace

// ---- View ----

WindowPickerView::WindowPickerView(WindowPickerOverlay& picker, QScreen* screen, QWidget* parent)
    : QWidget(parent), m_picker(picker), m_screen(screen) {
    // Qt skips clearing the widget because of these two attributes, so paintEvent has to fill the
    // whole rectangle on both of its branches.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, move events arrive only while a button is held, and the highlight would
    // not follow a free pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    setAccessibleName(QStringLiteral("Window picker"));
    setAccessibleDescription(kHintText);
    m_labelFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_labelFont.setPixelSize(15);
    m_labelFont.setWeight(QFont::DemiBold);
    m_detailFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_detailFont.setPixelSize(12);
    m_hintFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_hintFont.setPixelSize(13);
    m_hintFont.setWeight(QFont::Medium);
}

// A null image puts the view in live mode, a real one takes it out. The signal makes the panel set
// or clear its mask to match.
void WindowPickerView::setBackground(const QImage& image) {
    m_background = image;
    update();
    Q_EMIT liveShapeChanged();
}

// With a snapshot the panel has no mask and a repaint is enough. In live mode the mask itself
// traces the outline and label, so it has to be rebuilt as well.
void WindowPickerView::hoverChanged() {
    update();
    if (isLiveMode()) Q_EMIT liveShapeChanged();
}

// Moves global coordinates to widget ones by subtracting the display's origin: on a display that
// starts at x = 1920, a window at x = 2000 begins at 80. Clipping to the widget leaves just this
// display's share of a window that spans several. The screen pointer turns null if the display
// goes away, which gives an empty region.
QRegion WindowPickerView::highlightRegion() const {
    const auto index = m_picker.hovered();
    if (!index || !m_screen) return {};
    return m_picker.visibleRegion(*index)
        .translated(-m_screen->geometry().topLeft())
        .intersected(rect());
}

// Unlike highlightRegion, this ignores the windows in front, so it can be larger, and can be
// non-empty on a display where the hovered window is wholly covered.
QRegion WindowPickerView::outlineRegion() const {
    const auto index = m_picker.hovered();
    if (!index || !m_screen) return {};
    return m_picker.takenRegion(*index)
        .translated(-m_screen->geometry().topLeft())
        .intersected(rect());
}

QColor WindowPickerView::outlineColour() {
    return kRingColour;
}

QString WindowPickerView::labelText() const {
    const ShareableWindow* window = m_picker.hoveredWindow();
    if (!window) return {};
    // Text from another client: drawn as plain text, cut to one line.
    const QString app = window->owningApplicationClass.trimmed();
    return app.isEmpty() ? QStringLiteral("Window") : app;
}

QRectF WindowPickerView::labelRect() const {
    const QRegion region = highlightRegion();
    if (region.isEmpty()) return {};
    // Centred on the largest visible piece of the window.
    QRectF highlight;
    // The visible part may be split into several rectangles. The one with the largest area wins,
    // the first one on a tie; the areas are computed as qreal, so large sizes cannot overflow an
    // int.
    for (const QRect& r : region)
        if (qreal(r.width()) * r.height() > highlight.width() * highlight.height()) highlight = r;
    const ShareableWindow* window = m_picker.hoveredWindow();
    const QFontMetricsF label(m_labelFont);
    const QFontMetricsF detail(m_detailFont);
    // The measuring here has to match the fonts, trimming and line gap that paintEvent uses, or
    // the text would not fit the pill.
    qreal w = std::min(kLabelMaxWidth, label.horizontalAdvance(labelText()));
    qreal h = label.height();
    if (window && !window->title.trimmed().isEmpty()) {
        w = std::max(w,
                     std::min(kLabelMaxWidth, detail.horizontalAdvance(window->title.trimmed())));
        h += kLabelLineGap + detail.height();
    }
    const QSizeF pill(w + 2 * kLabelPaddingX, h + 2 * kLabelPaddingY);
    QPointF centre = highlight.center();
    // Keep the pill on the display.
    centre.setX(std::clamp(centre.x(), pill.width() / 2 + 8, width() - pill.width() / 2 - 8));
    // The same 8 pixel margin applies on both axes. For a pill 232 wide on a 1920 wide display,
    // the centre's x stays between 116 + 8 = 124 and 1920 - 124 = 1796.
    centre.setY(std::clamp(centre.y(), pill.height() / 2 + 8, height() - pill.height() / 2 - 8));
    return QRectF(centre.x() - pill.width() / 2, centre.y() - pill.height() / 2, pill.width(),
                  pill.height());
}

// Depends on the font and widget size alone, so the hint stays put while the hover changes. Its
// lower edge lies 24 pixels above the bottom of the display.
QRectF WindowPickerView::hintRect() const {
    const QFontMetricsF metrics(m_hintFont);
    const QSizeF t(metrics.horizontalAdvance(kHintText), metrics.height());
    const QSizeF pill(t.width() + 20, t.height() + 10);
    return QRectF((width() - pill.width()) / 2, height() - 24 - pill.height(), pill.width(),
                  pill.height());
}

// The mask for a panel without a snapshot: just the hint, the ring and the label belong to the
// window, and the live desktop shows everywhere else. The ring is 3 + 1 = 4 pixels wide, the
// accent band plus the light line, as paintEvent draws it.
QRegion WindowPickerView::liveModeShape() const {
    QRegion shape = roundedRegion(hintRect(), 8);
    const QRegion outline = outlineRegion();
    if (!outline.isEmpty()) {
        shape += outline.subtracted(shrunk(outline, kRingWidth + kRingLineWidth));
        shape += roundedRegion(labelRect(), 10);
    }
    return shape;
}

void WindowPickerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds(rect());
    const QRegion highlight = highlightRegion();
    if (!m_background.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(bounds, m_background);
        painter.save();
        // The dimming is clipped to everything but the visible part of the hovered window, which
        // therefore keeps the snapshot's own brightness. save and restore keep this clip from
        // affecting the later drawing.
        painter.setClipRegion(QRegion(rect()).subtracted(highlight));
        painter.fillRect(bounds, blackAt(0.45));
        painter.restore();
    } else {
        painter.fillRect(bounds, Qt::black);
    }

    const QRegion outline = outlineRegion();
    if (!outline.isEmpty()) {
        // The outline, just inside the whole window, over the windows that lie on it too: the
        // window is raised and taken whole.
        const QRegion insideRing = shrunk(outline, kRingWidth);
        painter.save();
        painter.setClipRegion(outline.subtracted(insideRing));
        painter.fillRect(bounds, kRingColour);
        // Takes the one-pixel band right after the accent ring: pixels 0 to 2 from the edge are
        // accent, pixel 3 is light. The two clips do not overlap, so the translucent line blends
        // with the picture and not with the accent colour.
        painter.setClipRegion(insideRing.subtracted(shrunk(outline, kRingWidth + kRingLineWidth)));
        painter.fillRect(bounds, whiteAt(0.85));
        painter.restore();
    }
    if (!highlight.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);

        const QRectF pill = labelRect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(blackAt(0.72));
        painter.drawRoundedRect(pill, 10, 10);
        const QRectF inner =
            pill.adjusted(kLabelPaddingX, kLabelPaddingY, -kLabelPaddingX, -kLabelPaddingY);
        const QFontMetricsF label(m_labelFont);
        painter.setFont(m_labelFont);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), label.height()),
                         Qt::AlignHCenter | Qt::AlignVCenter,
                         label.elidedText(labelText(), Qt::ElideRight, inner.width() + 1));
        const ShareableWindow* window = m_picker.hoveredWindow();
        const QString title = window ? window->title.trimmed() : QString();
        if (!title.isEmpty()) {
            const QFontMetricsF detail(m_detailFont);
            painter.setFont(m_detailFont);
            painter.setPen(whiteAt(0.75));
            painter.drawText(QRectF(inner.left(), inner.top() + label.height() + kLabelLineGap,
                                    inner.width(), detail.height()),
                             Qt::AlignHCenter | Qt::AlignVCenter,
                             detail.elidedText(title, Qt::ElideRight, inner.width() + 1));
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF hint = hintRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(blackAt(0.55));
    painter.drawRoundedRect(hint, 8, 8);
    painter.setFont(m_hintFont);
    painter.setPen(whiteAt(0.85));
    // Widened by a pixel on each side so that rounding of the measured width does not crowd the
    // text; the centre stays the same.
    painter.drawText(hint.adjusted(-1, 0, 1, 0), Qt::AlignCenter, kHintText);
}

void WindowPickerView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    m_picker.pointerMovedTo(event->globalPosition());
}

// The pointer can come onto a panel without a move event, for instance when the panel is mapped
// under it.
void WindowPickerView::enterEvent(QEnterEvent* event) {
    m_picker.pointerMovedTo(event->globalPosition());
}

void WindowPickerView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    m_picker.clickAt(event->globalPosition());
}

// Every key is accepted, so none travels on to the parent widget; Esc alone has an effect.
void WindowPickerView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->key() == Qt::Key_Escape) m_picker.escape();
}

// QWidget::event uses Tab and Backtab to move the focus before keyPressEvent sees them. Handling
// key presses here first keeps the focus on the view, where Esc is heard.
bool WindowPickerView::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

// ---- Window ----

WindowPickerOverlayWindow::WindowPickerOverlayWindow(WindowPickerOverlay& picker, QScreen* screen)
    : QWidget(nullptr) {
    CaptureOverlayWindow::configureOverlayWidget(this);
    setObjectName(QStringLiteral("WindowPickerOverlayWindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    if (screen) setScreen(screen);
    const QRect frame = screen ? screen->geometry() : QRect();
    // The panel is placed in global coordinates, while the view inside it starts at 0, 0. Without
    // a screen both get an empty size.
    setGeometry(frame);
    m_view = new WindowPickerView(picker, screen, this);
    m_view->setObjectName(QStringLiteral("WindowPickerView"));
    m_view->setGeometry(0, 0, frame.width(), frame.height());
    connect(m_view, &WindowPickerView::liveShapeChanged, this,
            &WindowPickerOverlayWindow::applyShape);
    OwnWindowRegistry::shared().registerWindow(this);
}

// Also covers a panel deleted without closeOverlay, as the picker's destructor does. After a
// normal close, windowHidden is reached a second time from here.
WindowPickerOverlayWindow::~WindowPickerOverlayWindow() {
    OwnWindowRegistry::shared().unregisterWindow(this);
    CaptureOverlayWindowInput::shared().windowHidden(this);
}

void WindowPickerOverlayWindow::applyShape() {
    if (m_view->isLiveMode()) {
        setMask(m_view->liveModeShape());
    } else {
        clearMask();
    }
}

// The mask is set before the window is mapped, so in live mode the panel does not first appear as
// a full black rectangle.
void WindowPickerOverlayWindow::showOverlay(bool makeKey) {
    applyShape();
    show();
    raise();
    WindowPickerView* view = m_view;
    CaptureOverlayWindowInput::shared().windowShown(
        this, m_view, makeKey, [view] { view->setFocus(Qt::OtherFocusReason); });
}

void WindowPickerOverlayWindow::closeOverlay() {
    CaptureOverlayWindowInput::shared().windowHidden(this);
    hide();
}

// ---- Picker ----

WindowPickerOverlay::WindowPickerOverlay(ContentProvider contentProvider,
                                         SnapshotProvider snapshotProvider)
    : m_contentProvider(std::move(contentProvider)),
      m_snapshotProvider(std::move(snapshotProvider)) {}

// The views hold a reference to the picker, so remaining panels are deleted at once instead of
// through the event loop. A panel that is already gone reads as null, and deleting null does
// nothing.
WindowPickerOverlay::~WindowPickerOverlay() {
    for (const auto& w : m_windows) delete w.data();
}

// The empty deleter means that dropping the last shared pointer neither runs the destructor nor
// frees the picker.
std::shared_ptr<WindowPickerOverlay> WindowPickerOverlay::makeLasting(
    ContentProvider contentProvider, SnapshotProvider snapshotProvider) {
    return std::shared_ptr<WindowPickerOverlay>(
        new WindowPickerOverlay(std::move(contentProvider), std::move(snapshotProvider)),
        [](WindowPickerOverlay*) {});
}

void WindowPickerOverlay::setActive(bool active) {
    m_active = active;
    if (!active) {
        // Whoever ends the pick (a choice, a cancel, the time-out) takes the picker away.
        m_generation += 1;
        close();
    }
}

void WindowPickerOverlay::addObserver(std::shared_ptr<WindowSharingPickerObserver> observer) {
    m_observers.push_back(std::move(observer));
}

void WindowPickerOverlay::removeObserver(
    const std::shared_ptr<WindowSharingPickerObserver>& observer) {
    // Compares pointers and removes every match, so an observer added twice is gone after one
    // call.
    std::erase(m_observers, observer);
}

void WindowPickerOverlay::notify(const std::function<void(WindowSharingPickerObserver&)>& call) {
    // Iterates over a copy, so an observer may add or remove observers from inside its callback.
    // The copied shared pointers also keep each observer alive until the loop ends.
    const auto observers = m_observers;
    for (const auto& o : observers) call(*o);
}

void WindowPickerOverlay::present(WindowSharingPickerContentStyle) {
    assertMainThread("WindowPickerOverlay::present");
    // While the panels are up a second request is ignored. While the list is still being fetched
    // it is not: with request 1 pending, the next one sets the generation to 2, and request 1
    // finds 1 != 2 and stops.
    if (isShowing()) return;
    m_generation += 1;
    const quint64 generation = m_generation;
    spawn([this, generation](CancelToken) { return presentAsync(generation); });
}

QCoro::Task<void> WindowPickerOverlay::presentAsync(quint64 generation) {
    std::shared_ptr<const ShareableContent> content;
    QString failure;
    try {
        content = co_await m_contentProvider();
    } catch (const CaptureError& error) {
        failure = error.errorDescription();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // Checked right after the wait and before any result is used, so an outdated or deactivated
    // request neither shows panels nor reports its failure.
    if (generation != m_generation || !m_active) co_return;
    if (!content) {
        if (failure.isEmpty()) failure = QStringLiteral("No window list");
        notify([failure](WindowSharingPickerObserver& o) {
            o.contentSharingPickerStartDidFail(failure);
        });
        co_return;
    }
    show(*content);
}

void WindowPickerOverlay::show(const ShareableContent& content) {
    // Kept for clickAt, which needs the complete content, not just the candidates, to build the
    // filter.
    m_content = std::make_shared<const ShareableContent>(content);
    m_candidates.clear();
    const qint64 ownPid = QCoreApplication::applicationPid();
    // The order of the list is preserved, as candidateAt and visibleRegion treat a lower index as
    // further in front. A window without a process ID cannot be matched to our own process or to
    // an excluded application, so it stays a candidate.
    for (const ShareableWindow& w : content.windows) {
        if (!w.isOnScreen || w.frame.isEmpty()) continue;
        if (w.owningProcessID && *w.owningProcessID == ownPid) continue;
        bool excluded = false;
        for (const ShareableApplication& app : content.applications) {
            if (w.owningProcessID && app.processID == *w.owningProcessID &&
                m_configuration.excludedBundleIDs.contains(app.bundleIdentifier))
                excluded = true;
        }
        if (!excluded) m_candidates.push_back(w);
    }
    const QList<QScreen*> screens = CaptureOverlayWindow::orderedScreens();
    // Every snapshot before any panel is mapped.
    QList<QImage> backgrounds;
    for (QScreen* s : screens)
        backgrounds.append(m_snapshotProvider ? m_snapshotProvider(s) : QImage());
    for (int i = 0; i < screens.size(); ++i) {
        auto* window = new WindowPickerOverlayWindow(*this, screens[i]);
        window->view()->setBackground(backgrounds[i]);
        m_windows.push_back(window);
    }
    // Set before the panels are shown, so their first paint and first mask already include the
    // window under the pointer. Just the first panel asks for the keyboard.
    m_hovered = candidateAt(QPointF(QCursor::pos()));
    for (std::size_t i = 0; i < m_windows.size(); ++i) m_windows[i]->showOverlay(i == 0);
}

void WindowPickerOverlay::close() {
    for (const auto& w : m_windows) {
        if (!w) continue;
        w->closeOverlay();
        // Deletion is deferred because close can run inside a mouse or key handler of one of these
        // panels; deleting it at once would destroy the object whose method is still running.
        w->deleteLater();
    }
    m_windows.clear();
    m_hovered.reset();
}

QList<WindowPickerOverlayWindow*> WindowPickerOverlay::windows() const {
    QList<WindowPickerOverlayWindow*> out;
    for (const auto& w : m_windows)
        if (w) out.append(w.data());
    return out;
}

// The first hit is the front-most one. The right and bottom edges are exclusive: of two windows
// that meet at x = 100, the point 100 belongs to the right one.
std::optional<std::size_t> WindowPickerOverlay::candidateAt(const QPointF& global) const {
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        const QRectF& f = m_candidates[i].frame;
        if (global.x() >= f.left() && global.x() < f.right() && global.y() >= f.top() &&
            global.y() < f.bottom())
            return i;
    }
    return std::nullopt;
}

QRegion WindowPickerOverlay::takenRegion(std::size_t index) const {
    if (index >= m_candidates.size()) return {};
    return QRegion(m_candidates[index].frame.toAlignedRect());
}

QRegion WindowPickerOverlay::visibleRegion(std::size_t index) const {
    if (index >= m_candidates.size()) return {};
    QRegion region(m_candidates[index].frame.toAlignedRect());
    // Subtracts just the candidates in front. If candidate 1 is 800x600 at 0, 0 and candidate 0
    // has the same size at 400, 0, the left 400x600 remains. Windows filtered out in show are not
    // subtracted.
    for (std::size_t i = 0; i < index; ++i)
        region -= QRegion(m_candidates[i].frame.toAlignedRect());
    return region;
}

const ShareableWindow* WindowPickerOverlay::hoveredWindow() const {
    return m_hovered && *m_hovered < m_candidates.size() ? &m_candidates[*m_hovered] : nullptr;
}

void WindowPickerOverlay::pointerMovedTo(const QPointF& global) {
    const auto hovered = candidateAt(global);
    // Moves within the same window end here, which saves a repaint per mouse event. On a change
    // all panels are told, since the old and new windows may lie on different displays.
    if (hovered == m_hovered) return;
    m_hovered = hovered;
    for (const auto& w : m_windows)
        if (w) w->view()->hoverChanged();
}

void WindowPickerOverlay::clickAt(const QPointF& global) {
    // Looked up again from the click's own position instead of the hovered index. A click on no
    // candidate leaves the picker open.
    const auto index = candidateAt(global);
    if (!index || !m_content) return;
    // Built before close and captured by value, so the observers' callback does not depend on the
    // picker's state.
    const ContentFilter filter =
        ScreenCaptureManager::windowFilter(m_candidates[*index], *m_content);
    close();
    notify([filter](WindowSharingPickerObserver& o) { o.contentSharingPickerDidUpdate(filter); });
}

void WindowPickerOverlay::escape() {
    // Keeps a repeated Esc after closing from reporting a second cancel.
    if (!isShowing()) return;
    close();
    notify([](WindowSharingPickerObserver& o) { o.contentSharingPickerDidCancel(); });
}

}  // namespace tavrine
