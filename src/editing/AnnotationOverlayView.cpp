/*
 * Builds the annotation editor: a toolbar above a canvas that shows the screenshot fitted and
 * records left-button drags as marks. Canvas and toolbar work on one shared AnnotationEditorState;
 * the canvas writes drags into it and reports a commit through onCommitted, while tool, colour,
 * undo and redo actions change it from the toolbar. refreshControls() then derives icons and
 * enabled states from that state. Saving renders the committed marks into an image, hands it to
 * onSave and locks drawing, undo, redo and further saves until the callback reaches finishSave().
 */
#include "editing/AnnotationOverlayView.h"

#include <QColorDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

namespace tavrine {

namespace {

// Room around a mark's spanned rectangle that its stroke and arrow head may cover.
constexpr double kMarkMargin = kArrowHeadLegLength + kAnnotationLineWidth + 2;

// Normalizing handles drags that went up or left, and the margin of 20 gives flat marks an area. A
// drag from (10, 50) to (60, 50) spans no height, yet yields a 90 x 40 rectangle at (-10, 30) that
// intersection tests can hit.
QRectF markBounds(const Annotation& a) {
    return QRectF(a.startPoint, a.endPoint)
        .normalized()
        .adjusted(-kMarkMargin, -kMarkMargin, kMarkMargin, kMarkMargin);
}

// Draws one of the toolbar's symbols into a 16 x 16 box scaled to `box`.
void paintToolbarSymbol(QPainter& p, const QString& symbol, const QRectF& box,
                        const QColor& colour) {
    // The branches below move, rotate or mirror the painter, so its state is put back at the end.
    // A symbol name without a branch paints nothing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / 16.0, box.height() / 16.0);
    // The width is in symbol units and scales with the box: 1.6 becomes 2 points in a box of 20.
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (symbol == QLatin1String("arrow.up.right")) {
        p.drawLine(QPointF(3.5, 12.5), QPointF(12.5, 3.5));
        p.drawPolyline(QPolygonF({QPointF(5.5, 3.5), QPointF(12.5, 3.5), QPointF(12.5, 10.5)}));
    } else if (symbol == QLatin1String("rectangle")) {
        p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 1.5, 1.5);
    } else if (symbol == QLatin1String("highlighter")) {
        QColor stripe = colour;
        stripe.setAlphaF(0.45f);
        // Painted before the painter is turned, so the stripe stays level beneath the slanted pen.
        p.fillRect(QRectF(1, 13.2, 9, 2), stripe);
        p.translate(9.5, 7);
        p.rotate(40);
        p.drawRoundedRect(QRectF(-2.6, -7.5, 5.2, 9), 1.2, 1.2);
        p.drawPolygon(QPolygonF(
            {QPointF(-2.6, 1.5), QPointF(2.6, 1.5), QPointF(1.1, 4.8), QPointF(-1.1, 4.8)}));
    } else if (symbol == QLatin1String("arrow.uturn.backward") ||
               symbol == QLatin1String("arrow.uturn.forward")) {
        if (symbol == QLatin1String("arrow.uturn.forward")) {
            // Mirrors the picture within the 16-unit box, x becoming 16 - x, so the arrow tip
            // drawn at 3 lands at 13 and one path serves both directions.
            p.translate(16, 0);
            p.scale(-1, 1);
        }
        QPainterPath turn;
        turn.moveTo(12.5, 13.5);
        turn.lineTo(12.5, 8.5);
        turn.cubicTo(12.5, 5.5, 10.5, 4.5, 8.5, 4.5);
        turn.lineTo(3, 4.5);
        p.drawPath(turn);
        p.drawPolyline(QPolygonF({QPointF(6.2, 1.3), QPointF(3, 4.5), QPointF(6.2, 7.7)}));
    }
    p.restore();
}

// The symbol in `colour`; with `disabledColour`, the icon of the disabled button is drawn in it
// rather than left to the style, whose greying keeps a dark symbol close to its enabled look.
QIcon symbolIcon(const QString& symbol, const QColor& colour, int side,
                 const std::optional<QColor>& disabledColour = std::nullopt) {
    QIcon icon;
    // Pixmaps for normal and double density let sharp icons show on either kind of screen: a side
    // of 24 gives 24 and 48 pixels.
    for (const double ratio : {1.0, 2.0}) {
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            if (mode == QIcon::Disabled && !disabledColour) continue;
            QPixmap pixmap(QSize(side, side) * ratio);
            // Must precede the painting: coordinates then count in points, and the same box fits
            // both pixel sizes.
            pixmap.setDevicePixelRatio(ratio);
            // A new pixmap has undefined contents, so it is cleared before anything is drawn.
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            paintToolbarSymbol(painter, symbol, QRectF(2, 2, side - 4, side - 4),
                               mode == QIcon::Disabled ? *disabledColour : colour);
            // The painter has to let go of the pixmap before the icon takes it.
            painter.end();
            icon.addPixmap(pixmap, mode);
        }
    }
    return icon;
}

// The colour control's face: a rounded swatch, over a checkerboard so that opacity shows.
QIcon swatchIcon(const QColor& colour, const QColor& outline) {
    QIcon icon;
    for (const double ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(20, 20) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(1.5, 1.5, 17, 17), 4, 4);
        painter.setClipPath(shape);
        // Four cells of 4.25 make 17, the side of the swatch.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                painter.fillRect(QRectF(1.5 + x * 4.25, 1.5 + y * 4.25, 4.25, 4.25),
                                 (x + y) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
        painter.fillRect(QRectF(0, 0, 20, 20), colour);
        // With the clip still on, the outer half of the outline would be cut away.
        painter.setClipping(false);
        painter.setPen(QPen(outline, 1));
        painter.drawPath(shape);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Mixes 55 percent text colour with 45 percent button colour, so unselected symbols look subdued
// in light and dark palettes alike. Black on white gives a grey of 0.45.
QColor secondaryColour(const QPalette& palette) {
    const QColor text = palette.color(QPalette::ButtonText);
    const QColor back = palette.color(QPalette::Button);
    return QColor::fromRgbF(text.redF() * 0.55f + back.redF() * 0.45f,
                            text.greenF() * 0.55f + back.greenF() * 0.45f,
                            text.blueF() * 0.55f + back.blueF() * 0.45f);
}

// Plain text on as many lines as the row's height holds (two at most), the last one shortened
// with an ellipsis when the words do not fit; the whole text stays its text and its tooltip.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Replaces the label's own painting: the text is broken into lines here and drawn as one block
    // with the label's alignment. Nothing is written back, so text() still returns the full
    // message.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        const QFontMetrics metrics = fontMetrics();
        // A height of 32 with a line spacing of 15 gives two lines; a height of 10 divides to 0
        // and is raised to one. The inner maximum prevents a division by zero.
        const int lines = std::clamp(area.height() / std::max(1, metrics.lineSpacing()), 1, 2);
        const QString whole = text();
        QStringList shown;
        QTextLayout layout(whole, font());
        layout.beginLayout();
        for (int i = 0; i < lines; ++i) {
            QTextLine line = layout.createLine();
            // Text that ran out earlier ends the loop, so a short message takes a single line.
            if (!line.isValid()) break;
            line.setLineWidth(area.width());
            const bool last = i == lines - 1;
            // The last permitted line receives all the remaining text, not just what the layout
            // put on it; otherwise the words beyond it would vanish without an ellipsis.
            const QString rest = whole.mid(line.textStart()).trimmed();
            shown << (last ? metrics.elidedText(rest, Qt::ElideRight, area.width())
                           : whole.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        painter.drawText(area, int(alignment()), shown.join(QLatin1Char('\n')));
    }
};

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame draws its line in the foreground colour, so this role is what tints the
    // divider.
    line->setForegroundRole(QPalette::Mid);
    line->setFixedSize(1, 20);
    return line;
}

QToolButton* symbolButton(const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    // The button shows just a symbol, so its name has to reach assistive tools and the tooltip
    // separately.
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setIconSize(QSize(24, 24));
    button->setFixedSize(32, 32);
    // Reachable with the Tab key, while a mouse click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

AnnotationCanvas::AnnotationCanvas(const QImage& image, AnnotationEditorState& state,
                                   QWidget* parent)
    : QWidget(parent), m_image(image), m_state(state) {
    setObjectName(QStringLiteral("annotationCanvas"));
    setAccessibleName(QStringLiteral("Annotation canvas"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::CrossCursor);
    // Marks and the scaled screenshot cover what they paint; the rest is the window's colour.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Uses the widget's present size; resizeEvent() stores the same size in the state, so the painted
// screenshot and the mark coordinates agree.
QRectF AnnotationCanvas::fittedRect() const {
    return AnnotationCoordTransform{m_image.deviceIndependentSize(), QSizeF(size())}.fittedRect();
}

const QImage& AnnotationCanvas::scaledScreenshot(const QRect& target) {
    // Keeps one scaled copy and rebuilds it when the needed pixel size changes, which spares
    // repaints during a drag the costly smooth scaling. A target 300 points wide at ratio 1.5
    // needs 450 pixels. The returned reference is to that copy, which a later call may replace.
    const double ratio = devicePixelRatioF();
    const QSize pixels(qMax(1, qRound(target.width() * ratio)),
                       qMax(1, qRound(target.height() * ratio)));
    if (m_scaled.size() != pixels) {
        m_scaled =
            m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(m_image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGB32);
    }
    // Set on every call, since a different ratio can lead to the same pixel size. It makes the
    // copy cover the target's size in points.
    m_scaled.setDevicePixelRatio(ratio);
    return m_scaled;
}

// Paints from back to front: the screenshot, the committed marks from oldest to newest, then the
// mark being dragged.
void AnnotationCanvas::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRectF fitted = fittedRect();
    if (!m_image.isNull() && fitted.width() >= 1 && fitted.height() >= 1) {
        const QRect target = fitted.toRect();
        if (m_caches) {
            painter.drawImage(target.topLeft(), scaledScreenshot(target));
        } else {
            // Here the full image is scaled during the draw, and without this hint it would look
            // jagged.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(target), m_image);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        }
    }
    const QRectF dirty = event->rect();
    // Marks whose bounds miss the area to repaint are skipped, so markBounds() must never be
    // smaller than what a mark really covers.
    for (const Annotation& a : m_state.annotations())
        if (markBounds(a).intersects(dirty)) drawAnnotation(painter, a);
    if (const auto& current = m_state.currentAnnotation()) drawAnnotation(painter, *current);
}

void AnnotationCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Moves the marks along with the screenshot's new position. The first resize just records the
    // size, as the state has no usable earlier one.
    m_state.resizeCanvas(QSizeF(size()), m_image.deviceIndependentSize());
}

void AnnotationCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A press only notes the position; no mark exists until the pointer has moved far enough, so a
    // plain click leaves nothing behind.
    m_pressed = true;
    m_dragging = false;
    m_pressedAt = event->position();
}

void AnnotationCanvas::mouseMoveEvent(QMouseEvent* event) {
    // The press grabbed the pointer: moves until the release belong to this drag.
    if (!m_pressed) return;
    const QPointF at = event->position();
    // A drag begins once the pointer has moved at least one point from where it went down.
    if (!m_dragging && std::hypot(at.x() - m_pressedAt.x(), at.y() - m_pressedAt.y()) < 1.0) return;
    m_dragging = true;
    // A copy, taken before the state changes the mark in place, so that the area it covered until
    // now can be repainted too.
    const std::optional<Annotation> before = m_state.currentAnnotation();
    // The mark starts where the button went down, not where the threshold was crossed.
    m_state.dragChanged(m_pressedAt, at);
    updateAround(before);
}

void AnnotationCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) return;
    m_pressed = false;
    // Both flags are cleared before the commit, so the canvas is already idle when onCommitted
    // runs.
    const bool dragged = m_dragging;
    m_dragging = false;
    if (dragged && m_state.dragEnded()) {
        update();
        if (onCommitted) onCommitted();
    }
}

void AnnotationCanvas::updateAround(const std::optional<Annotation>& before) {
    QRectF region =
        m_state.currentAnnotation() ? markBounds(*m_state.currentAnnotation()) : QRectF();
    // The old bounds matter when a mark shrinks: an arrow pulled back from (100, 100) to (60, 60)
    // would otherwise leave its former head on screen.
    if (before) region |= markBounds(*before);
    // Rounds outwards, so partly covered pixels at the edges are repainted as well.
    update(region.toAlignedRect());
}

// -------------------------------------------------------------------------------------------------

AnnotationOverlayView::AnnotationOverlayView(QImage image, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)) {
    setObjectName(QStringLiteral("annotationOverlayView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The toolbar comes first because the shortcuts below connect to buttons it creates.
    layout->addWidget(makeToolbar());
    m_canvas = new AnnotationCanvas(m_image, m_state, this);
    // The first committed mark makes undo available, and a commit also empties the redo stack.
    m_canvas->onCommitted = [this] { refreshControls(); };
    layout->addWidget(m_canvas, 1);

    // Ctrl+Z and Ctrl+Shift+Z press the buttons, so they follow the buttons' disabled states.
    auto* undoKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), this);
    connect(undoKey, &QShortcut::activated, m_undoButton, &QAbstractButton::click);
    auto* redoKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), this);
    connect(redoKey, &QShortcut::activated, m_redoButton, &QAbstractButton::click);
    // Has to follow the creation of both toolbar and canvas, as it touches widgets of each.
    refreshControls();
}

QWidget* AnnotationOverlayView::makeToolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("annotationToolbar"));
    bar->setFixedHeight(kToolbarHeight);
    bar->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(12);

    for (AnnotationTool tool : kAllAnnotationTools) {
        QToolButton* button = symbolButton(annotationToolRawValue(tool), bar);
        button->setObjectName(QStringLiteral("annotationTool") + annotationToolRawValue(tool));
        button->setCheckable(true);
        // Exclusive among the tool buttons of this bar; the colour, undo and redo buttons are not
        // checkable and stay out of it.
        button->setAutoExclusive(true);
        connect(button, &QToolButton::clicked, this, [this, tool] { selectTool(tool); });
        m_toolButtons[tool] = button;
        row->addWidget(button);
    }
    row->addWidget(divider(bar));

    m_colorButton = symbolButton(QStringLiteral("Color"), bar);
    m_colorButton->setObjectName(QStringLiteral("annotationColor"));
    m_colorButton->setIconSize(QSize(20, 20));
    m_colorButton->setFixedSize(30, 32);
    m_colorButton->setAutoRaise(true);
    connect(m_colorButton, &QToolButton::clicked, this, &AnnotationOverlayView::openColorDialog);
    row->addWidget(m_colorButton);
    row->addWidget(divider(bar));

    m_undoButton = symbolButton(QStringLiteral("Undo"), bar);
    m_undoButton->setObjectName(QStringLiteral("annotationUndo"));
    m_undoButton->setToolTip(QStringLiteral("Undo (Ctrl+Z)"));
    connect(m_undoButton, &QToolButton::clicked, this, &AnnotationOverlayView::undo);
    row->addWidget(m_undoButton);
    m_redoButton = symbolButton(QStringLiteral("Redo"), bar);
    m_redoButton->setObjectName(QStringLiteral("annotationRedo"));
    m_redoButton->setToolTip(QStringLiteral("Redo (Ctrl+Shift+Z)"));
    connect(m_redoButton, &QToolButton::clicked, this, &AnnotationOverlayView::redo);
    row->addWidget(m_redoButton);

    row->addStretch(1);
    // Why the last save did not go through; the editor keeps its marks.
    m_message = new ElidedLabel(bar);
    m_message->setObjectName(QStringLiteral("annotationSaveMessage"));
    m_message->setTextFormat(Qt::PlainText);
    // The width of the text is ignored, so a long message is shortened instead of widening the
    // window.
    m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_message->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_message->hide();
    // The large factor gives a visible message nearly all the spare width. While it is hidden, the
    // stretch before it takes that width and keeps Cancel and Save at the right.
    row->addWidget(m_message, 100);

    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), bar);
    m_cancelButton->setObjectName(QStringLiteral("annotationCancel"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        // Tested at the click, so the handler may be assigned after construction or left empty.
        if (onCancel) onCancel();
    });
    row->addWidget(m_cancelButton);
    m_saveButton = new QPushButton(QStringLiteral("Save"), bar);
    m_saveButton->setObjectName(QStringLiteral("annotationSave"));
    // The prominent button: the accent colour behind its title.
    QPalette prominent = m_saveButton->palette();
    prominent.setColor(QPalette::Button, prominent.color(QPalette::Highlight));
    prominent.setColor(QPalette::ButtonText, prominent.color(QPalette::HighlightedText));
    m_saveButton->setPalette(prominent);
    connect(m_saveButton, &QPushButton::clicked, this, &AnnotationOverlayView::saveAnnotatedImage);
    row->addWidget(m_saveButton);
    return bar;
}

QAbstractButton* AnnotationOverlayView::toolButton(AnnotationTool tool) const {
    // Throws for a tool without a button; makeToolbar() adds one for each entry of
    // kAllAnnotationTools.
    return m_toolButtons.at(tool);
}
QColorDialog* AnnotationOverlayView::colorDialog() const {
    return m_colorDialog.data();
}
QAbstractButton* AnnotationOverlayView::colorButton() const {
    return m_colorButton;
}
QAbstractButton* AnnotationOverlayView::undoButton() const {
    return m_undoButton;
}
QAbstractButton* AnnotationOverlayView::redoButton() const {
    return m_redoButton;
}
QAbstractButton* AnnotationOverlayView::cancelButton() const {
    return m_cancelButton;
}
QAbstractButton* AnnotationOverlayView::saveButton() const {
    return m_saveButton;
}

// Affects the next mark; one already being dragged keeps the tool it started with.
void AnnotationOverlayView::selectTool(AnnotationTool tool) {
    m_state.selectedTool = tool;
    refreshControls();
}

void AnnotationOverlayView::setSelectedColor(const QColor& color) {
    // An invalid colour leaves the previous choice in place.
    if (!color.isValid()) return;
    m_state.selectedColor = color;
    refreshControls();
}

void AnnotationOverlayView::openColorDialog() {
    // One dialog at a time: another request brings the open one to the front.
    if (m_colorDialog) {
        m_colorDialog->raise();
        m_colorDialog->activateWindow();
        return;
    }
    auto* dialog = new QColorDialog(m_state.selectedColor, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QColorDialog::ShowAlphaChannel);
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    dialog->setWindowTitle(QStringLiteral("Color"));
    // Emitted when the user accepts a colour, so browsing in the dialog or cancelling it leaves
    // the selection alone.
    connect(dialog, &QColorDialog::colorSelected, this, &AnnotationOverlayView::setSelectedColor);
    m_colorDialog = dialog;
    // Window-modal over the editor, without a nested event loop.
    dialog->open();
}

void AnnotationOverlayView::undo() {
    // The disabled button already stops clicks and the shortcut during a save; this also covers
    // direct calls.
    if (m_saving) return;
    if (m_state.undo()) m_canvas->update();
    refreshControls();
}

void AnnotationOverlayView::redo() {
    if (m_saving) return;
    if (m_state.redo()) m_canvas->update();
    refreshControls();
}

QImage AnnotationOverlayView::flattenedImage() const {
    return renderAnnotations(m_image, m_state.annotations(), m_state.canvasSize);
}

// Counts a mark still being dragged, in step with imageWithEveryMark(), whereas flattenedImage()
// leaves such a mark out.
bool AnnotationOverlayView::holdsMarks() const {
    return !m_state.annotations().isEmpty() || m_state.currentAnnotation().has_value();
}

QImage AnnotationOverlayView::imageWithEveryMark() const {
    // Works on its own list, so the unfinished mark is drawn without being committed.
    QList<Annotation> marks = m_state.annotations();
    if (const auto& current = m_state.currentAnnotation()) marks.append(*current);
    return renderAnnotations(m_image, marks, m_state.canvasSize);
}

void AnnotationOverlayView::saveAnnotatedImage() {
    if (m_saving || !onSave) return;
    const QImage flattened = flattenedImage();
    // Set before onSave is called, because the callback may run at once; setting it afterwards
    // would undo what finishSave() did and leave the editor locked.
    m_saving = true;
    m_message->clear();
    m_message->hide();
    refreshControls();
    // The save may finish after the editor is gone, in which case the callback does nothing.
    QPointer<AnnotationOverlayView> self(this);
    onSave(flattened, [self](bool saved, const QString& message) {
        if (self) self->finishSave(saved, message);
    });
}

void AnnotationOverlayView::finishSave(bool saved, const QString& message) {
    m_saving = false;
    // A failure without a message just unlocks the editor. The marks are untouched either way, so
    // the user can go on or try again.
    if (!saved && !message.isEmpty()) {
        m_message->setText(message);
        m_message->setToolTip(message);
        m_message->show();
    }
    refreshControls();
}

// Call after any change to the tool, the colour, the marks or the saving flag, as nothing here
// updates by itself. Colours are read from the palette on each call.
void AnnotationOverlayView::refreshControls() {
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = secondaryColour(palette());
    for (const auto& [tool, button] : m_toolButtons) {
        const bool selected = tool == m_state.selectedTool;
        // Setting the check mark from code does not emit clicked(), so this cannot lead back into
        // selectTool().
        button->setChecked(selected);
        button->setIcon(symbolIcon(annotationToolSymbol(tool), selected ? accent : secondary, 24));
    }
    m_colorButton->setIcon(swatchIcon(m_state.selectedColor, secondary));
    const QColor text = palette().color(QPalette::ButtonText);
    // Disabled, the arrows fade well back, so that nothing to undo or redo shows at a glance.
    QColor faint = text;
    faint.setAlphaF(0.25f);
    m_undoButton->setIcon(symbolIcon(QStringLiteral("arrow.uturn.backward"), text, 24, faint));
    m_redoButton->setIcon(symbolIcon(QStringLiteral("arrow.uturn.forward"), text, 24, faint));
    m_undoButton->setEnabled(!m_saving && m_state.canUndo());
    m_redoButton->setEnabled(!m_saving && m_state.canRedo());
    m_saveButton->setEnabled(!m_saving);
    // No new marks while a save runs: they would not be in the saved image.
    m_canvas->setEnabled(!m_saving);
}

}  // namespace tavrine
