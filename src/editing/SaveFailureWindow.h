#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <memory>

#include "capture/pipeline/SaveFailureReporter.h"

class QLabel;
class QPushButton;

namespace tavrine {

class OwnWindowRegistry;

// Our own window for a capture whose save failed, where the desktop shows no notification or the
// user picked the Save that failed: the folder, the reason in the system's words, "Save As..." and
// "Close". It comes up above other windows in the top-right corner of the screen under the
// pointer, where a desktop's notifications appear, without taking the keyboard from the window
// the user types in; it is an ordinary window otherwise, in the window list, so the keyboard
// reaches it (Alt+Tab), Tab moves between its controls, Return picks Save As and Escape closes it
// once the user confirms that the capture may go. Every text is plain. Main thread.
class SaveFailureWindow final : public QDialog {
    Q_OBJECT
public:
    static inline const QString title = QStringLiteral("Screenshot not saved");
    static constexpr int edgeInset = 20;

    // The window behind the reporter's handle; registry (may be null) keeps it out of our own
    // captures. The handle closes the window when it goes.
    static std::unique_ptr<SaveFailureNoticeWindow> make(SaveFailureNoticeWindow::Actions actions,
                                                         OwnWindowRegistry* registry);

    explicit SaveFailureWindow(SaveFailureNoticeWindow::Actions actions, QWidget* parent = nullptr);

    void showFailure(const QString& folder, const QString& reason);
    void setOutcome(const QString& text);
    // What else the user should know, on a line of its own under the reason; hidden when empty.
    void setNote(const QString& text);
    void setSaveAsEnabled(bool enabled);

    // Where it goes on a screen's available area.
    static QPoint origin(const QRect& availableGeometry, const QSize& size);

    QLabel* folderLabel() const { return m_folder; }
    QLabel* reasonLabel() const { return m_reason; }
    QLabel* outcomeLabel() const { return m_outcome; }
    QLabel* noteLabel() const { return m_note; }
    QPushButton* saveAsButton() const { return m_saveAs; }
    QPushButton* closeButton() const { return m_close; }
    // The question Close asks while it is up, else null.
    QMessageBox* discardQuestion() const { return m_discardQuestion; }

    // Close, Escape and the window manager's close button: the capture was saved nowhere, so
    // the window asks first and closes only on Discard.
    void reject() override;

private:
    void place();

    SaveFailureNoticeWindow::Actions m_actions;
    QLabel* m_folder = nullptr;
    QLabel* m_reason = nullptr;
    QLabel* m_outcome = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_saveAs = nullptr;
    QPushButton* m_close = nullptr;
    QPointer<QMessageBox> m_discardQuestion;
    bool m_placed = false;
};

}  // namespace tavrine
