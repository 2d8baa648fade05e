#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "history/store/HistorySearchModel.h"
#include "model/ScreenshotItem.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace tavrine {

class AppSettings;
class AppState;
class BriefNotice;
class HistoryKeyAccess;
class HistoryGridItem;
class HistoryThumbnailStore;
class Scheduler;

// Finds records by meaning: the ids of at most `limit` records whose stored embedding scores at
// least `minimumScore` against the text, best first. Implementations do the embedding and the
// store search off the main thread; `cancel` is set when the caller no longer wants the answer
// (the text changed), and the work under way for it stops.
class SemanticSearching {
public:
    virtual ~SemanticSearching() = default;
    virtual QCoro::Task<QList<QUuid>> search(QString text, int limit, double minimumScore,
                                             CancelToken cancel) = 0;
};

// The history window's content: a search bar, a lazily built grid of the matching records with
// their context menu, an empty-state message, and a footer with the count and "Clear History".
// While the history is not kept across restarts, a bar under the search bar says so and why,
// with "Try Again".
// Main thread.
class HistoryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int semanticSearchLimit = 10;
    // Chosen on texts the sentence encoder was not tuned on (bench/data/search_quality_screens.tsv
    // and search_quality_heldout.tsv): lower, more wrong screens come back; higher, right ones
    // are lost.
    static constexpr double semanticSearchMinimumScore = 0.25;
    static constexpr Milliseconds semanticSearchDelay{300};
    static constexpr int columnMinimumWidth = 160;
    static constexpr int columnMaximumWidth = 200;
    static constexpr int gridSpacing = 8;

    // A modal question with a destructive confirm button and "Cancel".
    struct Confirmation {
        QString title;
        QString message;
        QString confirmButton;
    };

    // Everything the view reaches outside itself. scheduler, settings, thumbnails and copyImage
    // are required; the other members have system defaults when empty.
    struct Dependencies {
        Scheduler* scheduler = nullptr;
        AppSettings* settings = nullptr;
        std::shared_ptr<SemanticSearching> semanticSearch;
        HistoryThumbnailStore* thumbnails = nullptr;
        // True when the user confirmed.
        std::function<QCoro::Task<bool>(const Confirmation&)> confirm;
        // Opens the file in its application, and shows it in its folder in a file manager; each
        // throws, with a sentence for the user, when nothing on this desktop can.
        std::function<void(const QString& path)> openFile;
        std::function<void(const QString& path)> revealFile;
        // Loads an image file off the main thread; none when missing or not an image.
        std::function<QCoro::Task<std::optional<QImage>>(QString path)> loadImage;
        // Writes the image to the clipboard; throws when the clipboard refuses it.
        std::function<void(const QImage&)> copyImage;
        // Whether the history is kept across restarts. Opening the view is a need of the
        // history; while it is not kept, the view says why and offers Try Again. None: the view
        // says nothing about it.
        HistoryKeyAccess* keyAccess = nullptr;
    };

    // Throws std::invalid_argument when a required dependency is missing.
    HistoryView(AppState& appState, Dependencies dependencies, QWidget* parent = nullptr);
    ~HistoryView() override;

    static const Logger& logger();

    // --- State --------------------------------------------------------------------------------
    QString searchText() const;
    void setSearchText(const QString& text);
    const std::optional<ScreenshotItem>& selectedItem() const { return m_selectedItem; }
    const std::optional<ScreenshotItem>& itemToDelete() const { return m_itemToDelete; }
    bool showClearHistoryConfirm() const { return m_showClearHistoryConfirm; }
    const QSet<QUuid>& semanticResults() const { return m_semanticResults; }
    // The records the grid shows: the search model's result for the current inputs.
    QList<ScreenshotItem> filteredScreenshots();
    HistorySearchModel& searchModel() { return m_searchModel; }

    // --- Record actions -----------------------------------------------------------------------
    void openFile(const ScreenshotItem& item);
    void revealInFinder(const ScreenshotItem& item);
    void copyImage(const ScreenshotItem& item);
    void select(const ScreenshotItem& item);
    // Shows the delete confirmation for the record; deletes it when confirmed.
    void askToDelete(const ScreenshotItem& item);
    // Shows the clear confirmation; clears the history when confirmed.
    void askToClearHistory();
    // The confirmation as a message box, window-modal over parent, without a nested event loop.
    static QCoro::Task<bool> confirmInMessageBox(QWidget* parent, Confirmation confirmation);
    // Open / Copy / Show in Folder / Delete for the record; the caller owns the menu.
    QMenu* makeContextMenu(const ScreenshotItem& item, QWidget* parent = nullptr);

    // Cancels the pending semantic search, empties the results and, for a non-empty text with
    // semantic search on, searches 300 ms later.
    void updateSemanticSearch(const QString& text);

    // --- Texts --------------------------------------------------------------------------------
    static QString countText(qsizetype count);
    static QString clearHistoryMessage(qsizetype count);
    static inline const QString noImageFileStatus =
        QStringLiteral("No image file recorded for this capture.");
    static inline const QString missingImageStatus =
        QStringLiteral("Image file is missing \u2014 it may have been moved or deleted from disk.");
    static inline const QString copiedImageStatus = QStringLiteral("Copied image");
    static inline const QString noOpenerStatus =
        QStringLiteral("No application is set up to open this screenshot.");
    static inline const QString noFileManagerStatus =
        QStringLiteral("No file manager is available to show this screenshot in its folder.");

    // --- Parts, for tests and the window ------------------------------------------------------
    QLineEdit* searchField() const { return m_searchField; }
    QToolButton* clearSearchButton() const { return m_clearSearchButton; }
    QLabel* emptyLabel() const { return m_emptyLabel; }
    QLabel* countLabel() const { return m_countLabel; }
    QPushButton* clearHistoryButton() const { return m_clearHistoryButton; }
    QScrollArea* scrollArea() const { return m_scrollArea; }
    // The bar that says the history is not kept, its two texts and its Try Again button.
    QWidget* keyBar() const { return m_keyBar; }
    QLabel* keyBarTitle() const { return m_keyBarTitle; }
    QLabel* keyBarMessage() const { return m_keyBarMessage; }
    QPushButton* tryAgainButton() const { return m_tryAgainButton; }
    bool showsGrid() const;
    // The cells built so far, by record id (only rows that have come into view are built).
    QList<HistoryGridItem*> builtCells() const;
    HistoryGridItem* cellFor(const QUuid& id) const;
    int columnCount() const;

    // The notice over this window that tells why an Open or Show in Folder failed; null until
    // one has.
    BriefNotice* notice() const { return m_notice; }

private:
    class Grid;
    void redraw();
    void updateKeyBar();
    // Runs a file action; its failure goes to the status line and to a notice over this window.
    void runFileAction(const std::function<void(const QString&)>& action, const QString& path,
                       const QString& fallbackText);

    AppState& m_appState;
    Dependencies m_env;

    std::optional<ScreenshotItem> m_selectedItem;
    std::optional<ScreenshotItem> m_itemToDelete;
    bool m_showClearHistoryConfirm = false;
    QSet<QUuid> m_semanticResults;
    TaskHandle m_semanticSearchTask;
    TaskHandle m_copyImageTask;
    BriefNotice* m_notice = nullptr;
    HistorySearchModel m_searchModel;

    QLineEdit* m_searchField = nullptr;
    QToolButton* m_clearSearchButton = nullptr;
    QWidget* m_keyBar = nullptr;
    QLabel* m_keyBarTitle = nullptr;
    QLabel* m_keyBarMessage = nullptr;
    QPushButton* m_tryAgainButton = nullptr;
    QStackedWidget* m_content = nullptr;
    QScrollArea* m_scrollArea = nullptr;
    Grid* m_grid = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QLabel* m_countLabel = nullptr;
    QPushButton* m_clearHistoryButton = nullptr;
};

}  // namespace tavrine
