#pragma once

#include "model/ShortcutStore.h"

namespace tavrine {

class UserDefaults;

// The shortcut store over a user-defaults store: each name under shortcutDefaultsKey(name) as the
// JSON text of encodeStoredShortcut; an empty text marks a name the user cleared.
class UserDefaultsShortcutStore final : public ShortcutStore {
    Q_OBJECT
public:
    explicit UserDefaultsShortcutStore(UserDefaults& defaults, QObject* parent = nullptr);

    std::optional<QString> storedText(ShortcutName name) const override;
    std::optional<KeyCombination> shortcut(ShortcutName name) const override;
    void setShortcut(ShortcutName name, std::optional<KeyCombination> combination) override;
    void resetToDefault(ShortcutName name) override;

private:
    UserDefaults& m_defaults;
};

}  // namespace tavrine
