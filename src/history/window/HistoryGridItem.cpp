/*
 * Shows one history record as a cell with a thumbnail, a title that can be edited in place, a
 * summary, a time and tags. The state is the record, the selection and two flags for title editing
 * and tag adding; methods change it and then call refresh(), which brings the child widgets in
 * line and rebuilds the tag row. Renames and tag changes go to AppState by record id and are not
 * written into the cell's own copy, which setItem() replaces. Clicks, arrow steps and menu
 * requests leave as signals. Thumbnails arrive later, from a cancellable coroutine that ends in
 * setThumbnail().
 */
#include "history/window/HistoryGridItem.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "history/window/AutoTagChip.h"
#include "history/window/FlowLayout.h"
#include "history/window/HistoryThumbnailStore.h"
#include "history/window/TagChip.h"
#include "model/AppState.h"

namespace tavrine {

namespace {

QColor withAlpha(QColor color, float alpha) {
    color.setAlphaF(alpha);
    return color;
}

// A small picture frame with a mountain and a sun: the placeholder of a missing thumbnail.
void paintPhotoSymbol(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setPen(QPen(color, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, 2, 2);
    QPainterPath mountain;
    mountain.moveTo(box.left() + 2, box.bottom() - 2);
    mountain.lineTo(box.left() + box.width() * 0.4, box.top() + box.height() * 0.45);
    mountain.lineTo(box.left() + box.width() * 0.62, box.top() + box.height() * 0.7);
    mountain.lineTo(box.left() + box.width() * 0.75, box.top() + box.height() * 0.55);
    mountain.lineTo(box.right() - 2, box.bottom() - 2);
    painter.drawPath(mountain);
    painter.drawEllipse(QPointF(box.left() + box.width() * 0.75, box.top() + box.height() * 0.3),
                        box.width() * 0.07, box.width() * 0.07);
    painter.restore();
}

// Plain text on at most maxLines lines, wrapped at word boundaries; what does not fit ends in an
// ellipsis. text() keeps the whole text, which the tooltip shows.
class ElidingLabel final : public QLabel {
public:
    // The ignored horizontal policy lets a layout make the label narrower than its text, so a long
    // title cannot widen the cell. With a single line the height does not depend on the width, so
    // height-for-width is declared just for more lines.
    ElidingLabel(int maxLines, QWidget* parent) : QLabel(parent), m_maxLines(maxLines) {
        setTextFormat(Qt::PlainText);
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(maxLines > 1);
        setSizePolicy(policy);
    }

    void setFullText(const QString& text) {
        setText(text);
        setToolTip(text);
        updateGeometry();
    }

    QSize sizeHint() const override { return {0, heightForWidth(width())}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }
    bool hasHeightForWidth() const override { return m_maxLines > 1; }
    int heightForWidth(int width) const override {
        const int lines = static_cast<int>(wrap(width).size());
        // An empty text wraps to no lines but still takes the height of one.
        return fontMetrics().lineSpacing() * std::max(1, lines);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        const QFontMetrics metrics = fontMetrics();
        // drawText() places the baseline, so the first line starts one ascent below the top.
        int y = contentsRect().top() + metrics.ascent();
        for (const QString& line : wrap(contentsRect().width())) {
            painter.drawText(contentsRect().left(), y, line);
            y += metrics.lineSpacing();
        }
    }

private:
    // Lays the text out one line at a time, up to m_maxLines. Line breaks in the text become
    // spaces first, so wrapping alone decides where lines end. An empty text or a width of zero or
    // less gives no lines.
    QStringList wrap(int width) const {
        QString flat = text();
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        if (flat.isEmpty() || width <= 0) return {};
        const QFontMetrics metrics = fontMetrics();
        QStringList lines;
        QTextLayout layout(flat, font());
        layout.beginLayout();
        while (static_cast<int>(lines.size()) < m_maxLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The line has no text range to ask for until it has been given a width.
            line.setLineWidth(width);
            // The last permitted line takes all the remaining text instead of its own share, so
            // that elidedText() has an excess to cut. When two lines are allowed and the text
            // needs three, the second holds everything after the first, cut to the width with an
            // ellipsis.
            const bool last = static_cast<int>(lines.size()) == m_maxLines - 1;
            const QString part =
                last ? flat.mid(line.textStart()) : flat.mid(line.textStart(), line.textLength());
            lines << metrics.elidedText(part.trimmed(), Qt::ElideRight, width);
        }
        layout.endLayout();
        return lines;
    }

    const int m_maxLines;
};

// The cell as assistive tools see it: a selectable list item named after its record, whose
// actions do what Return, the menu key and Delete do.
class HistoryCellAccessible final : public QAccessibleWidget {
public:
    explicit HistoryCellAccessible(HistoryGridItem* cell)
        : QAccessibleWidget(cell, QAccessible::ListItem) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return cell()->accessibleText();
        if (t == QAccessible::Description) return cell()->item().summary.value_or(QString());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = cell()->isSelected();
        return s;
    }
    // Assistive tools hand one of these names back to doAction(), so the two lists must stay in
    // step; a name that matches none of them does nothing there.
    QStringList actionNames() const override {
        return {pressAction(), showMenuAction(), HistoryGridItem::deleteActionName};
    }
    void doAction(const QString& name) override {
        if (name == pressAction())
            cell()->requestOpen();
        else if (name == showMenuAction())
            cell()->requestMenu();
        else if (name == HistoryGridItem::deleteActionName)
            cell()->requestDelete();
    }

private:
    HistoryGridItem* cell() const { return static_cast<HistoryGridItem*>(widget()); }
};

// Qt offers objects of many kinds to an installed factory; null for anything but a cell leaves the
// choice to the other factories.
QAccessibleInterface* makeCellInterface(const QString&, QObject* object) {
    if (auto* cell = qobject_cast<HistoryGridItem*>(object)) return new HistoryCellAccessible(cell);
    return nullptr;
}

void describeCellsToAssistiveTools() {
    // The initialiser of a static local runs once, so the factory is installed a single time
    // however many cells are built.
    static const bool installed = [] {
        QAccessible::installFactory(&makeCellInterface);
        return true;
    }();
    (void)installed;
}

}  // namespace

// Paints the cell's picture or its placeholder. It keeps no image of its own and asks the cell at
// each paint, so a change of thumbnail or selection needs nothing more than update().
class HistoryGridItem::ThumbnailArea : public QWidget {
public:
    explicit ThumbnailArea(HistoryGridItem* cell) : QWidget(cell), m_cell(cell) {
        setFixedHeight(thumbnailHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Presses on the picture go to the cell beneath, whose handlers emit the click signals.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF area = QRectF(rect());
        QRectF shape = area;
        const auto& image = m_cell->thumbnail();
        if (image && !image->isNull()) {
            // Scales to fit without distortion, then centres: in an area of 160 by 120, an image
            // of 1600 by 800 becomes 160 by 80 and starts 20 below the top. The selection outline
            // follows this fitted shape, not the whole area.
            const QSizeF fitted = QSizeF(image->size()).scaled(area.size(), Qt::KeepAspectRatio);
            shape =
                QRectF(area.center().x() - fitted.width() / 2,
                       area.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
            QPainterPath clip;
            clip.addRoundedRect(shape, 6, 6);
            painter.setClipPath(clip);
            painter.drawImage(shape, *image);
            painter.setClipping(false);
        } else {
            QPainterPath clip;
            clip.addRoundedRect(area, 6, 6);
            painter.fillPath(clip, withAlpha(QColor(Qt::gray), 0.2f));
            const QColor secondary = palette().color(QPalette::PlaceholderText);
            // The offset is half of the 24 by 18 box, which centres the symbol.
            paintPhotoSymbol(painter, QRectF(area.center() - QPointF(12, 9), QSizeF(24, 18)),
                             secondary);
        }
        if (m_cell->isSelected()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            // A pen 2 wide reaches 1 to either side of its path, so moving the path in by 1 keeps
            // the outline within the shape.
            painter.drawRoundedRect(shape.adjusted(1, 1, -1, -1), 6, 6);
        }
    }

private:
    HistoryGridItem* m_cell;
};

// Makes the widgets that stay for the cell's whole life; the tag chips and the add button come
// from buildTags(). The closing refresh() touches nearly all of these widgets and decides which
// are visible, so it has to follow their creation.
HistoryGridItem::HistoryGridItem(const ScreenshotItem& item, bool isSelected, AppState& appState,
                                 HistoryThumbnailStore& thumbnails, QWidget* parent)
    : QWidget(parent),
      m_item(item),
      m_isSelected(isSelected),
      m_appState(appState),
      m_thumbnails(thumbnails) {
    setObjectName(QStringLiteral("HistoryGridItem"));
    describeCellsToAssistiveTools();
    // Accepts focus by Tab and by click; keyPressEvent() gets no keys without it.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(4);
    m_thumbnailArea = new ThumbnailArea(this);
    column->addWidget(m_thumbnailArea);

    auto* details = new QVBoxLayout;
    details->setSpacing(2);
    details->setContentsMargins(0, 0, 0, 0);
    column->addLayout(details);

    m_titleField = new QLineEdit(this);
    m_titleField->setPlaceholderText(tr("Title"));
    QFont caption = font();
    caption.setPixelSize(11);
    m_titleField->setFont(caption);
    // Return reaches commitTitleEdit() through a signal, while Escape has to be caught in
    // eventFilter().
    m_titleField->installEventFilter(this);
    connect(m_titleField, &QLineEdit::returnPressed, this, &HistoryGridItem::commitTitleEdit);
    details->addWidget(m_titleField);

    m_titleRow = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(m_titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(2);
    // refresh() casts this label and m_summaryLabel back to ElidingLabel without a check, so both
    // must stay of that type.
    m_titleLabel = new ElidingLabel(1, m_titleRow);
    QFont titleFont = caption;
    titleFont.setWeight(QFont::Medium);
    m_titleLabel->setFont(titleFont);
    titleLayout->addWidget(m_titleLabel, 1);
    m_pencilButton = new QToolButton(m_titleRow);
    m_pencilButton->setAutoRaise(true);
    m_pencilButton->setText(QString(QChar(0x270E)));  // pencil
    m_pencilButton->setToolTip(tr("Rename"));
    m_pencilButton->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; padding: 0px; color: palette(placeholder-text); }"));
    QFont small = font();
    small.setPixelSize(10);
    m_pencilButton->setFont(small);
    connect(m_pencilButton, &QToolButton::clicked, this, &HistoryGridItem::beginTitleEdit);
    titleLayout->addWidget(m_pencilButton);
    details->addWidget(m_titleRow);

    QFont caption2 = font();
    caption2.setPixelSize(10);
    m_summaryLabel = new ElidingLabel(2, this);
    m_summaryLabel->setFont(caption2);
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    m_summaryLabel->setPalette(secondary);
    details->addWidget(m_summaryLabel);

    m_timeLabel = new QLabel(this);
    m_timeLabel->setTextFormat(Qt::PlainText);
    m_timeLabel->setFont(caption2);
    QPalette tertiary = palette();
    tertiary.setColor(QPalette::WindowText,
                      withAlpha(palette().color(QPalette::PlaceholderText), 0.7f));
    m_timeLabel->setPalette(tertiary);
    details->addWidget(m_timeLabel);

    m_tagsRow = new QWidget(this);
    m_flow = new FlowLayout(3, m_tagsRow);
    details->addWidget(m_tagsRow);
    details->addStretch(1);

    // A Qt::Popup window can close itself without a call from this class. The event filter
    // installed on it below notices that and brings m_isAddingTag back in line.
    m_popover = new QFrame(this, Qt::Popup);
    m_popover->setFrameShape(QFrame::StyledPanel);
    auto* popoverLayout = new QHBoxLayout(m_popover);
    popoverLayout->setContentsMargins(8, 8, 8, 8);
    popoverLayout->setSpacing(4);
    m_tagField = new QLineEdit(m_popover);
    m_tagField->setPlaceholderText(tr("Tag name"));
    m_tagField->setFixedWidth(120);
    popoverLayout->addWidget(m_tagField);
    m_addButton = new QPushButton(tr("Add"), m_popover);
    m_addButton->setEnabled(false);
    popoverLayout->addWidget(m_addButton);
    // Uses the same trimming as commitNewTag(), so the button is enabled just when the text would
    // be accepted.
    connect(m_tagField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_addButton->setEnabled(!trimSpacesAndTabs(text).isEmpty());
    });
    connect(m_tagField, &QLineEdit::returnPressed, this, &HistoryGridItem::commitNewTag);
    connect(m_addButton, &QPushButton::clicked, this, &HistoryGridItem::commitNewTag);
    m_popover->installEventFilter(this);

    refresh();
    loadThumbnail();
}

HistoryGridItem::~HistoryGridItem() {
    // A load that finishes after this finds its token cancelled and leaves the cell alone.
    m_thumbnailTask.cancel();
}

// Two indexes close in from both ends, so a text made up of blanks gives an empty string. Other
// white space, such as a line break, stays.
QString HistoryGridItem::trimSpacesAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

// Takes the locale's short time format and removes the seconds together with the separator before
// them: "HH:mm:ss" becomes "HH:mm", and "h:mm:ss AP" becomes "h:mm AP". The timestamp is converted
// to local time first.
QString HistoryGridItem::timeText(const QDateTime& timestamp) {
    // Some short styles (the C locale's among them) carry seconds; a history cell does not.
    static const QRegularExpression seconds(QStringLiteral("[:.]?s+"));
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    return locale.toString(timestamp.toLocalTime().time(), format.trimmed());
}

// Absence alone moves on to the next choice; a title that is present but empty is returned as it
// is.
QString HistoryGridItem::displayTitle(const ScreenshotItem& item) {
    if (item.title) return *item.title;
    if (item.sourceAppName) return *item.sourceAppName;
    return QStringLiteral("Untitled");
}

// Both comparisons need the old record, so they come before the assignment. The same id with new
// content keeps an edit in progress, because refresh() does not touch the text of the field.
// Another id drops the edit, the popover and the old picture. When just the path changes, the old
// picture stays until the new load reports.
void HistoryGridItem::setItem(const ScreenshotItem& item) {
    const bool newIdentity = item.id != m_item.id;
    const bool newFile = item.filePath != m_item.filePath;
    m_item = item;
    if (newIdentity) {
        m_isEditingTitle = false;
        // Cleared before hide(), so that eventFilter() does not take this for a dismissal and
        // rebuild the tags once more ahead of refresh().
        m_isAddingTag = false;
        m_popover->hide();
        m_thumbnail.reset();
    }
    refresh();
    if (newIdentity || newFile) loadThumbnail();
}

// An unchanged value returns early and spares the rebuild of the tag row. Title editing and tag
// adding belong to a selected cell, so losing the selection drops both without committing them.
void HistoryGridItem::setSelected(bool selected) {
    if (selected == m_isSelected) return;
    m_isSelected = selected;
    if (!selected) {
        m_isEditingTitle = false;
        m_isAddingTag = false;
        m_popover->hide();
    }
    refresh();
}

QString HistoryGridItem::editingTitle() const {
    return m_titleField->text();
}

void HistoryGridItem::setEditingTitle(const QString& text) {
    m_titleField->setText(text);
}

QString HistoryGridItem::newTagText() const {
    return m_tagField->text();
}

void HistoryGridItem::setNewTagText(const QString& text) {
    m_tagField->setText(text);
}

// Starts from the title on display, which may be the application name or the fallback word.
// refresh() comes before setFocus() because it is what makes the field visible.
void HistoryGridItem::beginTitleEdit() {
    m_titleField->setText(displayTitle());
    m_isEditingTitle = true;
    refresh();
    m_titleField->setFocus();
    m_titleField->selectAll();
}

// Leaves editing mode before AppState is called, so the cell is back in its normal display by
// then. A title that is empty after trimming just ends the edit. m_item is not changed here: the
// label goes on showing the old title until setItem() brings a record with the new one.
void HistoryGridItem::commitTitleEdit() {
    const QString title = trimSpacesAndTabs(m_titleField->text());
    m_isEditingTitle = false;
    const QUuid id = m_item.id;
    refresh();
    // The rename may rebuild this cell's record through the history change; id is a copy.
    if (!title.isEmpty()) m_appState.renameScreenshot(id, title);
}

// The typed text stays in the hidden field until beginTitleEdit() overwrites it.
void HistoryGridItem::cancelTitleEdit() {
    m_isEditingTitle = false;
    refresh();
}

// Raises the flag and leaves it to refresh() to open the popover, which happens on a selected
// cell. Clearing a field that held text also disables the Add button, through textChanged.
void HistoryGridItem::beginAddingTag() {
    m_isAddingTag = true;
    m_tagField->clear();
    refresh();
}

// An empty name returns early and leaves the popover open for another try. Otherwise the flag is
// dropped and refresh() closes the popover. AppState is called last, with copies of the id and the
// tag, so nothing here reads the cell after the history may have changed.
void HistoryGridItem::commitNewTag() {
    const QString tag = trimSpacesAndTabs(m_tagField->text());
    if (tag.isEmpty()) return;
    const QUuid id = m_item.id;
    m_tagField->clear();
    m_isAddingTag = false;
    refresh();
    m_appState.addTag(id, tag);
}

void HistoryGridItem::dismissTagPopover() {
    if (!m_isAddingTag) return;
    m_isAddingTag = false;
    refresh();
}

// Starts a load for the current record and cancels the one before, so a slow result for an earlier
// record cannot replace a newer picture. The coroutine works on a copy of the record, as m_item
// may change while it waits, and holds the cell through a QPointer, as the cell may be destroyed.
void HistoryGridItem::loadThumbnail() {
    m_thumbnailTask.cancel();
    QPointer<HistoryGridItem> self(this);
    HistoryThumbnailStore* store = &m_thumbnails;
    ScreenshotItem item = m_item;
    // The captures live in the closure and not in the coroutine's frame, so the closure has to
    // last until the coroutine ends.
    m_thumbnailTask = spawn([self, store, item](CancelToken token) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QImage>> loading = store->thumbnail(item);
        std::optional<QImage> image = co_await loading;
        // Checked after the wait, since cancellation or destruction can happen during it.
        if (token.isCancelled() || !self) co_return;
        self->setThumbnail(std::move(image));
    });
}

// An empty optional brings the placeholder back.
void HistoryGridItem::setThumbnail(std::optional<QImage> image) {
    m_thumbnail = std::move(image);
    m_thumbnailArea->update();
    Q_EMIT thumbnailChanged();
}

// Empties the row and fills it again from m_item: the record's tags, then the suggested ones, then
// the add button on a selected cell. The add button survives the clearing because its own click
// leads here, through beginAddingTag() and refresh().
void HistoryGridItem::buildTags() {
    while (QLayoutItem* layoutItem = m_flow->takeAt(0)) {
        // deleteLater() waits for the event loop, so a chip that is still handling a click is not
        // destroyed under its own handler. Until then hide() keeps the old chips from showing
        // among the new ones.
        if (QWidget* widget = layoutItem->widget()) {
            if (widget != m_addTagButton) widget->deleteLater();
            widget->hide();
        }
        // takeAt() gave up ownership of the layout item; deleting it does not delete the widget.
        delete layoutItem;
    }
    for (const QString& tag : m_item.tags) {
        // The chip's callback holds copies of the id and the tag and no pointer to the cell, so it
        // still names the right record if the cell is given another one.
        const QUuid id = m_item.id;
        AppState* state = &m_appState;
        m_flow->addWidget(new TagChip(
            tag, [state, id, tag] { state->removeTag(id, tag); }, m_tagsRow));
    }
    for (const QString& tag : m_item.autoTags) m_flow->addWidget(new AutoTagChip(tag, m_tagsRow));
    if (m_isSelected) {
        // Made on first selection and reused afterwards; refresh() also places the popover by it.
        if (!m_addTagButton) {
            m_addTagButton = new QToolButton(m_tagsRow);
            m_addTagButton->setObjectName(QStringLiteral("addTagButton"));
            m_addTagButton->setText(QStringLiteral("+"));
            m_addTagButton->setToolTip(tr("Add tag"));
            m_addTagButton->setStyleSheet(QStringLiteral(
                "QToolButton { border: none; border-radius: 4px; padding: 0px 4px;"
                " background: rgba(128, 128, 128, 38); color: palette(placeholder-text); }"));
            QFont small = font();
            small.setPixelSize(10);
            small.setBold(true);
            m_addTagButton->setFont(small);
            connect(m_addTagButton, &QToolButton::clicked, this, &HistoryGridItem::beginAddingTag);
        }
        m_flow->addWidget(m_addTagButton);
        // The clearing loop hides the button when it was in the row, so it has to be shown again.
        m_addTagButton->show();
    } else if (m_addTagButton) {
        m_addTagButton->hide();
    }
    m_tagsRow->setVisible(!m_item.tags.isEmpty() || !m_item.autoTags.isEmpty() || m_isSelected);
    // FlowLayout does not invalidate itself when items are added or taken, so the new row height
    // is announced here.
    m_flow->invalidate();
}

QString HistoryGridItem::accessibleText() const {
    return displayTitle() + QStringLiteral(", ") + timeText(m_item.timestamp);
}

void HistoryGridItem::requestMenu() {
    // A request without a pointer position gets a point over the thumbnail, halfway across the
    // cell.
    Q_EMIT contextMenuRequested(mapToGlobal(QPoint(width() / 2, thumbnailHeight / 2)));
}

// Turns the state into visibility and text, and can be called any number of times. The title field
// replaces the title row just while a selected cell is being edited. buildTags() has to run before
// the popover is placed, because it creates the button that the popover hangs from.
void HistoryGridItem::refresh() {
    const bool editing = m_isSelected && m_isEditingTitle;
    m_titleField->setVisible(editing);
    m_titleRow->setVisible(!editing);
    static_cast<ElidingLabel*>(m_titleLabel)->setFullText(displayTitle());
    m_pencilButton->setVisible(m_isSelected);
    m_summaryLabel->setVisible(m_item.summary.has_value());
    static_cast<ElidingLabel*>(m_summaryLabel)->setFullText(m_item.summary.value_or(QString()));
    m_timeLabel->setText(timeText(m_item.timestamp));
    buildTags();
    if (m_isSelected && m_isAddingTag) {
        // A popover that is already open keeps its place and its focus through further refreshes.
        if (!m_popover->isVisible() && m_addTagButton) {
            m_popover->adjustSize();
            // Below the button, starting at its left edge, kept on the button's screen.
            const QSize size = m_popover->sizeHint();
            QPoint below = m_addTagButton->mapToGlobal(QPoint(0, m_addTagButton->height() + 2));
            if (const QScreen* screen = m_addTagButton->screen()) {
                const QRect free = screen->availableGeometry();
                // QRect::right() is the last column inside the rectangle, hence the + 1: with
                // columns 0 to 1919 and a popover 200 wide, x is at most 1720. The inner max keeps
                // the upper bound from dropping below the lower one, which std::clamp does not
                // allow, when the popover is wider than the screen.
                below.setX(std::clamp(below.x(), free.left(),
                                      std::max(free.left(), free.right() + 1 - size.width())));
                below.setY(std::clamp(below.y(), free.top(),
                                      std::max(free.top(), free.bottom() + 1 - size.height())));
            }
            m_popover->move(below);
            m_popover->show();
            m_tagField->setFocus();
        }
    } else if (m_popover->isVisible()) {
        m_popover->hide();
    }
    m_thumbnailArea->update();
    update();
}

void HistoryGridItem::paintEvent(QPaintEvent*) {
    if (!m_isSelected && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    const QColor highlight = palette().color(QPalette::Highlight);
    if (m_isSelected) painter.fillPath(path, withAlpha(highlight, 0.1f));
    if (hasFocus()) {
        // Where the keyboard is.
        painter.setPen(QPen(highlight, 2));
        painter.setBrush(Qt::NoBrush);
        // The path lies 1 further in than the fill, so its radius is 7 instead of 8 and the
        // corners run parallel.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
}

void HistoryGridItem::keyPressEvent(QKeyEvent* event) {
    // Keypad keys, and the arrow keys on some platforms, carry KeypadModifier, so it is let
    // through. With Shift, Control or another modifier the key goes to QWidget, which leaves it
    // for the parent.
    if (event->modifiers() & ~(Qt::KeypadModifier)) return QWidget::keyPressEvent(event);
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            requestOpen();
            break;
        case Qt::Key_Delete:
            requestDelete();
            break;
        case Qt::Key_Left:
            // The arguments are a column step and a row step, so Left is (-1, 0) and Down is (0,
            // 1). The cell does not know its neighbours and leaves the move to the receiver.
            Q_EMIT stepRequested(-1, 0);
            break;
        case Qt::Key_Right:
            Q_EMIT stepRequested(1, 0);
            break;
        case Qt::Key_Up:
            Q_EMIT stepRequested(0, -1);
            break;
        case Qt::Key_Down:
            Q_EMIT stepRequested(0, 1);
            break;
        default:
            return QWidget::keyPressEvent(event);
    }
    event->accept();
}

void HistoryGridItem::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Repaints for the outline that paintEvent() draws while the cell has focus.
    update();
    Q_EMIT focused();
    if (QAccessible::isActive()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void HistoryGridItem::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void HistoryGridItem::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) Q_EMIT clicked();
    QWidget::mousePressEvent(event);
}

void HistoryGridItem::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) Q_EMIT doubleClicked();
    // QWidget's version calls mousePressEvent(), so a left double click emits clicked() again
    // after doubleClicked().
    QWidget::mouseDoubleClickEvent(event);
}

void HistoryGridItem::contextMenuEvent(QContextMenuEvent* event) {
    Q_EMIT contextMenuRequested(event->globalPos());
    // Stops the event here, so the parent does not receive the same request.
    event->accept();
}

bool HistoryGridItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_titleField && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelTitleEdit();
        // Consumes the key, so Escape ends the edit and does not travel on to the field or its
        // parents.
        return true;
    }
    // The cell's own methods clear m_isAddingTag before they hide the popover, so with the flag
    // still set the popover has closed by itself.
    if (watched == m_popover && event->type() == QEvent::Hide && m_isAddingTag) {
        // Closed by a click outside or by Escape.
        m_isAddingTag = false;
        buildTags();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tavrine
