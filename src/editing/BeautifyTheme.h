#pragma once

#include <QJsonObject>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QUuid>
#include <optional>

namespace tavrine {

// One stop colour of a beautify gradient: components from 0 to 1.
struct CodableColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const CodableColor&, const CodableColor&) = default;

    // A record with "red", "green", "blue" and "alpha", in that order. Reading needs all four as
    // numbers.
    QJsonObject toJson() const;
    static std::optional<CodableColor> fromJson(const QJsonObject& object);
};
size_t qHash(const CodableColor& color, size_t seed = 0) noexcept;

// How a beautified screenshot looks: the background gradient, and the card the screenshot sits
// on (its corner radius, the margin around it, its shadow). All lengths are in pixels of the
// output image; a positive shadow height moves the shadow down. Only the five built-in themes
// exist; they are values, never stored or edited.
struct BeautifyTheme {
    QUuid id;
    QString name;
    // Evenly spaced from the start of the gradient to its end.
    QList<CodableColor> gradientColors;
    // The gradient's direction in degrees, counter-clockwise from pointing right, with the first
    // colour at its start: at 180 the first colour is on the right.
    double gradientAngle = 0;
    double cornerRadius = 0;
    double padding = 0;
    double shadowRadius = 0;
    double shadowOpacity = 0;
    QSizeF shadowOffset;

    // Every field, the identity included; numbers compare exactly.
    friend bool operator==(const BeautifyTheme& a, const BeautifyTheme& b);

    // A record keyed by the field names, in field order ("shadowOffset" as width and height).
    // Reading needs every key.
    QJsonObject toJson() const;
    static std::optional<BeautifyTheme> fromJson(const QJsonObject& object);

    // "Clean", "Ocean", "Sunset", "Midnight" and "Neon", in this order; made once.
    static const QList<BeautifyTheme>& builtIn();
    // The built-in theme whose name is exactly the given one (case and blanks count), else the
    // first, "Clean".
    static const BeautifyTheme& named(const QString& name);
};
size_t qHash(const BeautifyTheme& theme, size_t seed = 0) noexcept;

}  // namespace tavrine
