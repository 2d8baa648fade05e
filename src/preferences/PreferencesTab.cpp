#include "preferences/PreferencesTab.h"

namespace tavrine {

namespace {

struct TabRow {
    PreferencesTab tab;
    const char* text;
    const char* title;
    const char* symbol;
};

constexpr TabRow kTabs[] = {
    {PreferencesTab::welcome, "welcome", "Welcome", "hand.wave"},
    {PreferencesTab::general, "general", "General", "gear"},
    {PreferencesTab::shortcuts, "shortcuts", "Shortcuts", "keyboard"},
    {PreferencesTab::presets, "presets", "Presets", "slider.horizontal.3"},
    {PreferencesTab::about, "about", "About", "info.circle"},
};

const TabRow& rowOf(PreferencesTab tab) {
    for (const TabRow& row : kTabs)
        if (row.tab == tab) return row;
    return kTabs[1];
}

}  // namespace

QList<PreferencesTab> allPreferencesTabs() {
    QList<PreferencesTab> tabs;
    for (const TabRow& row : kTabs) tabs << row.tab;
    return tabs;
}

QString preferencesTabText(PreferencesTab tab) {
    return QString::fromLatin1(rowOf(tab).text);
}

std::optional<PreferencesTab> preferencesTabFromText(const QString& text) {
    for (const TabRow& row : kTabs)
        if (text == QLatin1String(row.text)) return row.tab;
    return std::nullopt;
}

QString preferencesTabTitle(PreferencesTab tab) {
    return QString::fromLatin1(rowOf(tab).title);
}

QString preferencesTabSymbol(PreferencesTab tab) {
    return QString::fromLatin1(rowOf(tab).symbol);
}

QList<PreferencesTab> visiblePreferencesTabs(bool hasSeenWelcome) {
    QList<PreferencesTab> tabs = allPreferencesTabs();
    if (hasSeenWelcome) tabs.removeAll(PreferencesTab::welcome);
    return tabs;
}

}  // namespace tavrine
