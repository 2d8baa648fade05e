/*
 * Checks how application identifiers are sorted into capture categories, in three steps that lean
 * on each other. The first test fixes the text form of each category and the way back from it. The
 * second feeds mixed identifiers through the lookup, which lower-cases them and compares them with
 * the starts of table keys. The third inspects the table itself, because that lookup gives one
 * clear answer only while the keys are lower case and none is the start of another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/pipeline/AppCategory.h"

namespace tavrine {
namespace {

TEST(AppCategory, RawValuesRoundTripExactly) {
    // Paired with allCases() by position, so the order counts as well as the spelling: a new or
    // moved category needs its string at the same index here.
    const char* expected[] = {"Code", "Lecture", "Web", "Document", "Chat", "Other"};
    int i = 0;
    for (AppCategory c : AppCategory::allCases()) {
        EXPECT_EQ(c.rawValue(), QString::fromLatin1(expected[i++]));
        EXPECT_EQ(AppCategory::fromRawValue(c.rawValue()), c);
    }
    // Reading back is case-sensitive: "Code" is a category while "code" is not, unlike the
    // identifier lookup, which ignores case.
    EXPECT_FALSE(AppCategory::fromRawValue(QStringLiteral("code")).has_value());
    EXPECT_FALSE(AppCategory::fromRawValue(QStringLiteral("")).has_value());
}

TEST(AppCategory, LookupLowerCasesThenMatchesWholeKeysAndPrefixes) {
    struct Case {
        const char* identifier;
        AppCategory expected;
    };
    // A prefix needs no dot after it: "com.jetbrainsx" still falls under the key "com.jetbrains",
    // and "com.microsoft.teams2" under "com.microsoft.teams". The reverse does not hold:
    // "com.google" is shorter than "com.google.chrome" and "com.google.meet", so it matches
    // neither and ends as other.
    const Case cases[] = {
        {"com.apple.Safari", AppCategory::web},
        {"COM.APPLE.TERMINAL", AppCategory::code},
        {"com.jetbrains.pycharm", AppCategory::code},
        {"com.jetbrains.intellij", AppCategory::code},
        {"com.jetbrainsx", AppCategory::code},
        {"com.microsoft.vscodeinsiders", AppCategory::code},
        {"com.google.Chrome.canary", AppCategory::web},
        {"com.microsoft.teams2", AppCategory::lecture},
        {"com.google", AppCategory::other},
        {"", AppCategory::other},
        {"com.hnc.Discord", AppCategory::chat},
        {"com.apple.Preview", AppCategory::document},
        // Linux identifiers: GTK application ids and lower-case window classes.
        {"org.gnome.Terminal", AppCategory::code},
        {"jetbrains-idea", AppCategory::code},
        {"code", AppCategory::code},
        {"sublime_text", AppCategory::code},
        {"xterm", AppCategory::code},
        {"zoom", AppCategory::lecture},
        {"teams-for-linux", AppCategory::lecture},
        {"firefox-esr", AppCategory::web},
        {"google-chrome", AppCategory::web},
        {"Chromium", AppCategory::web},
        {"slack", AppCategory::chat},
        {"signal-desktop", AppCategory::chat},
        {"libreoffice-writer", AppCategory::document},
        {"org.gnome.Evince", AppCategory::document},
        {"okular", AppCategory::document},
        {"org.gnome.Nautilus", AppCategory::other},
        {"xdg-desktop-portal", AppCategory::other},
        // Untrusted text from another client: matched as text, never interpreted.
        {"firefox\n../../etc", AppCategory::web},
        {"\x01\x02", AppCategory::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppCategory::forBundleIdentifier(QString::fromUtf8(c.identifier)), c.expected)
            << c.identifier;
}

TEST(AppCategory, TableKeepsTheReverseDomainKeysAndHasNoKeyThatPrefixesAnother) {
    const auto& table = AppCategory::bundleIdentifierTable();
    int reverseDomain = 0;
    for (const auto& [key, category] : table) {
        // The identifier is lower-cased before the comparison, so a key with a capital letter
        // could never match.
        EXPECT_EQ(key, key.toLower()) << qPrintable(key);
        if (key.startsWith(QLatin1String("com.")) || key.startsWith(QLatin1String("us.")) ||
            key.startsWith(QLatin1String("dev.")) || key == QLatin1String("org.mozilla.firefox"))
            ++reverseDomain;
        for (const auto& [other, otherCategory] : table) {
            // Compares addresses, not text, so an entry skips only itself. A key entered twice
            // still fails, since a string starts with itself. Both loops must bind by reference
            // for this to work.
            if (&key != &other) {
                // If two keys both began the same identifier, the shorter would be the start of
                // the longer. Ruling that out leaves at most one match, so the order of the table
                // cannot change a result.
                EXPECT_FALSE(other.startsWith(key))
                    << qPrintable(key) << " / " << qPrintable(other);
            }
        }
    }
    // A lower bound equal to the number of keys listed below, so adding keys passes and dropping
    // below 24 fails.
    EXPECT_GE(reverseDomain, 24);
    for (const char* key : {"com.microsoft.vscode",
                            "com.apple.dt.xcode",
                            "com.jetbrains",
                            "com.sublimetext",
                            "com.googlecode.iterm2",
                            "com.apple.terminal",
                            "dev.warp.warp-stable",
                            "us.zoom.xos",
                            "com.microsoft.teams",
                            "com.google.meet",
                            "com.apple.safari",
                            "com.google.chrome",
                            "org.mozilla.firefox",
                            "com.brave.browser",
                            "com.microsoft.edgemac",
                            "com.tinyspeck.slackmacgap",
                            "com.hnc.discord",
                            "com.apple.mobilesms",
                            "com.apple.messages",
                            "com.apple.pages",
                            "com.apple.keynote",
                            "com.microsoft.word",
                            "com.microsoft.powerpoint",
                            "com.apple.preview"}) {
        // Looks for the exact key, so a shorter key that would still match the same applications
        // does not count.
        const auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) {
            return entry.first == QLatin1String(key);
        });
        EXPECT_NE(it, table.end()) << key;
    }
}

}  // namespace
}  // namespace tavrine
