#pragma once

#include <QString>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace tavrine {

// The kind of application a capture was taken from; it picks the capture preset. Used like an
// enumeration (AppCategory::code, switch over it) with its text values and the lookup table.
class AppCategory {
public:
    enum Value : int { code, lecture, web, document, chat, other };

    constexpr AppCategory(Value value = other) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // "Code", "Lecture", "Web", "Document", "Chat", "Other".
    QString rawValue() const;
    // Exact, case-sensitive match of one of the six text values; nothing otherwise.
    static std::optional<AppCategory> fromRawValue(const QString& raw);
    static const std::array<AppCategory, 6>& allCases();

    // Maps an application identifier to its category: the identifier is lower-cased, then looked
    // up as a whole key, then matched against every key as a plain text prefix; no match gives
    // `other`. Identifiers come from other X clients and are only ever compared, never parsed.
    static AppCategory forBundleIdentifier(const QString& identifier);

    // The fixed table of lower-case keys (application ids, vendor prefixes and lower-case X11
    // window classes) and their categories, in lookup order. No key is a prefix of another, so at
    // most one key matches any identifier. Built once; safe to read from any thread.
    using Table = std::vector<std::pair<QString, AppCategory>>;
    static const Table& bundleIdentifierTable();

private:
    Value m_value;
};

}  // namespace tavrine
