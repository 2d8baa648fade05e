/*
 * Defines the value behaviour of a beautify theme: exact equality, hashing, a JSON form, and the
 * built-in themes. Reading is all or nothing: a theme is decoded through its colours and numbers,
 * and a missing or mistyped part yields no theme rather than one with defaults. Writing and
 * reading share key names as plain literals, so a key changed on one side has to change on the
 * other. The built-in list is the only shared state, created on first use and read by the lookup
 * by name.
 */
#include "editing/BeautifyTheme.h"

#include <QHashFunctions>
#include <QJsonArray>

namespace tavrine {

namespace {

std::optional<double> number(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return std::nullopt;
    return value.toDouble();
}

BeautifyTheme makeTheme(const char* id, const char* name, QList<CodableColor> colors, double angle,
                        double cornerRadius, double padding, double shadowRadius,
                        double shadowOpacity, QSizeF shadowOffset) {
    BeautifyTheme theme;
    theme.id = QUuid::fromString(QLatin1String(id));
    theme.name = QString::fromLatin1(name);
    theme.gradientColors = std::move(colors);
    theme.gradientAngle = angle;
    theme.cornerRadius = cornerRadius;
    theme.padding = padding;
    theme.shadowRadius = shadowRadius;
    theme.shadowOpacity = shadowOpacity;
    theme.shadowOffset = shadowOffset;
    return theme;
}

}  // namespace

QJsonObject CodableColor::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("red"), red);
    object.insert(QStringLiteral("green"), green);
    object.insert(QStringLiteral("blue"), blue);
    object.insert(QStringLiteral("alpha"), alpha);
    return object;
}

std::optional<CodableColor> CodableColor::fromJson(const QJsonObject& object) {
    const auto r = number(object, "red");
    const auto g = number(object, "green");
    const auto b = number(object, "blue");
    const auto a = number(object, "alpha");
    if (!r || !g || !b || !a) return std::nullopt;
    // The values are positional: red, green, blue, alpha, the same order the built-in colour lists
    // use.
    return CodableColor{*r, *g, *b, *a};
}

size_t qHash(const CodableColor& color, size_t seed) noexcept {
    return qHashMulti(seed, color.red, color.green, color.blue, color.alpha);
}

// Width and height are compared one by one because QSizeF's own == is a fuzzy comparison; two
// themes could then be equal yet hash differently.
bool operator==(const BeautifyTheme& a, const BeautifyTheme& b) {
    return a.id == b.id && a.name == b.name && a.gradientColors == b.gradientColors &&
           a.gradientAngle == b.gradientAngle && a.cornerRadius == b.cornerRadius &&
           a.padding == b.padding && a.shadowRadius == b.shadowRadius &&
           a.shadowOpacity == b.shadowOpacity && a.shadowOffset.width() == b.shadowOffset.width() &&
           a.shadowOffset.height() == b.shadowOffset.height();
}

size_t qHash(const BeautifyTheme& theme, size_t seed) noexcept {
    // The running hash becomes the seed for each colour, so the order of the colours counts, as it
    // does in the gradient. A field added to the equality can be left out here, but one hashed
    // here must also be compared there.
    size_t h = qHashMulti(seed, theme.id, theme.name, theme.gradientColors.size());
    for (const CodableColor& color : theme.gradientColors) h = qHash(color, h);
    return qHashMulti(h, theme.gradientAngle, theme.cornerRadius, theme.padding, theme.shadowRadius,
                      theme.shadowOpacity, theme.shadowOffset.width(), theme.shadowOffset.height());
}

QJsonObject BeautifyTheme::toJson() const {
    QJsonArray colors;
    for (const CodableColor& color : gradientColors) colors.append(color.toJson());
    QJsonObject offset;
    offset.insert(QStringLiteral("width"), shadowOffset.width());
    offset.insert(QStringLiteral("height"), shadowOffset.height());
    QJsonObject object;
    // Written as upper-case hex without braces; QUuid::fromString reads that form back to the same
    // id.
    object.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("gradientColors"), colors);
    object.insert(QStringLiteral("gradientAngle"), gradientAngle);
    object.insert(QStringLiteral("cornerRadius"), cornerRadius);
    object.insert(QStringLiteral("padding"), padding);
    object.insert(QStringLiteral("shadowRadius"), shadowRadius);
    object.insert(QStringLiteral("shadowOpacity"), shadowOpacity);
    object.insert(QStringLiteral("shadowOffset"), offset);
    return object;
}

// Only presence and type are checked, not ranges: a colour component of 1.5 is accepted here and
// clamped to 1 when the gradient is built. An empty colour array is accepted too and draws a
// transparent background.
std::optional<BeautifyTheme> BeautifyTheme::fromJson(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue colors = object.value(QStringLiteral("gradientColors"));
    const QJsonValue offset = object.value(QStringLiteral("shadowOffset"));
    if (!id.isString() || !name.isString() || !colors.isArray() || !offset.isObject())
        return std::nullopt;
    BeautifyTheme theme;
    theme.id = QUuid::fromString(id.toString());
    // fromString reports malformed text as a null id, so this is the check that the string was a
    // UUID.
    if (theme.id.isNull()) return std::nullopt;
    theme.name = name.toString();
    for (const QJsonValue& value : colors.toArray()) {
        // One bad entry rejects the whole theme; skipping it would silently give a different
        // gradient.
        if (!value.isObject()) return std::nullopt;
        const auto color = CodableColor::fromJson(value.toObject());
        if (!color) return std::nullopt;
        theme.gradientColors.append(*color);
    }
    const auto angle = number(object, "gradientAngle");
    const auto corner = number(object, "cornerRadius");
    const auto padding = number(object, "padding");
    const auto radius = number(object, "shadowRadius");
    const auto opacity = number(object, "shadowOpacity");
    const auto width = number(offset.toObject(), "width");
    const auto height = number(offset.toObject(), "height");
    if (!angle || !corner || !padding || !radius || !opacity || !width || !height)
        return std::nullopt;
    theme.gradientAngle = *angle;
    theme.cornerRadius = *corner;
    theme.padding = *padding;
    theme.shadowRadius = *radius;
    theme.shadowOpacity = *opacity;
    theme.shadowOffset = QSizeF(*width, *height);
    return theme;
}

// The list is built once, on the first call, and initialising a function-local static is
// thread-safe. Callers get references into it, so it must stay unmodified.
const QList<BeautifyTheme>& BeautifyTheme::builtIn() {
    // Angles are in degrees, counter-clockwise from the right, and point towards the last colour:
    // at 180 the first colour lies at the right and the last at the left. "Neon" has three
    // colours, so its second falls halfway along; its padding of 52 adds 104 pixels to both width
    // and height, and its offset of (0, 8) moves the shadow 8 pixels down.
    static const QList<BeautifyTheme> themes = {
        makeTheme("00000000-0000-0000-0000-000000000001", "Clean",
                  {{0.95, 0.95, 0.97, 1.0}, {0.90, 0.90, 0.93, 1.0}}, 180, 10, 40, 20, 0.3,
                  QSizeF(0, 4)),
        makeTheme("00000000-0000-0000-0000-000000000002", "Ocean",
                  {{0.11, 0.56, 0.85, 1.0}, {0.05, 0.27, 0.53, 1.0}}, 135, 12, 48, 24, 0.4,
                  QSizeF(0, 6)),
        makeTheme("00000000-0000-0000-0000-000000000003", "Sunset",
                  {{1.0, 0.6, 0.3, 1.0}, {0.9, 0.25, 0.4, 1.0}}, 135, 12, 48, 24, 0.35,
                  QSizeF(0, 6)),
        makeTheme("00000000-0000-0000-0000-000000000004", "Midnight",
                  {{0.12, 0.12, 0.18, 1.0}, {0.05, 0.05, 0.10, 1.0}}, 180, 10, 40, 20, 0.5,
                  QSizeF(0, 4)),
        makeTheme("00000000-0000-0000-0000-000000000005", "Neon",
                  {{0.58, 0.0, 0.83, 1.0}, {0.0, 0.8, 0.85, 1.0}, {0.0, 0.95, 0.55, 1.0}}, 135, 14,
                  52, 28, 0.4, QSizeF(0, 8)),
    };
    return themes;
}

// The match is exact and case-sensitive, so "Ocean" is found while "ocean" gets the first theme,
// "Clean". That fallback needs the list to be non-empty, and its order decides the default.
const BeautifyTheme& BeautifyTheme::named(const QString& name) {
    const QList<BeautifyTheme>& themes = builtIn();
    for (const BeautifyTheme& theme : themes)
        if (theme.name == name) return theme;
    return themes.front();
}

}  // namespace tavrine
