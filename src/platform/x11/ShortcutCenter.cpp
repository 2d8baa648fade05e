/*
 * Ties named shortcuts to key chords, keeps the backend's grabs in step with them and runs the
 * handlers on key release. Changes to declarations, handlers, stored combinations and the paused
 * state lead to updateGrabs(), which compares the chords now wanted with m_grabbed and sends the
 * backend just the difference. The backend's signals carry only a chord, so m_grabbed also serves
 * to find the names behind it.
 */
#include "platform/x11/ShortcutCenter.h"

#include <QCoreApplication>
#include <QVariant>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

const Logger& shortcutLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("GlobalShortcuts"));
    return logger;
}

}  // namespace

std::unique_ptr<KeyGrabBackend> ShortcutCenter::makeSystemBackend() {
    // Falls back to a backend that grabs nothing, so the result is never null and the constructor
    // can connect to it.
    if (auto x11 = X11KeyGrabber::create()) return x11;
    shortcutLogger().info("Global shortcuts unavailable: no X11 connection");
    return std::make_unique<NullKeyGrabBackend>();
}

ShortcutCenter::ShortcutCenter(UserDefaults& defaults, std::unique_ptr<KeyGrabBackend> backend,
                               NotificationCenter* notifications, QObject* parent)
    : QObject(parent),
      m_store(defaults),
      m_backend(std::move(backend)),
      m_notifications(notifications) {
    connect(m_backend.get(), &KeyGrabBackend::released, this, &ShortcutCenter::onReleased);
    connect(m_backend.get(), &KeyGrabBackend::grabFailed, this, &ShortcutCenter::onGrabFailed);
}

ShortcutCenter::~ShortcutCenter() = default;

QString ShortcutCenter::defaultsKey(const QString& name) {
    return QStringLiteral("globalShortcut.") + name;
}

KeyChord ShortcutCenter::chordFor(const Shortcut& s) {
    return KeyChord{shortcutkeys::keysymFor(s.carbonKeyCode),
                    shortcutkeys::xModifiersFor(s.carbonModifiers)};
}

void ShortcutCenter::declare(const QString& name, std::optional<Shortcut> defaultShortcut) {
    // Declaring a name again replaces its default but keeps its place in the order.
    if (!m_defaults.contains(name)) m_order << name;
    m_defaults.insert(name, defaultShortcut);
    updateGrabs();
}

std::optional<Shortcut> ShortcutCenter::defaultShortcut(const QString& name) const {
    return m_defaults.value(name, std::nullopt);
}

void ShortcutCenter::onKeyUp(const QString& name, std::function<void()> handler) {
    m_handlers[name].push_back(std::move(handler));
    updateGrabs();
}

void ShortcutCenter::removeHandlers(const QString& name) {
    m_handlers.remove(name);
    updateGrabs();
}

std::optional<QByteArray> ShortcutCenter::storedJson(const QString& name) const {
    if (auto text = m_store.string(defaultsKey(name))) return text->toUtf8();
    return std::nullopt;
}

std::optional<Shortcut> ShortcutCenter::shortcut(const QString& name) const {
    const QString key = defaultsKey(name);
    // Asked first to tell a missing entry, which means the default, from an empty one, which means
    // cleared. An entry that gives no text counts as cleared too.
    if (!m_store.contains(key)) return defaultShortcut(name);
    const auto text = m_store.string(key);
    if (!text || text->isEmpty()) return std::nullopt;
    return Shortcut::fromJson(text->toUtf8());
}

void ShortcutCenter::setShortcut(const QString& name, std::optional<Shortcut> shortcut) {
    // Clearing stores an empty text; removing the entry instead would bring the default back.
    m_store.set(defaultsKey(name), shortcut ? QString::fromUtf8(shortcut->toJson()) : QString());
    changed(name);
}

void ShortcutCenter::reset(const QString& name) {
    m_store.remove(defaultsKey(name));
    changed(name);
}

// Goes through the names in declaration order, so the earliest one wins when several share a
// combination. A cleared name has no combination and cannot match.
std::optional<QString> ShortcutCenter::nameUsing(const Shortcut& s, const QString& except) const {
    for (const QString& name : m_order) {
        if (name == except) continue;
        if (shortcut(name) == s) return name;
    }
    return std::nullopt;
}

void ShortcutCenter::setPaused(bool paused) {
    if (m_paused == paused) return;
    m_paused = paused;
    updateGrabs();
}

void ShortcutCenter::changed(const QString& name) {
    // The grabs are brought up to date first, so listeners find the new state in place.
    updateGrabs();
    Q_EMIT shortcutChanged(name);
    if (m_notifications)
        m_notifications->post(changeNotification, {{QStringLiteral("name"), name}});
}

// Names with the same combination share one grab: if two names use one chord, wanted has a single
// entry listing both, and the backend is asked once.
void ShortcutCenter::updateGrabs() {
    QHash<KeyChord, QStringList> wanted;
    if (!m_paused) {
        for (const QString& name : std::as_const(m_order)) {
            // Only declared names are looked at, so a handler added before declare() takes effect
            // when the name is declared.
            if (m_handlers.value(name).empty()) continue;
            const auto s = shortcut(name);
            if (!s) continue;
            const KeyChord chord = chordFor(*s);
            if (chord.keysym == 0) continue;
            wanted[chord] << name;
        }
    }
    // Chords no longer wanted are released before new ones are requested. While paused, wanted is
    // empty and this loop releases everything.
    for (auto it = m_grabbed.begin(); it != m_grabbed.end();) {
        if (!wanted.contains(it.key())) {
            m_backend->ungrab(it.key());
            it = m_grabbed.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const bool isNew = !m_grabbed.contains(it.key());
        // Must come before grab(), which can emit grabFailed() before it returns; onGrabFailed()
        // finds the names here. For a chord already held this only updates its names.
        m_grabbed.insert(it.key(), it.value());
        // A chord that failed stays in m_grabbed and is not asked for again until it has left
        // wanted once, as by pausing and resuming.
        if (isNew && m_backend->isAvailable() && !m_backend->grab(it.key()))
            shortcutLogger().error("Global shortcut {} has no key on this keyboard",
                                   {pub(it.value().join(','))});
    }
}

void ShortcutCenter::onReleased(const KeyChord& chord) {
    assertMainThread("ShortcutCenter::onReleased");
    // A copy, because a handler may change the shortcuts and so alter m_grabbed during the loop.
    const QStringList names = m_grabbed.value(chord);
    for (const QString& name : names) {
        const auto handlers = m_handlers.value(name);  // a handler may change the registry
        for (const auto& h : handlers) h();
    }
}

void ShortcutCenter::onGrabFailed(const KeyChord& chord) {
    const QStringList names = m_grabbed.value(chord);
    for (const QString& name : names) {
        const auto s = shortcut(name);
        shortcutLogger().error("Global shortcut {} ({}) is held by another application",
                               {pub(name), pub(s ? s->displayText() : QString())});
        if (s) Q_EMIT grabFailed(name, *s);
    }
}

}  // namespace tavrine
