/*
 * Shows captures in small windows that stay above the others, and keeps account of them. Pinning
 * derives a key from the capture; a key already on screen raises its panel, and a new one gets a
 * scaled image, a view with Copy and Close buttons, and a panel around them. The list of panels,
 * the map by key and the map of connections must agree: pin() fills all three, and removePanel()
 * empties all three before a panel is deleted. Closing a panel emits willClose, which leads there;
 * Copy first asks whether that version of the capture may still be copied.
 */
#include "editing/PinnedScreenshotManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <exception>

#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"
#include "platform/ui/WindowPlacement.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"

namespace tavrine {

namespace {

// The toolbar's two symbols, drawn in a 16 x 16 box: two overlapping pages, and a cross.
QIcon toolbarIcon(bool copy, const QColor& colour, const QColor& background) {
    QIcon icon;
    // Drawn at two sizes so that the icon stays sharp on dense screens. The scaling lets one set
    // of coordinates serve both: at 32 the factor is 2, and the stroke from (4, 4) to (12, 12)
    // runs from (8, 8) to (24, 24).
    for (int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(side / 16.0, side / 16.0);
        p.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (copy) {
            p.drawRoundedRect(QRectF(1.5, 1.0, 8.5, 10.5), 1.8, 1.8);
            // The front page is filled with the button's colour to hide the part of the rear page
            // beneath it; without the fill both outlines would cross.
            p.setBrush(background);
            p.drawRoundedRect(QRectF(5.5, 4.5, 8.5, 10.5), 1.8, 1.8);
        } else {
            p.drawLine(QPointF(4, 4), QPointF(12, 12));
            p.drawLine(QPointF(12, 4), QPointF(4, 12));
        }
        // Painting has to end before the pixmap is handed to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QToolButton* makeToolbarButton(const QString& text, const QIcon& icon, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setIcon(icon);
    button->setIconSize(QSize(12, 12));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(false);
    // Together with the panel's own flags this keeps a click on the button from taking the
    // keyboard focus from the window the user works in.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAccessibleName(text);
    button->setToolTip(text);
    QFont font = button->font();
    // Slightly smaller than the inherited font: 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    button->setFont(font);
    return button;
}

}  // namespace

// ---- PinnedImageView ----

PinnedImageView::PinnedImageView(QImage image, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)) {
    setObjectName(QStringLiteral("pinnedImage"));
    setAccessibleName(QStringLiteral("Pinned screenshot"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Lets the view shrink almost to nothing, so the panel's minimum size is the limit that
    // counts.
    setMinimumSize(1, 1);
    // Fills the strips that remain beside or above the image when the window's proportions differ
    // from its own.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

// The largest rectangle with the image's proportions that fits the bounds, centred in them. A 400
// x 200 image in 300 x 300 becomes 300 x 150 and starts 75 down. When the space left over is odd,
// the extra pixel falls on the right or at the bottom. Empty input gives an empty rectangle, which
// paintEvent takes as nothing to draw.
QRect PinnedImageView::fittedRect(QSize imageSize, const QRect& bounds) {
    if (imageSize.isEmpty() || bounds.isEmpty()) return {};
    const QSize fitted = imageSize.scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRect(bounds.x() + (bounds.width() - fitted.width()) / 2,
                 bounds.y() + (bounds.height() - fitted.height()) / 2, fitted.width(),
                 fitted.height());
}

// Measured in logical pixels, as the widget's own rectangle is: 800 x 600 pixels at a device ratio
// of 2 count as 400 x 300.
QRect PinnedImageView::imageRect() const {
    return fittedRect(m_image.deviceIndependentSize().toSize(), rect());
}

void PinnedImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect target = imageRect();
    if (target.isEmpty()) return;
    // At its own size the image is drawn pixel for pixel; otherwise smoothly scaled.
    if (target.size() != m_image.size()) p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, m_image);
}

void PinnedImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The window manager moves the window when it can; otherwise the window follows the pointer.
    QWindow* handle = window()->windowHandle();
    // If the system takes over the move, m_dragging stays false and mouseMoveEvent leaves the
    // window alone; otherwise two movers would compete.
    if (handle && handle->startSystemMove()) return;
    m_dragging = true;
    // The distance from the frame's corner to the pointer, kept for the whole drag. With the
    // pointer at (500, 400) and the frame at (450, 380) it is (50, 20), so a pointer at (510, 400)
    // puts the window at (460, 380). The frame's corner is used because move() places the frame,
    // not the contents.
    m_dragOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void PinnedImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) return QWidget::mouseMoveEvent(event);
    window()->move(event->globalPosition().toPoint() - m_dragOffset);
}

void PinnedImageView::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

// ---- PinnedScreenshotView ----

PinnedScreenshotView::PinnedScreenshotView(QImage image, std::function<void()> onCopy,
                                           std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("pinnedScreenshotView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_toolbar = new QWidget(this);
    m_toolbar->setObjectName(QStringLiteral("pinnedToolbar"));
    m_toolbar->setAutoFillBackground(true);
    m_toolbar->setBackgroundRole(QPalette::Button);
    auto* row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    // Read once, while the view is built: the icons are finished pixmaps and do not follow a later
    // change of palette.
    const QColor text = palette().color(QPalette::ButtonText);
    const QColor button = palette().color(QPalette::Button);
    m_copy = makeToolbarButton(QStringLiteral("Copy"), toolbarIcon(true, text, button), m_toolbar);
    m_copy->setObjectName(QStringLiteral("pinnedCopy"));
    m_close =
        makeToolbarButton(QStringLiteral("Close"), toolbarIcon(false, text, button), m_toolbar);
    m_close->setObjectName(QStringLiteral("pinnedClose"));
    row->addWidget(m_copy);
    row->addStretch(1);
    row->addWidget(m_close);
    column->addWidget(m_toolbar);

    m_imageView = new PinnedImageView(std::move(image), this);
    // The stretch factor gives the image all the height the toolbar does not need when the window
    // grows.
    column->addWidget(m_imageView, 1);

    // The view knows nothing of clipboard or manager and only calls what it was given; an empty
    // callback makes the button do nothing.
    QObject::connect(m_copy, &QToolButton::clicked, this, [onCopy = std::move(onCopy)] {
        if (onCopy) onCopy();
    });
    QObject::connect(m_close, &QToolButton::clicked, this, [onClose = std::move(onClose)] {
        if (onClose) onClose();
    });
}

// ---- PinnedScreenshotPanel ----

PinnedScreenshotPanel::PinnedScreenshotPanel(OwnWindowRegistry* registry)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      m_registry(registry) {
    setObjectName(QStringLiteral("PinnedScreenshotPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing only hides the panel. The manager deletes it, after taking it out of its own
    // records; deletion by Qt would bypass that order.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing the last pin must not end the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setMinimumSize(minimumPanelSize);
    // A window opened over it (an editor, a review) would be hidden under it: it moves aside.
    placement::setStepsAside(this, true);
    // Registered for the panel's whole life, hidden or not, and taken out in the destructor, so a
    // registry that is given has to outlive the panel.
    if (m_registry) m_registry->registerWindow(this);
}

PinnedScreenshotPanel::~PinnedScreenshotPanel() {
    if (m_registry) m_registry->unregisterWindow(this);
}

// Meant to be called once per panel, since a widget takes only one layout. Adding the view to the
// layout makes it a child of the panel, which then deletes it.
void PinnedScreenshotPanel::setView(PinnedScreenshotView* view) {
    m_view = view;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view);
}

void PinnedScreenshotPanel::showEvent(QShowEvent* event) {
    // A window manager forgets the desktop of an unmapped window: every mapping sets it again.
    if (QWindow* window = windowHandle()) showOnAllDesktops(window);
    QWidget::showEvent(event);
}

// The signal goes out only once the close is accepted. Its receiver must not delete the panel on
// the spot, because Qt is still working with it when this function returns.
void PinnedScreenshotPanel::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) Q_EMIT willClose(this);
}

// ---- PinnedScreenshotManager ----

PinnedScreenshotManager::PinnedScreenshotManager(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

// Walks a copy of the list, as removePanel() takes entries out of the original. Each connection is
// cut before its panel is deleted, and the panels go at once because their callbacks point to this
// manager.
PinnedScreenshotManager::~PinnedScreenshotManager() {
    const QList<PinnedScreenshotPanel*> panels = m_pinnedWindows;
    for (PinnedScreenshotPanel* panel : panels) {
        removePanel(panel);
        delete panel;
    }
}

QString PinnedScreenshotManager::pinKey(const ProcessedScreenshot& screenshot) {
    // A saved screenshot is its file, and which image is in it: an edited image written over the
    // file is another pin. An unsaved one is its id, which no other screenshot ever has.
    if (const std::optional<QString> path = screenshot.filePath())
        return QUrl::fromLocalFile(*path).toString(QUrl::FullyEncoded) +
               QStringLiteral("#generation=") + QString::number(screenshot.generation());
    return screenshot.id().toString(QUuid::WithoutBraces);
}

// Shrinks the longer side to maximumSide and never enlarges. An image twice as wide as maximumSide
// gets the scale 0.5 on both sides.
QSize PinnedScreenshotManager::displaySize(QSize imageSize) {
    if (imageSize.isEmpty()) return {};
    const int longer = std::max(imageSize.width(), imageSize.height());
    if (longer <= maximumSide) return imageSize;
    const double scale = double(maximumSide) / longer;
    // Rounding could bring the short side of a very thin image to 0, which would count as empty
    // and never be shown; it is kept at 1 or more.
    return QSize(std::max(1, int(std::lround(imageSize.width() * scale))),
                 std::max(1, int(std::lround(imageSize.height() * scale))));
}

QString PinnedScreenshotManager::title(const QString& fileName) {
    return QStringLiteral("Pinned — ") +
           (fileName.isEmpty() ? QStringLiteral("Screenshot") : fileName);
}

void PinnedScreenshotManager::pin(const std::shared_ptr<ProcessedScreenshot>& screenshot) {
    assertMainThread("PinnedScreenshotManager::pin");
    if (!screenshot) return;
    const QString key = pinKey(*screenshot);
    // An unknown key yields null here. A panel found must also still be in the list before it is
    // raised.
    if (PinnedScreenshotPanel* existing = m_panelsByKey.value(key);
        existing && m_pinnedWindows.contains(existing)) {
        bringToFront(existing);
        return;
    }

    const QImage& source = screenshot->image();
    const QSize imageSize = source.deviceIndependentSize().toSize();
    const QSize shown = displaySize(imageSize);
    if (shown.isEmpty()) return;
    QImage displayImage = source;
    if (shown != imageSize) {
        // Scaled in device pixels, then given its ratio again: for 600 x 400 shown at a ratio of
        // 2, the image has 1200 x 800 pixels and still measures 600 x 400. The proportions can be
        // ignored because displaySize() has already kept them, up to rounding.
        displayImage = source.scaled(shown * source.devicePixelRatio(), Qt::IgnoreAspectRatio,
                                     Qt::SmoothTransformation);
        displayImage.setDevicePixelRatio(source.devicePixelRatio());
    }

    auto* panel = new PinnedScreenshotPanel(m_deps.ownWindows);
    panel->setWindowTitle(title(screenshot->fileName()));
    // The panel owns the view and the view owns the callbacks, so Close refers to the panel
    // through a guarded pointer that becomes null with it.
    QPointer<PinnedScreenshotPanel> weakPanel(panel);
    // Keeps the displayed image, the id and the generation, not the screenshot, so a pin does not
    // hold the whole capture in memory. What Copy gives is the image as shown, already reduced if
    // it was too large.
    auto onCopy = [this, displayImage, id = screenshot->id(),
                   generation = screenshot->generation()] {
        copyPinnedVersion(displayImage, id, generation);
    };
    auto onClose = [weakPanel] {
        if (weakPanel) weakPanel->close();
    };
    auto* view = new PinnedScreenshotView(displayImage, std::move(onCopy), std::move(onClose));
    panel->setView(view);
    // The image is shown at its display size below the toolbar; a narrow image still leaves the
    // toolbar its room.
    const QSize toolbar = view->toolbar()->sizeHint();
    // Before the minimum is applied, an image of 80 x 300 under a toolbar of 140 x 28 gives a
    // window of 140 x 328, with the image centred in the wider space.
    const QSize size(std::max(shown.width(), toolbar.width()), shown.height() + toolbar.height());
    panel->resize(size.expandedTo(PinnedScreenshotPanel::minimumPanelSize));

    // Without a screen the panel is not moved, and its place is left to the system. The move
    // relies on the size set just above, as it centres the panel by half its width and height.
    QScreen* screen = m_deps.mainScreen ? m_deps.mainScreen() : nullptr;
    if (screen) {
        const QRect area = screen->availableGeometry();
        panel->move(area.center() - QPoint(panel->width() / 2, panel->height() / 2));
    }

    // All records are in place before the panel is shown, so a close at any later moment finds it
    // in each of them.
    m_pinnedWindows.append(panel);
    m_panelsByKey.insert(key, panel);
    observeClose(panel);
    bringToFront(panel);
}

// Turns a failed clipboard write into a status message, so no exception leaves a button click. It
// does not ask about the version; copyPinnedVersion() has done so before.
void PinnedScreenshotManager::copyPinned(const QImage& image) {
    assertMainThread("PinnedScreenshotManager::copyPinned");
    try {
        m_deps.copyImage(image);
    } catch (...) {
        const QString description =
            CaptureExecutionService::localizedDescription(std::current_exception());
        m_deps.appState.setStatusMessage(userFacingMessage(ErrorInfo{{}, 0, description}));
        return;
    }
    m_deps.appState.setStatusMessage(QStringLiteral("Copied pinned screenshot"));
}

// The question is put at each click and not when the capture is pinned, because a redaction can be
// saved while the pin is on screen.
void PinnedScreenshotManager::copyPinnedVersion(const QImage& image, const QUuid& id,
                                                quint64 generation) {
    if (!m_deps.acceptsPixelsOf(id, generation)) {
        m_deps.appState.setStatusMessage(QString::fromUtf8(SupersededImageError().what()));
        return;
    }
    copyPinned(image);
}

void PinnedScreenshotManager::observeClose(PinnedScreenshotPanel* panel) {
    // The connection is kept by panel so that removePanel() can cut it, also when the manager
    // itself deletes the panel.
    m_observers.insert(panel, QObject::connect(panel, &PinnedScreenshotPanel::willClose, panel,
                                               [this](PinnedScreenshotPanel* closing) {
                                                   removePanel(closing);
                                                   // Deleted later, not now: this runs inside the
                                                   // panel's own closeEvent.
                                                   closing->deleteLater();
                                               }));
}

// Forgets the panel but does not delete it; both callers do that afterwards. For a panel that is
// not recorded it does nothing.
void PinnedScreenshotManager::removePanel(PinnedScreenshotPanel* panel) {
    m_pinnedWindows.removeAll(panel);
    // The map is searched by value because the panel does not know its key. erase() returns the
    // next entry, so the loop must not advance after it.
    for (auto it = m_panelsByKey.begin(); it != m_panelsByKey.end();) {
        if (it.value() == panel)
            it = m_panelsByKey.erase(it);
        else
            ++it;
    }
    if (auto it = m_observers.find(panel); it != m_observers.end()) {
        QObject::disconnect(it.value());
        m_observers.erase(it);
    }
}

// Serves new panels and repeated pins alike: only the minimised state is cleared, and show()
// changes nothing on a panel already visible.
void PinnedScreenshotManager::bringToFront(PinnedScreenshotPanel* panel) {
    // Shown and raised without activating the application or taking the focus.
    if (panel->isMinimized()) panel->setWindowState(panel->windowState() & ~Qt::WindowMinimized);
    panel->show();
    panel->raise();
}

}  // namespace tavrine
