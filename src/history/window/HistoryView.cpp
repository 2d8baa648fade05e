/*
 * Shows the capture history as a searchable grid of cells and carries out what the user asks of a
 * record: open, copy, reveal, delete, or clear everything. Changes to the search text, the
 * selection, the history or the semantic search setting lead to redraw(), which filters the
 * records and hands them to the grid; the grid then updates, builds or drops cells. Cells report
 * back through signals that name a record by its id. Slow work and questions run as coroutines,
 * which check for cancellation or for a vanished view after each wait where that matters.
 */
#include "history/window/HistoryView.h"

#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "capture/output/ClipboardManager.h"
#include "history/store/HistoryKeyAccess.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/HistoryThumbnailStore.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/ModalDialog.h"
#include "platform/foundation/Scheduler.h"
#include "platform/imaging/ImageCodecs.h"
#include "platform/system/FileManager.h"
#include "platform/ui/BriefNotice.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

namespace {

constexpr int kPadding = 12;
// Every cell has the same height: thumbnail, title, two summary lines, time and two tag rows.
constexpr int kCellHeight = 224;

// Draws the search icon in proportion to `size`: at 14 pixels the lens has a radius of 4.2. The
// handle starts 0.72 radii along both axes, about 1.02 radii from the centre, so it begins at the
// rim instead of inside the lens.
QPixmap magnifyingGlass(const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, size / 8.0, Qt::SolidLine, Qt::RoundCap));
    const qreal r = size * 0.3;
    const QPointF c(size * 0.42, size * 0.42);
    painter.drawEllipse(c, r, r);
    painter.drawLine(c + QPointF(r * 0.72, r * 0.72), QPointF(size * 0.9, size * 0.9));
    return pixmap;
}

// Draws two overlapping picture frames, the back one first, because the opaque white fill of the
// front one has to cover the lines behind it.
QPixmap photosSymbol(const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, size / 18.0));
    const QRectF back(size * 0.22, size * 0.12, size * 0.7, size * 0.52);
    painter.save();
    // Moving the origin to the frame's centre and back makes it tilt about its own middle; a bare
    // rotate would swing it around the pixmap's corner.
    painter.translate(back.center());
    painter.rotate(-8);
    painter.translate(-back.center());
    painter.drawRoundedRect(back, 3, 3);
    painter.restore();
    const QRectF front(size * 0.06, size * 0.3, size * 0.72, size * 0.54);
    // A fully transparent brush, so that the later drawPath and drawEllipse calls only stroke
    // their outlines.
    painter.setBrush(QColor(0, 0, 0, 0));
    QPainterPath frame;
    frame.addRoundedRect(front, 3, 3);
    painter.fillPath(frame, QColor(255, 255, 255, 255));
    painter.drawPath(frame);
    QPainterPath mountain;
    mountain.moveTo(front.left() + 3, front.bottom() - 3);
    mountain.lineTo(front.left() + front.width() * 0.38, front.top() + front.height() * 0.42);
    mountain.lineTo(front.left() + front.width() * 0.6, front.top() + front.height() * 0.7);
    mountain.lineTo(front.left() + front.width() * 0.74, front.top() + front.height() * 0.56);
    mountain.lineTo(front.right() - 3, front.bottom() - 3);
    painter.drawPath(mountain);
    painter.drawEllipse(
        QPointF(front.left() + front.width() * 0.74, front.top() + front.height() * 0.28),
        size * 0.05, size * 0.05);
    return pixmap;
}

}  // namespace

// The lazily built grid: adaptive columns of 160 to 200 points, 8 points apart; a cell is made
// only when its row first comes into view and is kept while its record is shown.
class HistoryView::Grid : public QWidget {
public:
    Grid(HistoryView* view, QScrollArea* scrollArea)
        : QWidget(nullptr), m_view(view), m_scrollArea(scrollArea) {
        // Scrolling brings new rows into range, and layoutCells() is what builds and shows their
        // cells.
        connect(scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this] { layoutCells(); });
    }

    // Takes over a new list and selection while reusing the cells of records that stay, so their
    // editing state and thumbnails survive. Records without a cell get none here; layoutCells()
    // makes one if their row is in range.
    void setItems(const QList<ScreenshotItem>& items, std::optional<QUuid> selected) {
        m_items = items;
        // Stored before any cell is built, since makeCell() reads it to decide whether a new cell
        // starts selected.
        m_selected = selected;
        QSet<QUuid> shown;
        for (const ScreenshotItem& item : items) shown.insert(item.id);
        // Hiding a cell that has the keyboard moves the keyboard to another, which selects it
        // and comes back here: the cells that go leave the table before any is hidden.
        QList<QPointer<HistoryGridItem>> gone;
        for (auto it = m_cells.begin(); it != m_cells.end();) {
            if (!shown.contains(it.key())) {
                gone.append(it.value());
                it = m_cells.erase(it);
            } else {
                ++it;
            }
        }
        for (const ScreenshotItem& item : items) {
            if (HistoryGridItem* cell = m_cells.value(item.id)) {
                cell->setItem(item);
                cell->setSelected(selected && *selected == item.id);
            }
        }
        updateHeight();
        layoutCells();
        for (const QPointer<HistoryGridItem>& cell : std::as_const(gone)) {
            // Hiding an earlier cell can run handlers that come back into this method, so each
            // pointer is checked again.
            if (!cell) continue;
            cell->hide();
            // Deferred, because this can run inside a signal of the very cell that is going: its
            // focused signal leads through select() and redraw() to here.
            cell->deleteLater();
        }
    }

    int columns() const {
        const int width = availableWidth();
        // A row of n columns has n - 1 gaps, so one gap is added to the width before dividing.
        // With 376 points available, (376 + 8) / 168 gives 2 columns; 320 points give 1. The
        // result is at least 1, so it can be divided by.
        return std::max(1, (width + gridSpacing) / (columnMinimumWidth + gridSpacing));
    }

    // Only the cells built so far, hidden ones included, in hash order and not in the order of the
    // grid.
    QList<HistoryGridItem*> cells() const { return m_cells.values(); }
    HistoryGridItem* cell(const QUuid& id) const { return m_cells.value(id); }
    // The position in the list as shown, after filtering, or -1 when the record is not in it.
    qsizetype indexOf(const QUuid& id) const {
        for (qsizetype i = 0; i < m_items.size(); ++i)
            if (m_items[i].id == id) return i;
        return -1;
    }
    qsizetype count() const { return m_items.size(); }

    // Gives the keyboard to the cell of the record at `index` (kept inside the list), scrolled
    // into view and built if its row had not been.
    void focusCell(qsizetype index) {
        if (m_items.isEmpty()) return;
        // Deleting the last of five records leaves index 4 pointing past the end; it becomes 3,
        // the new last record.
        index = std::clamp<qsizetype>(index, 0, m_items.size() - 1);
        const int row = static_cast<int>(index) / columns();
        const int pitch = kCellHeight + gridSpacing;
        const int top = kPadding + row * pitch;
        // Aims at the middle of the cell with a margin of half its height plus the padding, 112 +
        // 12 = 124 points each way, so the whole cell comes into view and not just one edge.
        m_scrollArea->ensureVisible(0, top + kCellHeight / 2, 0, kCellHeight / 2 + kPadding);
        // The scroll bar reports only a changed value, so the layout cannot be left to scrolling
        // alone; the target needs a shown cell before it can take the focus.
        layoutCells();
        if (HistoryGridItem* target = m_cells.value(m_items[index].id))
            target->setFocus(Qt::TabFocusReason);
    }

    // Places the cells of the rows near the viewport, building them where needed, and hides the
    // rest. It can be called at any time, and it depends on the viewport's width, the scroll
    // position and m_items.
    void layoutCells() {
        const int n = columns();
        const int width = availableWidth();
        // With 376 points and 2 columns each cell gets (376 - 8) / 2 = 184. With 320 points and 1
        // column the cell stops at 200, and the 120 points left over are split, so the row starts
        // at 12 + 60 = 72.
        const int cellWidth = std::min(columnMaximumWidth, (width - gridSpacing * (n - 1)) / n);
        const int rowWidth = cellWidth * n + gridSpacing * (n - 1);
        const int left = kPadding + std::max(0, (width - rowWidth) / 2);
        const int top = m_scrollArea->verticalScrollBar()->value();
        const int visibleBottom = top + m_scrollArea->viewport()->height();
        const int pitch = kCellHeight + gridSpacing;
        // One spare row is kept above and below the visible ones. Scrolled to 1000 in a viewport
        // 500 high, with rows 232 apart, the visible rows are 4 to 6 and rows 3 to 7 are laid out.
        const int firstRow = std::max(0, (top - kPadding) / pitch - 1);
        const int lastRow = (visibleBottom - kPadding) / pitch + 1;
        for (qsizetype i = 0; i < m_items.size(); ++i) {
            const int row = static_cast<int>(i) / n;
            const int column = static_cast<int>(i) % n;
            HistoryGridItem* cell = m_cells.value(m_items[i].id);
            // The cell with the keyboard stays where it is when scrolled out of view: hidden,
            // it would hand the keyboard, and the selection, to another.
            if ((row < firstRow || row > lastRow) && !(cell && cell->hasFocus())) {
                // Hidden and not deleted, so that an open edit and a loaded thumbnail are still
                // there when the row returns.
                if (cell) cell->hide();
                continue;
            }
            if (!cell) cell = makeCell(m_items[i]);
            cell->setGeometry(left + column * (cellWidth + gridSpacing), kPadding + row * pitch,
                              cellWidth, kCellHeight);
            // A child added to a parent that is already visible stays hidden until it is shown.
            cell->show();
        }
        // Tab goes from the search bar through the built cells, in the order the grid shows
        // them, to the footer.
        QWidget* previous = m_view->m_tryAgainButton;
        for (const ScreenshotItem& item : std::as_const(m_items)) {
            HistoryGridItem* cell = m_cells.value(item.id);
            // isHidden() asks only whether the cell itself was hidden, so the order is also set up
            // while the window is not yet on screen.
            if (!cell || cell->isHidden()) continue;
            if (previous) QWidget::setTabOrder(previous, cell);
            previous = cell;
        }
        // The grid is created before the footer, so a layout pass can come before this button
        // exists.
        if (previous && m_view->m_clearHistoryButton)
            QWidget::setTabOrder(previous, m_view->m_clearHistoryButton);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // A new width can change the number of columns and so the number of rows; the height is
        // settled before the cells are placed.
        updateHeight();
        layoutCells();
    }

private:
    // Never less than one minimum column, so the column arithmetic gets a positive width even
    // before the viewport has a real size.
    int availableWidth() const {
        return std::max(columnMinimumWidth, m_scrollArea->viewport()->width() - 2 * kPadding);
    }

    void updateHeight() {
        const int n = columns();
        // Rounds up: 7 records in 3 columns give (7 + 2) / 3 = 3 rows, and a height of 24 + 672 +
        // 16 = 712.
        const int rows = static_cast<int>((m_items.size() + n - 1) / n);
        const int height =
            rows == 0 ? 0 : 2 * kPadding + rows * kCellHeight + (rows - 1) * gridSpacing;
        // The scroll area resizes the grid to its viewport but respects this minimum, which is
        // what makes the content taller than the viewport and so scrollable.
        setMinimumHeight(height);
    }

    // Builds the cell for one record and connects its signals to the view. The handlers hold the
    // id and not the record, so they act on the record's current contents and do nothing once it
    // has left the list.
    HistoryGridItem* makeCell(const ScreenshotItem& item) {
        auto* cell = new HistoryGridItem(item, m_selected && *m_selected == item.id,
                                         m_view->m_appState, *m_view->m_env.thumbnails, this);
        const QUuid id = item.id;
        // Returns a copy on purpose: a handler such as select() leads to setItems(), which
        // replaces m_items while the record is still in use.
        auto recordOf = [this, id]() -> std::optional<ScreenshotItem> {
            for (const ScreenshotItem& record : m_items)
                if (record.id == id) return record;
            return std::nullopt;
        };
        connect(cell, &HistoryGridItem::clicked, m_view, [this, recordOf] {
            if (auto record = recordOf()) m_view->select(*record);
        });
        connect(cell, &HistoryGridItem::doubleClicked, m_view, [this, recordOf] {
            if (auto record = recordOf()) m_view->openFile(*record);
        });
        connect(cell, &HistoryGridItem::openRequested, m_view, [this, recordOf] {
            if (auto record = recordOf()) m_view->openFile(*record);
        });
        connect(cell, &HistoryGridItem::deleteRequested, m_view, [this, recordOf] {
            if (auto record = recordOf()) m_view->askToDelete(*record);
        });
        // The keyboard selects as a click does, and the cell it lands on comes into view.
        connect(cell, &HistoryGridItem::focused, m_view, [this, recordOf, id] {
            const auto record = recordOf();
            if (!record) return;
            // Skips the redraw that select() would bring when the record is already the selected
            // one, as after a click that both selects and focuses.
            if (!m_selected || *m_selected != id) m_view->select(*record);
            // Looked up again by id because the redraw inside select() may have removed the cell.
            if (HistoryGridItem* focusedCell = m_cells.value(id))
                m_scrollArea->ensureWidgetVisible(focusedCell, 0, kPadding);
        });
        connect(cell, &HistoryGridItem::stepRequested, m_view, [this, id](int columns, int rows) {
            const qsizetype at = indexOf(id);
            if (at < 0) return;
            // With 3 columns, Down from index 4 goes to 7 and Up to 1; Right from 5 goes to 6, the
            // start of the next row. A target outside the list is ignored here, whereas
            // focusCell() would clamp it and jump to the first or last record.
            const qsizetype target = at + columns + qsizetype(rows) * this->columns();
            if (target < 0 || target >= m_items.size()) return;
            focusCell(target);
        });
        connect(cell, &HistoryGridItem::contextMenuRequested, m_view,
                [this, recordOf](const QPoint& at) {
                    auto record = recordOf();
                    if (!record) return;
                    QMenu* menu = m_view->makeContextMenu(*record, m_view);
                    // popup() returns at once, so nobody is left here to delete the menu; it
                    // deletes itself when it closes.
                    menu->setAttribute(Qt::WA_DeleteOnClose);
                    menu->popup(at);
                });
        m_cells.insert(id, cell);
        return cell;
    }

    HistoryView* m_view;
    QScrollArea* m_scrollArea;
    QList<ScreenshotItem> m_items;
    std::optional<QUuid> m_selected;
    QHash<QUuid, HistoryGridItem*> m_cells;
};

HistoryView::HistoryView(AppState& appState, Dependencies dependencies, QWidget* parent)
    : QWidget(parent), m_appState(appState), m_env(std::move(dependencies)) {
    // These have no default, so a missing one is refused before any widget is made. The file
    // actions, image loading and the confirmation get defaults below, and keyAccess may stay null.
    if (!m_env.scheduler || !m_env.settings || !m_env.thumbnails || !m_env.copyImage ||
        !m_env.semanticSearch)
        throw std::invalid_argument(
            "HistoryView needs a scheduler, the settings, a thumbnail store, a clipboard and a "
            "semantic search");
    // A file action reports failure by throwing; runFileAction() shows the text of the exception
    // to the user, so the messages here are meant to be read.
    if (!m_env.openFile)
        m_env.openFile = [](const QString& path) {
            if (!filemanager::isRegularImageFile(path))
                throw std::runtime_error(missingImageStatus.toStdString());
            if (!filemanager::openImageFile(path))
                throw std::runtime_error(noOpenerStatus.toStdString());
        };
    if (!m_env.revealFile)
        m_env.revealFile = [](const QString& path) {
            if (!QFileInfo(path).isFile())
                throw std::runtime_error(missingImageStatus.toStdString());
            if (!filemanager::revealFile(path))
                throw std::runtime_error(noFileManagerStatus.toStdString());
        };
    if (!m_env.loadImage) {
        // The path is taken by value because the coroutine still needs it after the caller's
        // argument is gone. A null image from the decoder becomes an empty result.
        m_env.loadImage = [](QString path) -> QCoro::Task<std::optional<QImage>> {
            auto decode = [path] { return imaging::decodeImageFile(path); };
            QCoro::Task<QImage> decoding = runInBackground(std::move(decode));
            QImage image = co_await decoding;
            if (image.isNull()) co_return std::nullopt;
            co_return image;
        };
    }
    if (!m_env.confirm)
        m_env.confirm = [this](const Confirmation& c) { return confirmInMessageBox(this, c); };

    setMinimumSize(400, 300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Search bar.
    auto* searchBar = new QFrame(this);
    searchBar->setObjectName(QStringLiteral("searchBar"));
    searchBar->setStyleSheet(QStringLiteral(
        "QFrame#searchBar { background: rgba(128, 128, 128, 26); border-radius: 8px; }"));
    auto* searchRow = new QHBoxLayout(searchBar);
    searchRow->setContentsMargins(8, 8, 8, 8);
    searchRow->setSpacing(6);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    auto* glass = new QLabel(searchBar);
    glass->setPixmap(magnifyingGlass(secondary, 14));
    searchRow->addWidget(glass);
    m_searchField = new QLineEdit(searchBar);
    m_searchField->setFrame(false);
    m_searchField->setPlaceholderText(tr("Search by app, title, tag, or text..."));
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    searchRow->addWidget(m_searchField, 1);
    m_clearSearchButton = new QToolButton(searchBar);
    m_clearSearchButton->setText(QString(QChar(0x2715)));
    m_clearSearchButton->setToolTip(tr("Clear search"));
    m_clearSearchButton->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; border-radius: 7px; background: rgba(128, 128, 128, 140);"
        " color: white; font-size: 8px; font-weight: bold; min-width: 14px; max-width: 14px;"
        " min-height: 14px; max-height: 14px; padding: 0px; }"));
    m_clearSearchButton->hide();
    // Going through the field's text fires textChanged, which also hides this button, cancels a
    // running search and redraws.
    connect(m_clearSearchButton, &QToolButton::clicked, this, [this] { setSearchText({}); });
    setTabOrder(m_searchField, m_clearSearchButton);
    searchRow->addWidget(m_clearSearchButton);
    auto* searchHolder = new QVBoxLayout;
    searchHolder->setContentsMargins(kPadding, kPadding, kPadding, 4);
    searchHolder->addWidget(searchBar);
    column->addLayout(searchHolder);
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_clearSearchButton->setVisible(!text.isEmpty());
        // Runs before the redraw, so that ids found for the previous text are dropped and do not
        // mix with matches for the new one.
        updateSemanticSearch(text);
        redraw();
    });

    // The history is not kept across restarts: why, and Try Again.
    m_keyBar = new QFrame(this);
    m_keyBar->setObjectName(QStringLiteral("keyBar"));
    m_keyBar->setStyleSheet(QStringLiteral(
        "QFrame#keyBar { background: rgba(230, 160, 30, 40); border: 1px solid rgba(200, 130, 0, "
        "120); border-radius: 8px; }"));
    auto* keyRow = new QHBoxLayout(m_keyBar);
    keyRow->setContentsMargins(10, 8, 8, 8);
    keyRow->setSpacing(10);
    auto* keyTexts = new QVBoxLayout;
    keyTexts->setSpacing(2);
    m_keyBarTitle = new QLabel(m_keyBar);
    m_keyBarTitle->setTextFormat(Qt::PlainText);
    m_keyBarTitle->setText(HistoryKeyAccess::notKeptTitle());
    QFont bold = font();
    bold.setBold(true);
    m_keyBarTitle->setFont(bold);
    keyTexts->addWidget(m_keyBarTitle);
    m_keyBarMessage = new QLabel(m_keyBar);
    // Markup characters in the message appear as typed and are not interpreted.
    m_keyBarMessage->setTextFormat(Qt::PlainText);
    m_keyBarMessage->setWordWrap(true);
    keyTexts->addWidget(m_keyBarMessage);
    keyRow->addLayout(keyTexts, 1);
    m_tryAgainButton = new QPushButton(tr("Try Again"), m_keyBar);
    m_tryAgainButton->setAccessibleName(tr("Try Again"));
    m_tryAgainButton->setAccessibleDescription(
        tr("Asks the keyring again to keep the key that encrypts the history"));
    connect(m_tryAgainButton, &QPushButton::clicked, this, [this] {
        if (m_env.keyAccess) m_env.keyAccess->tryAgain();
    });
    keyRow->addWidget(m_tryAgainButton, 0, Qt::AlignVCenter);
    // The first links of the tab chain; layoutCells() carries it on from Try Again through the
    // cells to Clear History.
    setTabOrder(m_clearSearchButton, m_tryAgainButton);
    auto* keyHolder = new QVBoxLayout;
    keyHolder->setContentsMargins(kPadding, 4, kPadding, 4);
    keyHolder->addWidget(m_keyBar);
    column->addLayout(keyHolder);
    // Stays hidden unless updateKeyBar() shows it, which never happens without a keyAccess.
    m_keyBar->hide();

    // Content: the grid or the empty message.
    m_content = new QStackedWidget(this);
    m_scrollArea = new QScrollArea(m_content);
    // Lets the grid follow the viewport's width, from which it derives its columns; this is why no
    // horizontal scroll bar is needed.
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The cards take the keyboard, not the area around them: Tab goes from the search field to
    // the first card.
    m_scrollArea->setFocusPolicy(Qt::NoFocus);
    // The grid is created without a parent; setWidget() below makes the scroll area its owner.
    m_grid = new Grid(this, m_scrollArea);
    m_scrollArea->setWidget(m_grid);
    m_content->addWidget(m_scrollArea);
    auto* empty = new QWidget(m_content);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    auto* emptyIcon = new QLabel(empty);
    emptyIcon->setPixmap(photosSymbol(secondary, 44));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyIcon);
    m_emptyLabel = new QLabel(empty);
    m_emptyLabel->setTextFormat(Qt::PlainText);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    QPalette secondaryText = palette();
    secondaryText.setColor(QPalette::WindowText, secondary);
    m_emptyLabel->setPalette(secondaryText);
    emptyColumn->addWidget(m_emptyLabel);
    emptyColumn->addStretch(1);
    // Must stay the second page: redraw() selects the empty message by index 1.
    m_content->addWidget(empty);
    column->addWidget(m_content, 1);

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(kPadding, 8, kPadding, 8);
    m_countLabel = new QLabel(this);
    m_countLabel->setTextFormat(Qt::PlainText);
    QFont caption = font();
    caption.setPixelSize(11);
    m_countLabel->setFont(caption);
    m_countLabel->setPalette(secondaryText);
    footer->addWidget(m_countLabel);
    footer->addStretch(1);
    m_clearHistoryButton = new QPushButton(tr("Clear History"), this);
    m_clearHistoryButton->setFont(caption);
    // The footer keeps its height when the button goes away with the last record.
    QSizePolicy keepSpace = m_clearHistoryButton->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    m_clearHistoryButton->setSizePolicy(keepSpace);
    connect(m_clearHistoryButton, &QPushButton::clicked, this, &HistoryView::askToClearHistory);
    footer->addWidget(m_clearHistoryButton);
    column->addLayout(footer);

    connect(&m_appState, &AppState::recentScreenshotsChanged, this, &HistoryView::redraw);
    connect(m_env.settings, &AppSettings::semanticSearchEnabledChanged, this, &HistoryView::redraw);
    redraw();
    if (m_env.keyAccess) {
        // Connected before historyNeeded() is called, so a state change which that call causes
        // reaches the bar.
        connect(m_env.keyAccess, &HistoryKeyAccess::stateChanged, this, &HistoryView::updateKeyBar);
        updateKeyBar();
        // Opening History needs the history.
        m_env.keyAccess->historyNeeded();
    }
}

// Requires a keyAccess; the constructor calls and connects it only when there is one. The bar is
// shown both while the key is not kept and while the keyring is being asked.
void HistoryView::updateKeyBar() {
    const HistoryKeyAccess::State state = m_env.keyAccess->state();
    const bool shown =
        state == HistoryKeyAccess::State::notKept || state == HistoryKeyAccess::State::asking;
    m_keyBarMessage->setText(m_env.keyAccess->message());
    // No second prompt while one is up.
    m_tryAgainButton->setVisible(state == HistoryKeyAccess::State::notKept);
    m_keyBar->setVisible(shown);
}

HistoryView::~HistoryView() = default;

const Logger& HistoryView::logger() {
    return HistoryThumbnailStore::logger();
}

QString HistoryView::searchText() const {
    return m_searchField->text();
}

void HistoryView::setSearchText(const QString& text) {
    m_searchField->setText(text);
}

QList<ScreenshotItem> HistoryView::filteredScreenshots() {
    // Combines the current history, the search text and the ids from the last finished semantic
    // search; the setting is read on each call, so switching it takes effect at the next redraw.
    return m_searchModel.results(m_appState.recentScreenshots(), searchText(), m_semanticResults,
                                 m_env.settings->semanticSearchEnabled());
}

bool HistoryView::showsGrid() const {
    return m_content->currentWidget() == m_scrollArea;
}

QList<HistoryGridItem*> HistoryView::builtCells() const {
    return m_grid->cells();
}

HistoryGridItem* HistoryView::cellFor(const QUuid& id) const {
    return m_grid->cell(id);
}

int HistoryView::columnCount() const {
    return m_grid->columns();
}

QString HistoryView::countText(qsizetype count) {
    // Plain digits without grouping: 1234 gives "1234 screenshots", 1 gives "1 screenshot" and 0
    // gives "0 screenshots".
    return QString::asprintf("%lld", static_cast<long long>(count)) +
           QStringLiteral(" screenshot") + (count == 1 ? QString() : QStringLiteral("s"));
}

QString HistoryView::clearHistoryMessage(qsizetype count) {
    // Clearing forgets the records; the saved image files are not touched.
    return QStringLiteral("Clear all history? This will permanently remove ") +
           QString::number(count) + QStringLiteral(" capture") +
           (count == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" and their text content from the history. ") +
           QStringLiteral("The saved image files stay on disk. This cannot be undone.");
}

// Brings everything visible in line with the current state: which page is shown, the cells, the
// count and the clear button. It changes none of the records, so calling it once too often costs
// only time.
void HistoryView::redraw() {
    const QList<ScreenshotItem> shown = filteredScreenshots();
    if (shown.isEmpty()) {
        m_emptyLabel->setText(searchText().isEmpty() ? tr("No screenshots yet")
                                                     : tr("No matching screenshots"));
        m_content->setCurrentIndex(1);
    } else {
        m_content->setCurrentWidget(m_scrollArea);
    }
    std::optional<QUuid> selected;
    // The selection is remembered even while the search filters its record out, so the cell is
    // selected again when the record returns.
    if (m_selectedItem) selected = m_selectedItem->id;
    // Also called with an empty list, so the cells of records that are no longer shown are
    // dropped.
    m_grid->setItems(shown, selected);
    m_countLabel->setText(countText(shown.size()));
    // Depends on the whole history and not on the filtered list: a search without matches leaves
    // the button, which clears everything, in place.
    m_clearHistoryButton->setVisible(!m_appState.recentScreenshots().isEmpty());
}

void HistoryView::openFile(const ScreenshotItem& item) {
    if (item.filePath.isEmpty()) return;
    runFileAction(m_env.openFile, item.filePath, noOpenerStatus);
}

void HistoryView::revealInFinder(const ScreenshotItem& item) {
    if (item.filePath.isEmpty()) return;
    runFileAction(m_env.revealFile, item.filePath, noFileManagerStatus);
}

// Runs the action and returns quietly on success. On failure the user gets the exception's text,
// or `fallbackText` when that text is empty or something other than a std::exception was thrown.
void HistoryView::runFileAction(const std::function<void(const QString&)>& action,
                                const QString& path, const QString& fallbackText) {
    QString failure;
    try {
        action(path);
        return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
    }
    if (failure.isEmpty()) failure = fallbackText;
    m_appState.setStatusMessage(failure);
    // Told over this window, where the user acted, without taking its keyboard.
    if (!m_notice) m_notice = new BriefNotice(*m_env.scheduler, &OwnWindowRegistry::shared(), this);
    m_notice->showOver(failure, window());
}

void HistoryView::select(const ScreenshotItem& item) {
    // A copy, so the selection does not depend on the lifetime of the list the record came from.
    m_selectedItem = item;
    redraw();
}

void HistoryView::copyImage(const ScreenshotItem& item) {
    if (item.filePath.isEmpty()) {
        m_appState.setStatusMessage(noImageFileStatus);
        return;
    }
    // Cancels an earlier copy that is still loading, so a slow first image does not replace the
    // later one on the clipboard.
    m_copyImageTask.cancel();
    // The task gets its own copies of the functions and a pointer to the application state, and
    // nothing of this view; the state has to outlive the task.
    AppState* state = &m_appState;
    auto load = m_env.loadImage;
    auto copy = m_env.copyImage;
    const QString path = item.filePath;
    m_copyImageTask = spawn([state, load, copy, path](CancelToken token) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QImage>> loading = load(path);
        std::optional<QImage> image = co_await loading;
        // The loader is not given the token, so a cancelled copy still finishes loading and is
        // stopped here, before it touches the clipboard or the status.
        if (token.isCancelled()) co_return;
        if (!image || image->isNull()) {
            state->setStatusMessage(missingImageStatus);
            co_return;
        }
        try {
            copy(*image);
            state->setStatusMessage(copiedImageStatus);
        } catch (const std::exception& error) {
            state->setStatusMessage(userFacingMessage(error));
        }
    });
}

// Asks the question and completes with true only if the confirming button was clicked. The
// confirmation is taken by value because the coroutine is suspended while the box is open and the
// caller's object may be gone by then.
QCoro::Task<bool> HistoryView::confirmInMessageBox(QWidget* parent, Confirmation confirmation) {
    // A guarded pointer, since the box is a child of `parent` and is destroyed with it, possibly
    // during the wait below. The text is left out here so that it is set only after the plain text
    // format.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, confirmation.title, QString(),
                                                QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(confirmation.title);
    box->setInformativeText(confirmation.message);
    QPushButton* yes = box->addButton(confirmation.confirmButton, QMessageBox::DestructiveRole);
    QPushButton* no = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // Return on a freshly opened box cancels, so a stray key press does not delete anything;
    // Escape is tied to the same button below.
    box->setDefaultButton(no);
    // Wide enough that the question reads in a few lines rather than a narrow column.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box->setEscapeButton(no);
    QCoro::Task<int> showing = showModal(box);
    co_await showing;
    // Gone with its window: not confirmed.
    if (!box) co_return false;
    const bool confirmed = box->clickedButton() == yes;
    box->deleteLater();
    co_return confirmed;
}

// Remembers the record, asks, and deletes it only after a yes. The method returns while the
// question is still open; the rest happens in the spawned task.
void HistoryView::askToDelete(const ScreenshotItem& item) {
    m_itemToDelete = item;
    const Confirmation question{tr("Delete Screenshot"),
                                tr("Are you sure you want to remove this screenshot from history?"),
                                tr("Delete")};
    QCoro::Task<bool> asking = m_env.confirm(question);
    QPointer<HistoryView> self(this);
    // The pending question is moved into the task, which therefore owns it until the answer comes.
    spawn([self, asking = std::move(asking)](CancelToken) mutable -> QCoro::Task<void> {
        const bool confirmed = co_await asking;
        // The view may have been closed while the question was open, so no member is touched
        // before this check.
        if (!self) co_return;
        // Takes the record and clears the member in one step, so a cancelled question leaves
        // nothing pending either.
        const std::optional<ScreenshotItem> target =
            std::exchange(self->m_itemToDelete, std::nullopt);
        if (!confirmed || !target) co_return;
        // A user on the keyboard goes on from the cell that takes the deleted one's place.
        HistoryGridItem* cell = self->m_grid->cell(target->id);
        // Asks the window for its focus widget and not the cell for hasFocus(), which is false
        // while another window, such as the question, is the active one.
        const bool hadKeyboard = cell && cell->window()->focusWidget() == cell;
        // Read before the deletion, since afterwards the record can no longer be found in the
        // list.
        const qsizetype index = self->m_grid->indexOf(target->id);
        self->m_appState.deleteScreenshot(target->id);
        // The old index now belongs to the record that followed the deleted one; focusCell()
        // clamps it when the last one was deleted and does nothing when the list is empty.
        if (hadKeyboard && index >= 0) self->m_grid->focusCell(index);
    });
}

// Asks with the size of the whole history, not of the filtered list, because clearing is not
// limited to the search results. m_showClearHistoryConfirm is true for as long as the question is
// open, whatever the answer.
void HistoryView::askToClearHistory() {
    m_showClearHistoryConfirm = true;
    const Confirmation question{tr("Clear History"),
                                clearHistoryMessage(m_appState.recentScreenshots().size()),
                                tr("Clear")};
    QCoro::Task<bool> asking = m_env.confirm(question);
    QPointer<HistoryView> self(this);
    spawn([self, asking = std::move(asking)](CancelToken) mutable -> QCoro::Task<void> {
        const bool confirmed = co_await asking;
        if (!self) co_return;
        self->m_showClearHistoryConfirm = false;
        if (confirmed) self->m_appState.clearHistory();
    });
}

// Builds the menu without showing it; the caller does that and arranges its deletion. Each action
// holds a copy of the record, so it acts on the record as it was when the menu was made.
QMenu* HistoryView::makeContextMenu(const ScreenshotItem& item, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QPointer<HistoryView> self(this);
    // Theme icons where the desktop has them; the texts alone otherwise.
    menu->addAction(QIcon::fromTheme(QStringLiteral("document-open")), tr("Open"), this,
                    [self, item] {
                        if (self) self->openFile(item);
                    });
    menu->addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), tr("Copy"), this, [self, item] {
        if (self) self->copyImage(item);
    });
    menu->addAction(QIcon::fromTheme(QStringLiteral("folder")), tr("Show in Folder"), this,
                    [self, item] {
                        if (self) self->revealInFinder(item);
                    });
    menu->addSeparator();
    menu->addAction(QIcon::fromTheme(QStringLiteral("edit-delete")), tr("Delete"), this,
                    [self, item] {
                        if (self) self->askToDelete(item);
                    });
    return menu;
}

// Restarts the semantic search for a new text. Old results are dropped at once, and new ones
// arrive later through a second redraw, so the matches that need no semantic search are already on
// screen meanwhile.
void HistoryView::updateSemanticSearch(const QString& text) {
    m_semanticSearchTask.cancel();
    if (!m_semanticResults.isEmpty()) {
        m_semanticResults.clear();
        redraw();
    }
    // Checked after the cancelling and clearing above, so emptying the field also ends a running
    // search and removes its results.
    if (text.isEmpty() || !m_env.settings->semanticSearchEnabled()) return;
    QPointer<HistoryView> self(this);
    Scheduler* scheduler = m_env.scheduler;
    // Shared ownership keeps the searcher alive for as long as the task needs it, even if the view
    // goes away.
    std::shared_ptr<SemanticSearching> searcher = m_env.semanticSearch;
    m_semanticSearchTask =
        spawn([self, scheduler, searcher, text](CancelToken token) -> QCoro::Task<void> {
            // Each change of the text cancels the task before it, so while the user is typing only
            // a text left alone for the whole delay reaches the searcher.
            QCoro::Task<bool> pause = scheduler->sleep(HistoryView::semanticSearchDelay, token);
            co_await pause;
            if (token.isCancelled()) co_return;
            QCoro::Task<QList<QUuid>> searching =
                searcher->search(text, HistoryView::semanticSearchLimit,
                                 HistoryView::semanticSearchMinimumScore, token);
            const QList<QUuid> found = co_await searching;
            // The text may have changed or the view may have gone during the search; late results
            // for an old text must not replace the current ones.
            if (token.isCancelled() || !self) co_return;
            // Only membership is kept; the order in which the searcher returned the ids is lost
            // here.
            self->m_semanticResults = QSet<QUuid>(found.begin(), found.end());
            self->redraw();
        });
}

}  // namespace tavrine
