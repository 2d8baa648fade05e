#pragma once

#include <QLineEdit>
#include <QString>
#include <optional>

#include "platform/x11/ShortcutKeys.h"

class QKeyEvent;
class QToolButton;

namespace tavrine {

class ShortcutCenter;

// The control that records a named shortcut: click it and press a combination. Escape cancels,
// Backspace or Delete clears, the clear button clears. A combination needs Ctrl, Alt or Super
// unless its key is a function key; one that another name already uses is refused. A refused
// combination changes nothing stored: the control goes on recording, shows no keys of it, and
// says why through refused (and alreadyInUse, naming the holder). While it records, the global
// shortcuts are paused so that the keys reach it.
class ShortcutRecorder : public QLineEdit {
    Q_OBJECT
public:
    ShortcutRecorder(ShortcutCenter& center, QString name, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    const QString& shortcutName() const { return m_name; }
    bool isRecording() const { return m_recording; }

    // The combination a key event asks for, or nothing for a key that is not allowed alone.
    static std::optional<Shortcut> shortcutForKeyEvent(int qtKey, Qt::KeyboardModifiers modifiers,
                                                       quint32 nativeScanCode);

Q_SIGNALS:
    void recordingChanged(bool recording);
    // A combination was refused; the text says why.
    void refused(const QString& reason);
    // The combination was refused because the shortcut of holderName already is that combination.
    void alreadyInUse(const tavrine::Shortcut& shortcut, const QString& holderName);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void startRecording();
    void stopRecording();
    void refresh();
    // While recording: the modifiers held so far ("Ctrl+Alt+"), or nothing.
    void showHeldModifiers(int carbonModifiers);

    ShortcutCenter& m_center;
    QString m_name;
    bool m_recording = false;
    QMetaObject::Connection m_changeConnection;
};

}  // namespace tavrine
