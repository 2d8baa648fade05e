#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "model/ScreenshotItem.h"
#include "platform/concurrency/Tasks.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tavrine {

class AppState;
class FlowLayout;
class HistoryThumbnailStore;

// One cell of the history grid: the thumbnail, the title, the summary, the time of day and the
// tags of one record. While it is the selected cell it also offers renaming and adding or
// removing tags; edits go to AppState. Foreign text is always shown as plain text. The cell takes
// the keyboard (Tab, a click): Return opens its record, Delete asks to delete it, the arrow keys
// ask for a neighbour, the menu key opens its menu; assistive tools see a list item named after
// its title and time whose actions open, show the menu and delete. Main thread.
class HistoryGridItem : public QWidget {
    Q_OBJECT
public:
    static constexpr int thumbnailHeight = 120;

    HistoryGridItem(const ScreenshotItem& item, bool isSelected, AppState& appState,
                    HistoryThumbnailStore& thumbnails, QWidget* parent = nullptr);
    ~HistoryGridItem() override;

    const ScreenshotItem& item() const { return m_item; }
    // A record with the same id keeps the cell's editing state and thumbnail; another id starts
    // the thumbnail afresh.
    void setItem(const ScreenshotItem& item);
    bool isSelected() const { return m_isSelected; }
    // Losing the selection closes the title field and the tag popover without saving.
    void setSelected(bool selected);

    // The title when there is one (even empty), else the application name, else "Untitled".
    static QString displayTitle(const ScreenshotItem& item);
    QString displayTitle() const { return displayTitle(m_item); }

    const std::optional<QImage>& thumbnail() const { return m_thumbnail; }
    // True from the start of a thumbnail load until its result (an image or none) is stored.
    bool isLoadingThumbnail() const { return !m_thumbnailTask.isFinished(); }
    bool isEditingTitle() const { return m_isEditingTitle; }
    QString editingTitle() const;
    void setEditingTitle(const QString& text);
    bool isAddingTag() const { return m_isAddingTag; }
    QString newTagText() const;
    void setNewTagText(const QString& text);

    void beginTitleEdit();
    // Renames to the trimmed text when it is not blank; closes the field in every case.
    void commitTitleEdit();
    // Escape: closes the field, keeps the title.
    void cancelTitleEdit();
    void beginAddingTag();
    // Adds the trimmed text when it is not blank and closes the popover; a blank text does
    // nothing.
    void commitNewTag();
    // The popover was dismissed (click outside, Escape).
    void dismissTagPopover();

    // Loads the thumbnail through the store into thumbnail(); the task is cancelled when the
    // cell goes away or its record changes.
    void loadThumbnail();

    // For tests and the window.
    QLineEdit* titleField() const { return m_titleField; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QToolButton* pencilButton() const { return m_pencilButton; }
    QLabel* summaryLabel() const { return m_summaryLabel; }
    QLabel* timeLabel() const { return m_timeLabel; }
    QWidget* tagsRow() const { return m_tagsRow; }
    QToolButton* addTagButton() const { return m_addTagButton; }
    QFrame* tagPopover() const { return m_popover; }
    QLineEdit* tagField() const { return m_tagField; }
    QPushButton* addButton() const { return m_addButton; }

    // The name assistive tools read: the title and the time of day.
    QString accessibleText() const;
    // What Return, the menu key and Delete do, and the accessibility actions.
    void requestOpen() { Q_EMIT openRequested(); }
    void requestMenu();
    void requestDelete() { Q_EMIT deleteRequested(); }
    static inline const QString deleteActionName = QStringLiteral("Delete");

    static QString trimSpacesAndTabs(const QString& text);
    // The time of day in the user's short time style, without seconds and without the date.
    static QString timeText(const QDateTime& timestamp);

Q_SIGNALS:
    void clicked();
    void doubleClicked();
    void contextMenuRequested(const QPoint& globalPosition);
    void thumbnailChanged();
    // The cell took the keyboard.
    void focused();
    void openRequested();
    void deleteRequested();
    // An arrow key: the cell `columns` to the side and `rows` down (negative: up, left).
    void stepRequested(int columns, int rows);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class ThumbnailArea;
    void buildTags();
    void refresh();
    void setThumbnail(std::optional<QImage> image);

    ScreenshotItem m_item;
    bool m_isSelected;
    AppState& m_appState;
    HistoryThumbnailStore& m_thumbnails;

    std::optional<QImage> m_thumbnail;
    bool m_isEditingTitle = false;
    bool m_isAddingTag = false;
    TaskHandle m_thumbnailTask;

    ThumbnailArea* m_thumbnailArea = nullptr;
    QLineEdit* m_titleField = nullptr;
    QWidget* m_titleRow = nullptr;
    QLabel* m_titleLabel = nullptr;
    QToolButton* m_pencilButton = nullptr;
    QLabel* m_summaryLabel = nullptr;
    QLabel* m_timeLabel = nullptr;
    QWidget* m_tagsRow = nullptr;
    FlowLayout* m_flow = nullptr;
    QToolButton* m_addTagButton = nullptr;
    QFrame* m_popover = nullptr;
    QLineEdit* m_tagField = nullptr;
    QPushButton* m_addButton = nullptr;
};

}  // namespace tavrine
