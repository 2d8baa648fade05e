/*
 * Turns the key presses that reach a read-only line edit into a stored shortcut. A click or focus
 * starts recording, which pauses the ShortcutCenter; key presses then cancel, clear, show the held
 * modifiers, or go through shortcutForKeyEvent and a check for another holder before they are
 * stored. m_recording pairs each pause with one release, so it may change only in startRecording
 * and stopRecording. The text comes from refresh, except while keys are held or refused.
 */
#include "platform/x11/ShortcutRecorder.h"

#include <QAction>
#include <QKeyEvent>
#include <QStyle>

#include "platform/x11/KeyGrabber.h"
#include "platform/x11/ShortcutCenter.h"

namespace tavrine {

// The center is kept by reference and used again in the destructor, so it must outlive the
// control.
ShortcutRecorder::ShortcutRecorder(ShortcutCenter& center, QString name, QWidget* parent)
    : QLineEdit(parent), m_center(center), m_name(std::move(name)) {
    // Reads m_name, not name: the parameter has already been moved from.
    setObjectName(QStringLiteral("shortcutRecorder_") + m_name);
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Focus starts a recording, so focus by click alone keeps Tab from starting one while the user
    // moves through a window.
    setFocusPolicy(Qt::ClickFocus);
    QAction* clear = addAction(style()->standardIcon(QStyle::SP_LineEditClearButton),
                               QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clearShortcut"));
    clear->setToolTip(tr("Clear"));
    connect(clear, &QAction::triggered, this, [this] {
        // Comes before the change, since refresh shows the recording prompt for as long as
        // m_recording is set.
        stopRecording();
        m_center.setShortcut(m_name, std::nullopt);
    });
    m_changeConnection =
        connect(&m_center, &ShortcutCenter::shortcutChanged, this, [this](const QString& n) {
            // The signal carries the name that changed; other names leave this field alone.
            if (n == m_name) refresh();
        });
    refresh();
}

// Lifts a pause that would otherwise outlast the control. stopRecording is not used because it
// would also redraw and emit recordingChanged from an object being destroyed.
ShortcutRecorder::~ShortcutRecorder() {
    if (m_recording) m_center.setPaused(false);
}

std::optional<Shortcut> ShortcutRecorder::shortcutForKeyEvent(int qtKey,
                                                              Qt::KeyboardModifiers modifiers,
                                                              quint32 nativeScanCode) {
    std::optional<int> code;
    // The key itself, without what Shift makes of it: Shift+2 is the key 2, not "@".
    if (const quint32 sym = unshiftedKeysymForKeycode(nativeScanCode))
        code = shortcutkeys::carbonKeyCodeFor(sym);
    // Falls back to Qt's key when the scan code yields no keysym or one outside the table.
    if (!code)
        code = shortcutkeys::carbonKeyCodeForQtKey(qtKey, modifiers.testFlag(Qt::KeypadModifier));
    if (!code) return std::nullopt;
    const int mods = shortcutkeys::carbonModifiersForQt(modifiers);
    // Shift is left out on purpose: Shift+A is refused, while Shift+F5 passes as a function key.
    const bool hasChordModifier = mods & (carbon::controlKey | carbon::optionKey | carbon::cmdKey);
    if (!hasChordModifier && !shortcutkeys::isFunctionKey(*code)) return std::nullopt;
    return Shortcut{*code, mods};
}

void ShortcutRecorder::refresh() {
    if (m_recording) {
        setText(QString());
        setPlaceholderText(tr("Press shortcut"));
        return;
    }
    setPlaceholderText(tr("Record Shortcut"));
    const auto s = m_center.shortcut(m_name);
    setText(s ? s->displayText() : QString());
}

void ShortcutRecorder::startRecording() {
    // A click can bring both focusInEvent and mousePressEvent; the second call ends here, so the
    // pause is requested once per recording.
    if (m_recording) return;
    m_recording = true;
    m_center.setPaused(true);
    refresh();
    Q_EMIT recordingChanged(true);
}

void ShortcutRecorder::stopRecording() {
    // Makes repeated calls harmless: keyPressEvent calls clearFocus, whose focusOutEvent may
    // already have stopped the recording.
    if (!m_recording) return;
    m_recording = false;
    m_center.setPaused(false);
    refresh();
    Q_EMIT recordingChanged(false);
}

// Needed beside focusInEvent because a field that already has focus gets no new focus event when
// clicked.
void ShortcutRecorder::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    startRecording();
}

void ShortcutRecorder::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    startRecording();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    stopRecording();
}

namespace {

// The modifier a modifier key stands for; none for any other key.
Qt::KeyboardModifiers modifierOfKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
            return Qt::ShiftModifier;
        case Qt::Key_Control:
            return Qt::ControlModifier;
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
            return Qt::AltModifier;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return Qt::MetaModifier;
        default:
            return Qt::NoModifier;
    }
}

}  // namespace

void ShortcutRecorder::showHeldModifiers(int carbonModifiers) {
    if (carbonModifiers == 0) {
        setText(QString());
        return;
    }
    // Code -1 has no row in the key table, so displayText ends in "?": 0x1800 gives "Ctrl+Alt+?",
    // shown as "Ctrl+Alt+".
    QString partial = Shortcut{-1, carbonModifiers}.displayText();
    partial.chop(1);  // the "?" of the missing key
    setText(partial);
}

void ShortcutRecorder::keyReleaseEvent(QKeyEvent* event) {
    if (!m_recording) return QLineEdit::keyReleaseEvent(event);
    event->accept();
    // A released modifier leaves the field: what shows is what is still held.
    const Qt::KeyboardModifiers released = modifierOfKey(event->key());
    // Masking out the released key gives the right text whether or not the event still reports it
    // as held. Releasing Alt from Ctrl+Alt leaves "Ctrl+".
    if (released != Qt::NoModifier)
        showHeldModifiers(shortcutkeys::carbonModifiersForQt(event->modifiers() & ~released));
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (!m_recording) return QLineEdit::keyPressEvent(event);
    event->accept();
    const int key = event->key();
    // The keypad flag is dropped for the tests of bare keys below; shortcutForKeyEvent gets the
    // unmasked modifiers because it needs the flag.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (key == Qt::Key_Escape && mods == Qt::NoModifier) {
        clearFocus();
        stopRecording();
        return;
    }
    // Only the bare keys clear; Ctrl+Delete goes on and can be recorded.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && mods == Qt::NoModifier) {
        clearFocus();
        stopRecording();
        m_center.setShortcut(m_name, std::nullopt);
        return;
    }
    if (modifierOfKey(key) != Qt::NoModifier) {
        // Only modifiers so far: show them while the user goes on.
        showHeldModifiers(shortcutkeys::carbonModifiersForQt(event->modifiers()));
        return;
    }
    const auto shortcut = shortcutForKeyEvent(key, event->modifiers(), event->nativeScanCode());
    if (!shortcut) {
        // Nothing of the refused keys stays in the field; the user goes on recording.
        setText(QString());
        Q_EMIT refused(tr("Use Ctrl, Alt or Super with the key"));
        return;
    }
    if (const auto other = m_center.nameUsing(*shortcut, m_name)) {
        setText(QString());
        Q_EMIT refused(tr("This shortcut is already in use"));
        Q_EMIT alreadyInUse(*shortcut, *other);
        return;
    }
    // Recording ends before the new value is stored, so a refresh caused by the change shows the
    // shortcut and not the prompt.
    clearFocus();
    stopRecording();
    m_center.setShortcut(m_name, *shortcut);
}

}  // namespace tavrine
