#pragma once

#include <optional>

#include "model/AppCommand.h"
#include "model/ShortcutStore.h"
#include "platform/x11/ShortcutCenter.h"

namespace tavrine {

class AppCommandRouter;

// The seven global shortcuts of the application: their names and defaults in the shortcut
// centre, and one release handler per name that sends the name's command through the router.
class HotKeyManager {
public:
    // Declares the seven names in the centre.
    HotKeyManager(ShortcutCenter& center, AppCommandRouter& router);

    // Declares the seven names with their defaults (idempotent).
    static void declareNames(ShortcutCenter& center);
    // The command a name's release sends.
    static AppCommand command(ShortcutName name);
    static std::optional<Shortcut> toShortcut(const std::optional<KeyCombination>& combination);
    static std::optional<KeyCombination> toCombination(const std::optional<Shortcut>& shortcut);

    // Installs one release handler per name, in table order. Call once per process.
    void registerShortcuts();
    bool isRegistered() const { return m_registered; }

    ShortcutCenter& center() { return m_center; }

private:
    ShortcutCenter& m_center;
    AppCommandRouter& m_router;
    bool m_registered = false;
};

// The shortcut store over the shortcut centre, so that whatever changes a shortcut through the
// store is grabbed at once and announced to the menu.
class ShortcutCenterStore final : public ShortcutStore {
    Q_OBJECT
public:
    explicit ShortcutCenterStore(ShortcutCenter& center, QObject* parent = nullptr);

    std::optional<QString> storedText(ShortcutName name) const override;
    std::optional<KeyCombination> shortcut(ShortcutName name) const override;
    void setShortcut(ShortcutName name, std::optional<KeyCombination> combination) override;
    void resetToDefault(ShortcutName name) override;

private:
    ShortcutCenter& m_center;
};

}  // namespace tavrine
