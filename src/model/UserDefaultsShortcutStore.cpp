/*
 * Keeps three states per name: no key means the default, empty text means cleared, other text is a
 * combination. Both writers emit shortcutChanged after the store call, even if the value is the
 * same as before.
 */
#include "model/UserDefaultsShortcutStore.h"

#include "platform/foundation/UserDefaults.h"

namespace tavrine {

UserDefaultsShortcutStore::UserDefaultsShortcutStore(UserDefaults& defaults, QObject* parent)
    : ShortcutStore(parent), m_defaults(defaults) {}

std::optional<QString> UserDefaultsShortcutStore::storedText(ShortcutName name) const {
    return m_defaults.string(shortcutDefaultsKey(name));
}

std::optional<KeyCombination> UserDefaultsShortcutStore::shortcut(ShortcutName name) const {
    const QString key = shortcutDefaultsKey(name);
    // Only a missing key yields the default; text that fails to decode yields no combination.
    if (!m_defaults.contains(key)) return defaultShortcut(name);
    const std::optional<QString> text = m_defaults.string(key);
    if (!text || text->isEmpty()) return std::nullopt;
    return decodeStoredShortcut(*text);
}

void UserDefaultsShortcutStore::setShortcut(ShortcutName name,
                                            std::optional<KeyCombination> combination) {
    // Clearing writes empty text because removing the key would bring the default back.
    m_defaults.set(shortcutDefaultsKey(name),
                   combination ? encodeStoredShortcut(*combination) : QString());
    Q_EMIT shortcutChanged(name);
}

void UserDefaultsShortcutStore::resetToDefault(ShortcutName name) {
    m_defaults.remove(shortcutDefaultsKey(name));
    Q_EMIT shortcutChanged(name);
}

}  // namespace tavrine
