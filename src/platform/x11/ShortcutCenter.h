#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/x11/KeyGrabber.h"
#include "platform/x11/ShortcutKeys.h"

namespace tavrine {

class UserDefaults;
class NotificationCenter;

// Named global shortcuts: each name has an optional default combination, the user's choice is
// stored per name in the user defaults as JSON text {"carbonKeyCode":..,"carbonModifiers":..}
// (an empty text when the user cleared it; no entry means the default), and handlers run on the
// main thread when the named shortcut's key is released. Only names with a handler are grabbed.
// Main thread only.
class ShortcutCenter : public QObject {
    Q_OBJECT
public:
    // Posted on the notification centre whenever a named shortcut changes; user info "name".
    static inline const QString changeNotification = QStringLiteral("shortcutByNameDidChange");

    ShortcutCenter(UserDefaults& defaults, std::unique_ptr<KeyGrabBackend> backend,
                   NotificationCenter* notifications = nullptr, QObject* parent = nullptr);
    ~ShortcutCenter() override;

    // Grabs through X11 when the application runs there; otherwise shortcuts are stored but
    // never fire.
    static std::unique_ptr<KeyGrabBackend> makeSystemBackend();

    // The user-defaults key under which a name's combination is stored: "globalShortcut.<name>".
    static QString defaultsKey(const QString& name);

    // Declares a name with its default, which it has until the user records another one or
    // clears it.
    void declare(const QString& name, std::optional<Shortcut> defaultShortcut);
    std::optional<Shortcut> defaultShortcut(const QString& name) const;
    bool isDeclared(const QString& name) const { return m_defaults.contains(name); }

    // Adds a handler for the release of the name's key; the name is grabbed from now on.
    void onKeyUp(const QString& name, std::function<void()> handler);
    void removeHandlers(const QString& name);

    // The current combination: the stored one, the default when nothing is stored, none when
    // cleared.
    std::optional<Shortcut> shortcut(const QString& name) const;
    // Records a combination (none clears it), posts the change and regrabs.
    void setShortcut(const QString& name, std::optional<Shortcut> shortcut);
    // Back to the default (the stored entry is removed).
    void reset(const QString& name);
    // The stored entry's JSON text exactly as stored, when it is one.
    std::optional<QByteArray> storedJson(const QString& name) const;
    // The declared name (other than except) whose current combination is this one.
    std::optional<QString> nameUsing(const Shortcut& shortcut, const QString& except = {}) const;

    // While paused nothing is grabbed (the recorder takes every key press itself).
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    KeyGrabBackend& backend() { return *m_backend; }

    // The X chord of a combination; keysym 0 when the key has no counterpart here.
    static KeyChord chordFor(const Shortcut& shortcut);

Q_SIGNALS:
    void shortcutChanged(const QString& name);
    // The name's combination could not be grabbed (another program holds it).
    void grabFailed(const QString& name, const tavrine::Shortcut& shortcut);

private:
    void changed(const QString& name);
    void updateGrabs();
    void onReleased(const KeyChord& chord);
    void onGrabFailed(const KeyChord& chord);

    UserDefaults& m_store;
    std::unique_ptr<KeyGrabBackend> m_backend;
    NotificationCenter* m_notifications;
    QHash<QString, std::optional<Shortcut>> m_defaults;
    QStringList m_order;  // declaration order
    QHash<QString, std::vector<std::function<void()>>> m_handlers;
    QHash<KeyChord, QStringList> m_grabbed;  // chord -> names it serves
    bool m_paused = false;
};

}  // namespace tavrine
