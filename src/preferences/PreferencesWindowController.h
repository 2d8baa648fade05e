#pragma once

#include <optional>

#include "platform/ui/SingleWindowPresenter.h"
#include "preferences/PreferencesTab.h"
#include "preferences/PreferencesView.h"

namespace tavrine {

// The one preferences window: "Tavrine Preferences", 560 x 520 and never smaller, remembered
// under "PreferencesWindow". Shown again while visible it is raised with the page it shows.
// Main thread.
class PreferencesWindowController {
public:
    explicit PreferencesWindowController(PreferencesDependencies dependencies);
    ~PreferencesWindowController();
    PreferencesWindowController(const PreferencesWindowController&) = delete;
    PreferencesWindowController& operator=(const PreferencesWindowController&) = delete;

    static WindowConfiguration windowConfiguration();

    // Shows the window: raised when it is visible (on the given tab, if any), otherwise made on
    // the given tab, or on Welcome until it has been seen and General after.
    void show(std::optional<PreferencesTab> tab = std::nullopt);
    // Shows the tab's page in the open window, discarding the page shown before.
    void selectTab(PreferencesTab tab);

    SingleWindowPresenter<PreferencesView>& presenter() { return m_presenter; }
    // The open window's content, or null.
    PreferencesView* view() const { return m_presenter.view(); }
    const PreferencesDependencies& dependencies() const { return m_deps; }

private:
    PreferencesDependencies m_deps;
    SingleWindowPresenter<PreferencesView> m_presenter;
};

}  // namespace tavrine
