/*
 * Builds and drives the dialog that reports a failed save, and passes the user's choice back
 * through the two actions it was given. make creates the window and returns a handle; calls on the
 * handle reach the window for as long as it exists, and dropping the handle takes the window down.
 * showFailure fills in the texts, sizes the window to them, and places it before it is first
 * shown. Closing runs through reject, which asks a question first; Discard leads to the base
 * class's reject, whose finished signal runs the closed action.
 */
#include "editing/SaveFailureWindow.h"

#include <QApplication>
#include <QCursor>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

namespace {

// The window takes its size from its content between these two widths, so a long unwrapped path
// can widen it to 760 and no further.
constexpr int kMinimumWidth = 440;
constexpr int kMaximumWidth = 760;

// Sets the format before the text, so that a folder name or reason containing something like "<b>"
// is shown as it stands and not read as markup. The parent owns the label.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

// The reporter's handle: lets go of the window on a later turn, as the window may be the one
// telling it that it was closed.
class WindowHandle final : public SaveFailureNoticeWindow {
public:
    explicit WindowHandle(SaveFailureWindow* window) : m_window(window) {}
    ~WindowHandle() override {
        // The pointer clears itself when the window is destroyed by other means, so each call
        // through the handle tests it first.
        if (!m_window) return;
        // Hiding takes the window off the screen at once, while the deletion waits for the event
        // loop. hide() does not emit finished, so dropping the handle does not run the closed
        // action.
        m_window->hide();
        m_window->deleteLater();
    }
    void present(const QString& folder, const QString& reason) override {
        if (m_window) m_window->showFailure(folder, reason);
    }
    void setOutcome(const QString& text) override {
        if (m_window) m_window->setOutcome(text);
    }
    void setNote(const QString& text) override {
        if (m_window) m_window->setNote(text);
    }
    void setSaveAsEnabled(bool enabled) override {
        if (m_window) m_window->setSaveAsEnabled(enabled);
    }

private:
    QPointer<SaveFailureWindow> m_window;
};

}  // namespace

std::unique_ptr<SaveFailureNoticeWindow> SaveFailureWindow::make(
    SaveFailureNoticeWindow::Actions actions, OwnWindowRegistry* registry) {
    // Created without a parent: the handle returned below is what gets the window deleted.
    auto* window = new SaveFailureWindow(std::move(actions));
    // Registered while still hidden, so the registry knows the window before it can appear on the
    // screen.
    if (registry) registry->registerWindow(window);
    return std::make_unique<WindowHandle>(window);
}

SaveFailureWindow::SaveFailureWindow(SaveFailureNoticeWindow::Actions actions, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint),
      m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("save-failure-window"));
    setWindowTitle(title);
    setAccessibleName(title);
    setAccessibleDescription(QStringLiteral("Tavrine could not save a screenshot"));
    // Seen above the others, but the keyboard stays where the user types.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window comes up through show(), so the call that reports the failure returns at once and
    // the rest of the application stays usable.
    setModal(false);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    auto* icon = new QLabel(this);
    icon->setTextFormat(Qt::PlainText);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(40, 40));
    icon->setAccessibleName(QStringLiteral("Warning"));
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(8);
    auto* heading = plainLabel(title, this);
    heading->setObjectName(QStringLiteral("save-failure-heading"));
    // A copy of the label's own font, so family and size follow the desktop's choice: 10 pt
    // becomes 11.5 pt bold.
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    heading->setAccessibleName(title);
    column->addWidget(heading);
    column->addWidget(plainLabel(
        QStringLiteral("Tavrine could not save the screenshot in its save folder."), this));

    auto* facts = new QFormLayout();
    facts->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    facts->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    m_folder = plainLabel(QString(), this);
    // A path breaks at no space: the window grows to show it (and the reason) whole, up to its
    // widest.
    m_folder->setWordWrap(false);
    m_folder->setObjectName(QStringLiteral("save-failure-folder"));
    // A label that shows a value is read out as that value (its name is its text); its caption
    // says what the value is, as the label it is labelled by.
    m_folder->setAccessibleDescription(QStringLiteral("Folder"));
    // Read and copied with the mouse or the keyboard (Tab reaches it).
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_reason = plainLabel(QString(), this);
    m_reason->setWordWrap(false);
    m_reason->setObjectName(QStringLiteral("save-failure-reason"));
    m_reason->setAccessibleDescription(QStringLiteral("Reason"));
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QLabel* folderCaption = plainLabel(QStringLiteral("Folder:"), this);
    folderCaption->setBuddy(m_folder);
    QLabel* reasonCaption = plainLabel(QStringLiteral("Reason:"), this);
    reasonCaption->setBuddy(m_reason);
    facts->addRow(folderCaption, m_folder);
    facts->addRow(reasonCaption, m_reason);
    column->addLayout(facts);
    m_note = plainLabel(QString(), this);
    m_note->setObjectName(QStringLiteral("save-failure-note"));
    // Hidden until setNote brings a text, so that an empty line takes no room in the column.
    m_note->hide();
    column->addWidget(m_note);

    column->addWidget(plainLabel(QStringLiteral("Choose Save As... to save it somewhere else, or "
                                                "choose another save folder in Preferences."),
                                 this));
    m_outcome = plainLabel(QString(), this);
    m_outcome->setObjectName(QStringLiteral("save-failure-outcome"));
    m_outcome->hide();
    column->addWidget(m_outcome);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setObjectName(QStringLiteral("save-failure-close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    // Push buttons in a dialog are auto-default, which makes Return press the one that has the
    // focus. Turned off here, so Return still means Save As while Close is focused.
    m_close->setAutoDefault(false);
    m_saveAs = new QPushButton(QStringLiteral("Save As..."), this);
    m_saveAs->setObjectName(QStringLiteral("save-failure-save-as"));
    m_saveAs->setAccessibleName(QStringLiteral("Save As..."));
    m_saveAs->setAccessibleDescription(QStringLiteral("Save the screenshot somewhere else"));
    m_saveAs->setDefault(true);
    buttons->addWidget(m_close);
    buttons->addWidget(m_saveAs);
    column->addLayout(buttons);
    row->addLayout(column, 1);

    // Tab order is a chain of pairs: Save As, Close, folder, reason. Without it Tab would follow
    // the order of creation, with the two text fields first.
    setTabOrder(m_saveAs, m_close);
    setTabOrder(m_close, m_folder);
    setTabOrder(m_folder, m_reason);
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);

    // Pressing Save As leaves the window open and the action in place, so it can be pressed again
    // after another failure. An unset action is ignored.
    connect(m_saveAs, &QPushButton::clicked, this, [this] {
        if (m_actions.saveAs) m_actions.saveAs();
    });
    // Close, Escape and the window manager's close button all end in reject(); the window closes
    // once, on the user's Discard.
    connect(m_close, &QPushButton::clicked, this, &SaveFailureWindow::reject);
    // The action is moved out before it runs, so a second finished signal finds nothing to call.
    // The action may drop the handle while it runs: the window then gets deleted on a later turn,
    // not under this call.
    connect(this, &QDialog::finished, this, [this] {
        if (auto closed = std::exchange(m_actions.closed, nullptr)) closed();
    });
}

// Does not close the window itself: it puts up a question and returns, and the answer arrives in
// the finished handler below.
void SaveFailureWindow::reject() {
    // A second Close or Escape while the question is up brings that question forward instead of
    // stacking another.
    if (m_discardQuestion) {
        m_discardQuestion->raise();
        m_discardQuestion->activateWindow();
        return;
    }
    auto* question = new QMessageBox(this);
    question->setObjectName(QStringLiteral("save-failure-discard-question"));
    question->setIcon(QMessageBox::Warning);
    question->setWindowTitle(title);
    question->setTextFormat(Qt::PlainText);
    question->setText(QStringLiteral("Discard the screenshot?"));
    question->setInformativeText(
        QStringLiteral("It was not saved anywhere. Keep it to save it with Save As..."));
    QPushButton* discard =
        question->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setAccessibleName(QStringLiteral("Discard"));
    QPushButton* keep = question->addButton(QStringLiteral("Keep"), QMessageBox::RejectRole);
    keep->setAccessibleName(QStringLiteral("Keep"));
    // Keep is both the default and the escape button, so Return, Escape or closing the question
    // all leave the screenshot alone. Losing it takes a deliberate Discard.
    question->setDefaultButton(keep);
    question->setEscapeButton(keep);
    // Wide enough that its sentences read in a line or two.
    if (auto* grid = qobject_cast<QGridLayout*>(question->layout()))
        grid->addItem(new QSpacerItem(360, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    // Blocks this window only; the application's other windows keep working while the question is
    // open.
    question->setWindowModality(Qt::WindowModal);
    // Deleting the closed question also clears m_discardQuestion, so that the next Close can ask
    // afresh.
    question->setAttribute(Qt::WA_DeleteOnClose);
    m_discardQuestion = question;
    connect(question, &QMessageBox::finished, this, [this, question, discard] {
        // Calls the base class by name, since the override would ask the question again. The test
        // is on the button itself, so any other way of ending the question counts as Keep.
        if (question->clickedButton() == discard) QDialog::reject();
    });
    question->open();
}

// May be called again while the window is up: the texts and size change, but the window stays
// where it is.
void SaveFailureWindow::showFailure(const QString& folder, const QString& reason) {
    m_folder->setText(folder);
    m_reason->setText(reason);
    // Measured in the fonts it is drawn with, wrapped lines and all.
    ensurePolished();
    adjustSize();
    // Wrapped labels need a height that depends on the final width. With a width of 500 and a
    // height for it of 230 the window becomes 500 by 230; when the layout gives no such height
    // (-1), the adjusted one stays.
    resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : height());
    if (!isVisible()) {
        place();
        show();
    }
    raise();
    // Sets the focus inside the window without activating it: once the user switches to it, Return
    // picks Save As.
    m_saveAs->setFocus(Qt::OtherFocusReason);
}

void SaveFailureWindow::setOutcome(const QString& text) {
    m_outcome->setText(text);
    m_outcome->setVisible(!text.isEmpty());
    adjustSize();
    resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : height());
}

void SaveFailureWindow::setNote(const QString& text) {
    m_note->setText(text);
    m_note->setVisible(!text.isEmpty());
    // While hidden the size can wait, as showFailure measures the window with the note in it
    // before showing it.
    if (isVisible()) {
        adjustSize();
        resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : height());
    }
}

void SaveFailureWindow::setSaveAsEnabled(bool enabled) {
    m_saveAs->setEnabled(enabled);
}

// Top-right corner, inset from both edges. An area at (0, 0) that is 1920 wide and a window 500
// wide give x = 1920 - 500 - 20 = 1400 and y = 20. The area's own x and y are added so that
// screens beside or below the first work too.
QPoint SaveFailureWindow::origin(const QRect& availableGeometry, const QSize& size) {
    return {availableGeometry.x() + availableGeometry.width() - size.width() - edgeInset,
            availableGeometry.y() + edgeInset};
}

void SaveFailureWindow::place() {
    // Placed once: a later showing leaves the window where the user may have moved it.
    if (m_placed) return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    // Without a screen m_placed stays false, so the next showing tries again.
    if (!screen) return;
    m_placed = true;
    // Takes the larger of hint and current size in each direction: 480 by 220 and 500 by 210 give
    // 500 by 220, which keeps the right edge on the screen.
    move(origin(screen->availableGeometry(), sizeHint().expandedTo(size())));
}

}  // namespace tavrine
