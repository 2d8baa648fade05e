/*
 * Sorts applications into categories by comparing their identifiers with a fixed key table. The
 * table is built on first use and feeds both steps of the lookup: a hash for whole-key matches,
 * then a scan in table order for prefixes. An identifier that matches neither way falls into
 * `other`. The text values are converted in both directions through one switch, so the two
 * directions cannot drift apart.
 */
#include "capture/pipeline/AppCategory.h"

#include <QHash>

namespace tavrine {

namespace {

// The order of the add calls is the order of the prefix scan. Keys have to be written in lower
// case, because the lookup lowers just the identifier: a key with a capital letter would not match
// anything.
AppCategory::Table buildTable() {
    AppCategory::Table table;
    auto add = [&table](AppCategory category, std::initializer_list<const char*> keys) {
        for (const char* key : keys) table.emplace_back(QString::fromLatin1(key), category);
    };
    // Application identifiers of the other desktop platform, kept so that the same identifiers
    // resolve the same way wherever they show up (several are also Flatpak application ids).
    add(AppCategory::code,
        {"com.microsoft.vscode", "com.apple.dt.xcode", "com.jetbrains", "com.sublimetext",
         "com.googlecode.iterm2", "com.apple.terminal", "dev.warp.warp-stable"});
    add(AppCategory::lecture, {"us.zoom.xos", "com.microsoft.teams", "com.google.meet"});
    add(AppCategory::web, {"com.apple.safari", "com.google.chrome", "org.mozilla.firefox",
                           "com.brave.browser", "com.microsoft.edgemac"});
    add(AppCategory::chat, {"com.tinyspeck.slackmacgap", "com.hnc.discord", "com.apple.mobilesms",
                            "com.apple.messages"});
    add(AppCategory::document, {"com.apple.pages", "com.apple.keynote", "com.microsoft.word",
                                "com.microsoft.powerpoint", "com.apple.preview"});

    // The same kinds of applications on Linux: GTK application ids and lower-case WM_CLASS
    // class names. Prefix keys ("jetbrains-", "code") cover a family of window classes.
    // Terminals and editors.
    add(AppCategory::code, {"code",
                            "vscodium",
                            "com.visualstudio.code",
                            "jetbrains-",
                            "sublime_text",
                            "org.gnome.terminal",
                            "gnome-terminal",
                            "org.kde.konsole",
                            "konsole",
                            "alacritty",
                            "org.wezfurlong.wezterm",
                            "wezterm",
                            "kitty",
                            "xterm",
                            "uxterm",
                            "urxvt",
                            "tilix",
                            "com.gexperts.tilix",
                            "terminator",
                            "xfce4-terminal",
                            "lxterminal",
                            "qterminal",
                            "emacs",
                            "gvim",
                            "org.kde.kate",
                            "kate",
                            "geany",
                            "org.gnome.gedit",
                            "gedit",
                            "org.gnome.texteditor",
                            "gnome-text-editor",
                            "mousepad"});
    // Conferencing.
    add(AppCategory::lecture, {"zoom", "teams-for-linux", "org.jitsi.jitsi-meet", "jitsi meet"});
    // Browsers.
    add(AppCategory::web,
        {"firefox", "google-chrome", "chromium", "org.chromium.chromium", "brave-browser",
         "microsoft-edge", "vivaldi", "opera", "org.gnome.epiphany", "epiphany", "falkon",
         "org.kde.falkon", "qutebrowser", "librewolf", "io.gitlab.librewolf-community"});
    // Chat clients.
    add(AppCategory::chat,
        {"slack", "com.slack.slack", "discord", "com.discordapp.discord", "signal",
         "org.signal.signal", "element", "im.riot.riot", "telegramdesktop", "org.telegram.desktop",
         "hexchat", "io.github.hexchat", "pidgin", "org.gnome.polari"});
    // Office documents and PDF viewers.
    add(AppCategory::document,
        {"libreoffice-writer", "libreoffice-impress", "org.libreoffice.libreoffice",
         "org.gnome.evince", "evince", "org.kde.okular", "okular", "atril", "xreader", "zathura",
         "org.pwmt.zathura", "mupdf", "qpdfview", "org.gnome.papers", "abiword"});
    return table;
}

}  // namespace

// The switch has no default, so a compiler with enum warnings on can point out a category added
// without a text. `other` leaves the switch and shares the final return.
QString AppCategory::rawValue() const {
    switch (m_value) {
        case code:
            return QStringLiteral("Code");
        case lecture:
            return QStringLiteral("Lecture");
        case web:
            return QStringLiteral("Web");
        case document:
            return QStringLiteral("Document");
        case chat:
            return QStringLiteral("Chat");
        case other:
            break;
    }
    return QStringLiteral("Other");
}

const std::array<AppCategory, 6>& AppCategory::allCases() {
    // A new category has to be added here too, with the array size raised; fromRawValue searches
    // this list and would not find it otherwise.
    static const std::array<AppCategory, 6> cases{code, lecture, web, document, chat, other};
    return cases;
}

// Compares with the output of rawValue, so a text written by one is read back by the other. "Web"
// gives web, while "web" and an empty string give nothing.
std::optional<AppCategory> AppCategory::fromRawValue(const QString& raw) {
    for (AppCategory c : allCases())
        if (c.rawValue() == raw) return c;
    return std::nullopt;
}

const AppCategory::Table& AppCategory::bundleIdentifierTable() {
    // A function-local static is initialised once, even if several threads arrive together, and
    // the returned reference stays valid until the program's static objects are destroyed.
    static const Table table = buildTable();
    return table;
}

AppCategory AppCategory::forBundleIdentifier(const QString& identifier) {
    // Built once from the same table. If a key were listed twice, the last entry would win here
    // but the first in the prefix scan, so keys should stay unique.
    static const QHash<QString, AppCategory> exact = [] {
        QHash<QString, AppCategory> map;
        for (const auto& [key, category] : bundleIdentifierTable()) map.insert(key, category);
        return map;
    }();
    const QString lowered = identifier.toLower();
    if (lowered.isEmpty()) return other;
    // "Google-chrome" is lowered to "google-chrome" and found here as web, without a scan.
    if (auto it = exact.constFind(lowered); it != exact.constEnd()) return it.value();
    // Reached when no whole key matches. "jetbrains-idea" is not a key, but it starts with
    // "jetbrains-" and so gives code; the first matching entry decides.
    for (const auto& [key, category] : bundleIdentifierTable())
        if (lowered.startsWith(key)) return category;
    return other;
}

}  // namespace tavrine
