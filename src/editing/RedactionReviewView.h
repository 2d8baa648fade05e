#pragma once

#include <QColor>
#include <QCoroTask>
#include <QFont>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "editing/RedactionReviewModel.h"
#include "model/PIIDetectionResult.h"
#include "platform/ui/SingleWindowPresenter.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tavrine {

class AppState;
class ProcessedScreenshot;

// The review of one screenshot's personal-data findings: the screenshot (the masked image once
// rendered), one toggle per finding with its kind badge and masked text, and the actions Cancel,
// Redact All and Redact Selected (N), then Done, which saves the masked image over the
// screenshot's file (or where the user picks), copies it and closes. Done first puts the masked
// image in place of Tavrine's copy of the capture on the clipboard, when the clipboard still
// holds that copy, whatever then becomes of the file (saved, the save dialog cancelled, the save
// failed). The selection is taken when a redaction starts and cannot change afterwards, so the
// count reported after Done is always the number of findings the saved image masks. Main thread;
// the render runs off it.
class RedactionReviewView final : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        // The status line.
        AppState* appState = nullptr;
        // Writes the masked image as the screenshot's edited version of the given kind and
        // returns the screenshot as saved (whose record then forgets what was read from the
        // unmasked pixels); throws CancellationError when the user dismissed the save dialog,
        // anything else when the save failed.
        std::function<QCoro::Task<std::shared_ptr<ProcessedScreenshot>>(
            QImage, std::shared_ptr<ProcessedScreenshot>, QString kind)>
            saveDerivedImage;
        // Puts the image on the clipboard; throws when that fails.
        std::function<void(const QImage&)> copyImage;
        // When the clipboard still holds the copy Tavrine made of the capture, puts the given
        // version of the capture (the masked one) there in its place, in the same
        // representations; true when it did. Throws when the write fails (the clipboard is then
        // left cleared).
        std::function<QCoro::Task<bool>(std::shared_ptr<ProcessedScreenshot>)> replaceCopiedCapture;
        // Closes the window this view is in.
        std::function<void()> closeWindow;
        // The render; empty: the redaction renderer on the thread pool.
        RedactionReviewModel::RedactOperation redact;
    };

    static inline const QString kindWord = QStringLiteral("redacted");

    // Every finding starts selected. Throws std::invalid_argument without a state, a save, a copy
    // or a replacement of the clipboard's copy.
    RedactionReviewView(std::shared_ptr<ProcessedScreenshot> screenshot,
                        QList<PIIDetection> detections, Dependencies dependencies,
                        QWidget* parent = nullptr);
    ~RedactionReviewView() override;

    // The badge of a kind: its text value with the first letter in upper case and the rest in
    // lower case ("Creditcard"), and its colour.
    static QString kindBadgeText(PIIType type);
    static QColor kindColour(PIIType type);
    static QPixmap kindBadge(PIIType type, const QFont& font, qreal devicePixelRatio);
    // The boxes of the selected findings, by ascending index.
    static QList<QRectF> selectedBoxes(const QSet<int>& selection,
                                       const QList<PIIDetection>& detections);
    static QString redactSelectedTitle(qsizetype count);
    static QString redactedMessage(qsizetype count);
    // "Redaction failed: " and the reason.
    static QString renderFailedMessage(const QString& reason);

    // The actions, as their buttons and keys run them.
    void redactAll();
    void redactSelected();
    void saveRedacted();
    void cancel();

    const std::shared_ptr<ProcessedScreenshot>& screenshot() const { return m_screenshot; }
    const QList<PIIDetection>& detections() const { return m_detections; }
    const QSet<int>& selectedIndices() const { return m_selected; }
    // The number of findings the rendered image masks; -1 before a redaction started.
    qsizetype appliedCount() const { return m_appliedCount; }
    bool isSelectionFrozen() const { return m_appliedCount >= 0; }
    bool isSaving() const { return m_isSaving; }
    const RedactionReviewModel& model() const { return *m_model; }
    // What the image area shows: the screenshot, then the masked image.
    QImage displayedImage() const;

    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* redactAllButton() const { return m_redactAll; }
    QPushButton* redactSelectedButton() const { return m_redactSelected; }
    QPushButton* doneButton() const { return m_done; }
    const QList<QCheckBox*>& findingToggles() const { return m_toggles; }
    QWidget* progressRow() const { return m_progressRow; }
    QLabel* failureLabel() const { return m_failureLabel; }
    QScrollArea* findingsList() const { return m_findings; }

private:
    void buildFindings();
    void setSelected(int index, bool selected);
    void applySelection();
    void updateControls();
    void reportRenderFailure();

    std::shared_ptr<ProcessedScreenshot> m_screenshot;
    QList<PIIDetection> m_detections;
    Dependencies m_deps;
    // Shared with a render that may outlive the view.
    std::shared_ptr<RedactionReviewModel> m_model;
    QSet<int> m_selected;
    qsizetype m_appliedCount = -1;
    bool m_isSaving = false;

    QWidget* m_imageArea = nullptr;
    QScrollArea* m_findings = nullptr;
    QList<QCheckBox*> m_toggles;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_redactAll = nullptr;
    QPushButton* m_redactSelected = nullptr;
    QPushButton* m_done = nullptr;
    QWidget* m_progressRow = nullptr;
    QLabel* m_progressLabel = nullptr;
    QLabel* m_failureLabel = nullptr;
};

// The one review window of the process: its presenter and the views it shows.
class RedactionReviewController final {
public:
    explicit RedactionReviewController(RedactionReviewView::Dependencies dependencies);

    SingleWindowPresenter<RedactionReviewView>& presenter() { return m_presenter; }
    // A new view for the presenter; its Cancel and Done close the presenter's window.
    RedactionReviewView* makeView(std::shared_ptr<ProcessedScreenshot> screenshot,
                                  QList<PIIDetection> detections);

private:
    RedactionReviewView::Dependencies m_dependencies;
    SingleWindowPresenter<RedactionReviewView> m_presenter;
};

}  // namespace tavrine
