/*
 * Ties the global shortcuts to application commands and converts between the two shortcut types in
 * use, the centre's and the model's. Names are declared in the centre first, then
 * registerShortcuts() installs a release handler for each, which dispatches a fixed command
 * through the router. The store reads and writes the same centre under the same names and passes
 * its change signal on, so both classes work on one set of shortcuts and keep no copy of their
 * own.
 */
#include "app/HotKeyManager.h"

#include "model/AppCommandRouter.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

HotKeyManager::HotKeyManager(ShortcutCenter& center, AppCommandRouter& router)
    : m_center(center), m_router(router) {
    declareNames(m_center);
}

std::optional<Shortcut> HotKeyManager::toShortcut(
    const std::optional<KeyCombination>& combination) {
    if (!combination) return std::nullopt;
    return Shortcut{combination->carbonKeyCode, combination->carbonModifiers};
}

std::optional<KeyCombination> HotKeyManager::toCombination(
    const std::optional<Shortcut>& shortcut) {
    if (!shortcut) return std::nullopt;
    return KeyCombination{shortcut->carbonKeyCode, shortcut->carbonModifiers};
}

// Both constructors here call this, in whichever order they run. The check for an existing
// declaration lets the second call pass without declaring a name twice.
void HotKeyManager::declareNames(ShortcutCenter& center) {
    for (ShortcutName name : allShortcutNames()) {
        const QString text = shortcutNameText(name);
        if (!center.isDeclared(text)) center.declare(text, toShortcut(defaultShortcut(name)));
    }
}

AppCommand HotKeyManager::command(ShortcutName name) {
    switch (name) {
        case ShortcutName::captureArea:
            return AppCommand::captureArea;
        case ShortcutName::captureWindow:
            return AppCommand::captureWindow;
        case ShortcutName::captureFullscreen:
            return AppCommand::captureFullscreen;
        case ShortcutName::captureRepeat:
            return AppCommand::captureRepeat;
        case ShortcutName::copyAsMarkdown:
            return AppCommand::copyLastAsMarkdown;
        case ShortcutName::copyWithCitation:
            return AppCommand::copyLastWithCitation;
        case ShortcutName::copyOCRText:
            return AppCommand::copyLastOCRText;
    }
    // Reached only by a value outside the enumeration, since the switch returns for each named
    // case.
    return AppCommand::captureArea;
}

void HotKeyManager::registerShortcuts() {
    assertMainThread("HotKeyManager::register");
    // A second call returns here, so a key release does not dispatch its command twice.
    if (m_registered) return;
    m_registered = true;
    for (ShortcutName name : allShortcutNames()) {
        const AppCommand cmd = command(name);
        // The handler holds the router's address and not this manager, so the router has to live
        // as long as the centre may call the handler.
        AppCommandRouter* router = &m_router;
        m_center.onKeyUp(shortcutNameText(name), [router, cmd] {
            assertMainThread("global shortcut handler");
            router->dispatch(cmd);
        });
    }
}

ShortcutCenterStore::ShortcutCenterStore(ShortcutCenter& center, QObject* parent)
    : ShortcutStore(parent), m_center(center) {
    HotKeyManager::declareNames(m_center);
    connect(&m_center, &ShortcutCenter::shortcutChanged, this, [this](const QString& text) {
        // The centre speaks in text names. A text that matches no known shortcut name is dropped
        // without a signal.
        if (const auto name = shortcutNameFromText(text)) Q_EMIT shortcutChanged(*name);
    });
}

std::optional<QString> ShortcutCenterStore::storedText(ShortcutName name) const {
    const auto json = m_center.storedJson(shortcutNameText(name));
    if (!json) return std::nullopt;
    return QString::fromUtf8(*json);
}

std::optional<KeyCombination> ShortcutCenterStore::shortcut(ShortcutName name) const {
    return HotKeyManager::toCombination(m_center.shortcut(shortcutNameText(name)));
}

// An empty combination is passed on as an empty shortcut, which is a different request from
// resetToDefault().
void ShortcutCenterStore::setShortcut(ShortcutName name,
                                      std::optional<KeyCombination> combination) {
    m_center.setShortcut(shortcutNameText(name), HotKeyManager::toShortcut(combination));
}

void ShortcutCenterStore::resetToDefault(ShortcutName name) {
    m_center.reset(shortcutNameText(name));
}

}  // namespace tavrine
