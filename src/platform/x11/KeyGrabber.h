#pragma once

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <memory>
#include <vector>

namespace tavrine {

// One chord as X sees it: a keysym and the X core modifiers (Shift, Control, Mod1 = Alt,
// Mod4 = Super). Lock modifiers are never part of a chord.
struct KeyChord {
    quint32 keysym = 0;
    quint16 modifiers = 0;
    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The Escape key's keysym (XK_Escape).
inline constexpr quint32 kEscapeKeysym = 0xff1b;

inline size_t qHash(const KeyChord& c, size_t seed = 0) {
    return ::qHash((quint64(c.keysym) << 16) | c.modifiers, seed);
}

// Where global key chords come from. Each grabbed chord reports released() once per press and
// release of its key, however long the key is held and in whatever order the keys are let go.
class KeyGrabBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~KeyGrabBackend() override = default;

    // Asks for the chord. False when it cannot even be asked (no X connection, no key for the
    // keysym). A chord that another client holds is reported through grabFailed().
    virtual bool grab(const KeyChord& chord) = 0;
    virtual void ungrab(const KeyChord& chord) = 0;
    virtual bool isAvailable() const = 0;

Q_SIGNALS:
    void pressed(const tavrine::KeyChord& chord);
    void released(const tavrine::KeyChord& chord);
    void grabFailed(const tavrine::KeyChord& chord);
};

// The backend for a session without X (offscreen, Wayland): grabs nothing.
class NullKeyGrabBackend final : public KeyGrabBackend {
    Q_OBJECT
public:
    using KeyGrabBackend::KeyGrabBackend;
    bool grab(const KeyChord&) override { return false; }
    void ungrab(const KeyChord&) override {}
    bool isAvailable() const override { return false; }
};

// Passive key grabs on every root window of the application's own X connection, one per
// combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock, whose masks are read from
// the modifier map), with XKB detectable auto-repeat so that a held key gives one release. Key
// events reach it through a native event filter on the main thread.
class X11KeyGrabber final : public KeyGrabBackend, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Null when the application does not run on X11.
    static std::unique_ptr<X11KeyGrabber> create(QObject* parent = nullptr);
    ~X11KeyGrabber() override;

    bool grab(const KeyChord& chord) override;
    void ungrab(const KeyChord& chord) override;
    bool isAvailable() const override { return true; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // True when the server agreed to detectable auto-repeat for this client.
    bool hasDetectableAutoRepeat() const { return m_detectableAutoRepeat; }

private:
    struct Impl;
    explicit X11KeyGrabber(std::unique_ptr<Impl> impl, QObject* parent);
    void refreshLockMasks();
    void enableDetectableAutoRepeat();
    bool sendGrabs(const KeyChord& chord, bool grab);
    void regrabAll();

    std::unique_ptr<Impl> m_impl;
    QSet<KeyChord> m_chords;
    QList<quint16> m_lockCombinations;  // every subset of the lock masks, including none
    QHash<quint8, KeyChord> m_down;     // keycode held down -> its chord
    bool m_detectableAutoRepeat = false;
};

// The keysym at the first level of an X keycode (the key without Shift), or 0 when the application
// does not run on X11. Key events report the keycode as their native scan code.
quint32 unshiftedKeysymForKeycode(quint32 keycode);

}  // namespace tavrine
