/*
 * Opens the one preferences window through the presenter, choosing the page it starts on, and
 * switches the page of a window that is already open. Closing on destruction goes through the
 * window itself, if there is one.
 */
#include "preferences/PreferencesWindowController.h"

#include "model/AppSettings.h"

namespace tavrine {

PreferencesWindowController::PreferencesWindowController(PreferencesDependencies dependencies)
    : m_deps(std::move(dependencies)) {}

PreferencesWindowController::~PreferencesWindowController() {
    if (QWidget* window = m_presenter.window()) window->close();
}

WindowConfiguration PreferencesWindowController::windowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine Preferences");
    c.contentSize = QSizeF(560, 520);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::miniaturizable | WindowConfiguration::resizable;
    c.minSize = QSizeF(560, 520);
    c.frameAutosaveName = QStringLiteral("PreferencesWindow");
    c.sharingType = WindowConfiguration::sharingReadOnly;
    c.closesWithKeys = true;
    return c;
}

void PreferencesWindowController::show(std::optional<PreferencesTab> tab) {
    const PreferencesTab initial = tab.value_or(
        m_deps.settings->hasSeenWelcome() ? PreferencesTab::general : PreferencesTab::welcome);
    const PreferencesDependencies& deps = m_deps;
    const bool made = m_presenter.show(windowConfiguration(), true, [&deps, initial] {
        return new PreferencesView(deps, initial);
    });
    // A window made just now already starts on `initial`, so the tab is applied only to one that
    // was there before. Called without a tab, an open window keeps its page, whatever `initial`
    // came out as.
    if (!made && tab) selectTab(*tab);
}

void PreferencesWindowController::selectTab(PreferencesTab tab) {
    if (PreferencesView* v = view()) v->resetToTab(tab);
}

}  // namespace tavrine
