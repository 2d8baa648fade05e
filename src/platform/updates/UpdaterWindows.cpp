/*
 * Builds the small windows that report on a check for updates and keeps track of the current one.
 * Each show method gets a window with icon, heading and message from makeFrame, adds its own
 * widgets and buttons, and passes the result through finishFrame and then present, in that order
 * because present centres the window by its final size. Button handlers close the window and then
 * run the caller's callback where there is one. A closed window deletes itself, and m_window,
 * being a QPointer, then turns null on its own.
 */
#include "platform/updates/UpdaterWindows.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace tavrine {

namespace {

QIcon applicationIcon() {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) icon = QIcon(QStringLiteral(":/icons/tavrine.svg"));
    return icon;
}

// Plain text is forced because QLabel otherwise guesses the format and renders whatever looks like
// rich text; versions and messages must show exactly as written.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAccessibleName(text);
    return label;
}

// The frame every updater window shares: the app's icon on the left, a bold heading, the
// message, then whatever the caller adds below, and the buttons.
struct UpdaterWindowFrame {
    // The window has no parent and owns the layout and the button box, so deleting it frees all
    // three.
    QWidget* window = nullptr;
    QVBoxLayout* body = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

// An empty message gets no label, which is how the checking window has just its heading above the
// progress bar. The button box is created here but enters the layout only in finishFrame, so it
// ends up below whatever the caller adds to body in between.
UpdaterWindowFrame makeFrame(const QString& objectName, const QString& heading,
                             const QString& message) {
    UpdaterWindowFrame frame;
    auto* window = new QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    window->setObjectName(objectName);
    window->setWindowTitle(QStringLiteral("Software Update"));
    // Callers hold a raw pointer and never delete it; this attribute is what frees the window once
    // it is closed.
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->setWindowIcon(applicationIcon());

    auto* outer = new QHBoxLayout(window);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);
    auto* icon = new QLabel(window);
    icon->setPixmap(applicationIcon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    icon->setFixedWidth(72);
    icon->setAccessibleName(QStringLiteral("Tavrine"));
    outer->addWidget(icon, 0, Qt::AlignTop);

    auto* body = new QVBoxLayout();
    body->setSpacing(8);
    auto* title = plainLabel(heading, window);
    title->setObjectName(QStringLiteral("updateHeading"));
    QFont font = title->font();
    font.setBold(true);
    // Scaled from the label's own font, so the heading follows the desktop's text size: 10 pt
    // becomes 11.5 pt.
    font.setPointSizeF(font.pointSizeF() * 1.15);
    title->setFont(font);
    body->addWidget(title);
    if (!message.isEmpty()) {
        auto* text = plainLabel(message, window);
        text->setObjectName(QStringLiteral("updateMessage"));
        body->addWidget(text);
    }
    // The stretch gives the text all the width the icon leaves: in a 360-pixel window, 360 - 40
    // (margins) - 16 (spacing) - 72 (icon) = 232 pixels.
    outer->addLayout(body, 1);

    frame.window = window;
    frame.body = body;
    frame.buttons = new QDialogButtonBox(window);
    return frame;
}

QPushButton* addButton(QDialogButtonBox* box, const QString& text, const QString& objectName,
                       QDialogButtonBox::ButtonRole role) {
    QPushButton* button = box->addButton(text, role);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    return button;
}

// Must run after the caller has filled body, since the buttons are appended last, and before
// present, which reads the size that adjustSize settles here.
void finishFrame(UpdaterWindowFrame& frame, int width) {
    frame.body->addStretch(1);
    frame.body->addWidget(frame.buttons);
    frame.window->setFixedWidth(width);
    frame.window->adjustSize();
}

}  // namespace

UpdaterWindows::~UpdaterWindows() {
    // No parent would free a window that is still open. deleteLater waits for the event loop, so
    // the widget survives if this destructor is reached from one of its own button handlers.
    if (m_window) m_window->deleteLater();
}

void UpdaterWindows::present(QWidget* window, bool activate) {
    // The old window is closed before m_window is overwritten, because afterwards nothing here
    // would point to it.
    if (m_window && m_window != window) {
        m_window->setAttribute(Qt::WA_DeleteOnClose, true);
        m_window->close();
    }
    m_window = window;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // With an available area of x 0 to 1919 the centre is 959, so a 460-pixel window starts at
        // 959 - 230 = 729.
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    // Qt reads this attribute while showing the window, so it has to be set before show(). The
    // raise() below still puts a gentle window on top without giving it focus.
    if (!activate) window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->show();
    window->raise();
    if (activate) window->activateWindow();
}

void UpdaterWindows::showCheckingForUpdates(std::function<void()> cancel) {
    UpdaterWindowFrame frame = makeFrame(QStringLiteral("updateCheckingWindow"),
                                         QStringLiteral("Checking for updates…"), QString());
    auto* progress = new QProgressBar(frame.window);
    // A range of 0 to 0 makes the bar show a busy animation, as the check reports no progress.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Checking for updates"));
    frame.body->addWidget(progress);
    QPushButton* button =
        addButton(frame.buttons, QStringLiteral("Cancel"), QStringLiteral("cancelUpdateCheck"),
                  QDialogButtonBox::RejectRole);
    QWidget* window = frame.window;
    // The handler keeps its own copy of cancel because it runs after this method has returned.
    // Closing first is possible since deletion on close is deferred to the event loop: the handler
    // and its copies are still there for the call.
    QObject::connect(button, &QPushButton::clicked, window, [window, cancel] {
        window->close();
        if (cancel) cancel();
    });
    finishFrame(frame, 360);
    present(window, true);
}

void UpdaterWindows::dismissCheckingForUpdates() {
    // The object name tells whether the current window is still the progress one, so a call that
    // comes after an outcome has been shown leaves that outcome open.
    if (m_window && m_window->objectName() == QLatin1String("updateCheckingWindow")) {
        m_window->close();
        // Deletion is deferred, so the QPointer would go on returning the closed window until the
        // event loop runs; clearing it makes window() null at once.
        m_window = nullptr;
    }
}

void UpdaterWindows::showUpdateFound(const ReleaseItem& item, const QString& currentVersion,
                                     bool gentle, std::function<void()> openPage) {
    // The two-argument arg() fills both places in a single pass, so a version text that itself
    // contained "%2" would not be substituted again.
    UpdaterWindowFrame frame = makeFrame(
        QStringLiteral("updateFoundWindow"),
        QStringLiteral("A new version of Tavrine is available!"),
        QStringLiteral("Tavrine %1 is now available—you have %2. Its release page tells you "
                       "how to install it.")
            .arg(item.displayVersion, currentVersion));
    if (!item.notes.isEmpty()) {
        auto* notesHeading = plainLabel(QStringLiteral("Release notes:"), frame.window);
        QFont font = notesHeading->font();
        font.setBold(true);
        notesHeading->setFont(font);
        frame.body->addWidget(notesHeading);
        auto* notes = new QPlainTextEdit(item.notes, frame.window);
        notes->setObjectName(QStringLiteral("releaseNotes"));
        notes->setReadOnly(true);
        notes->setAccessibleName(QStringLiteral("Release notes"));
        // The fixed height keeps long notes from stretching the window; they scroll inside the box
        // instead.
        notes->setFixedHeight(110);
        frame.body->addWidget(notes);
    }
    QPushButton* later = addButton(frame.buttons, QStringLiteral("Remind Me Later"),
                                   QStringLiteral("remindMeLater"), QDialogButtonBox::RejectRole);
    QPushButton* open = addButton(frame.buttons, QStringLiteral("Open Release Page"),
                                  QStringLiteral("openReleasePage"), QDialogButtonBox::AcceptRole);
    open->setDefault(true);
    QWidget* window = frame.window;
    QObject::connect(later, &QPushButton::clicked, window, [window] { window->close(); });
    QObject::connect(open, &QPushButton::clicked, window, [window, openPage] {
        window->close();
        if (openPage) openPage();
    });
    finishFrame(frame, 460);
    present(window, !gentle);
}

// An empty message leaves the title standing alone, as makeFrame then adds no message label.
void UpdaterWindows::showUpdateNotFound(const QString& title, const QString& message) {
    UpdaterWindowFrame frame = makeFrame(QStringLiteral("updateNotFoundWindow"), title, message);
    QPushButton* ok = addButton(frame.buttons, QStringLiteral("OK"), QStringLiteral("updateOK"),
                                QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QWidget* window = frame.window;
    QObject::connect(ok, &QPushButton::clicked, window, [window] { window->close(); });
    finishFrame(frame, 400);
    present(window, true);
}

void UpdaterWindows::showUpdateError(const QString& message) {
    UpdaterWindowFrame frame =
        makeFrame(QStringLiteral("updateErrorWindow"), QStringLiteral("Update Error!"), message);
    // The button shares its object name with the one in the not-found window, so a search by name
    // has to start from the right window.
    QPushButton* ok = addButton(frame.buttons, QStringLiteral("OK"), QStringLiteral("updateOK"),
                                QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QWidget* window = frame.window;
    QObject::connect(ok, &QPushButton::clicked, window, [window] { window->close(); });
    finishFrame(frame, 400);
    present(window, true);
}

}  // namespace tavrine
