#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace tavrine {

// The pages of the preferences window, in the order of its tab bar.
enum class PreferencesTab { welcome, general, shortcuts, presets, about };

// Every tab, in bar order.
QList<PreferencesTab> allPreferencesTabs();
// The text value and identity: "welcome", "general", "shortcuts", "presets", "about".
QString preferencesTabText(PreferencesTab tab);
// The tab made from its text value; nothing for any other text.
std::optional<PreferencesTab> preferencesTabFromText(const QString& text);
// The button's title: "Welcome", "General", "Shortcuts", "Presets", "About".
QString preferencesTabTitle(PreferencesTab tab);
// The name of the tab's symbol (see PreferencesSymbols.h).
QString preferencesTabSymbol(PreferencesTab tab);

// The tabs of the bar: the welcome tab only until it has been seen.
QList<PreferencesTab> visiblePreferencesTabs(bool hasSeenWelcome);

}  // namespace tavrine
