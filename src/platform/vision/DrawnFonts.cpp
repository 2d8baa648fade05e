#include "platform/vision/DrawnFonts.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSet>
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tavrine {

QByteArray DrawnFont::keyOf(int width, const std::vector<uint8_t>& on) {
    QByteArray key;
    key.reserve(int(sizeof width) + int(on.size()));
    key.append(reinterpret_cast<const char*>(&width), sizeof width);
    for (uint8_t bit : on) key.append(char(bit ? 1 : 0));
    return key;
}

QFont unsmoothedFont(const QString& family, int pixelSize, bool bold) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoFontMerging));
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

namespace {

// The pixel sizes a terminal's text is drawn at, from the smallest a reader can tell to large
// type.
constexpr int kSmallestSize = 6;
constexpr int kLargestSize = 32;

// The marks of the ink of `image` (pixels darker than half grey) within `area`, trimmed: their box,
// empty when there is none, and their pixels.
std::pair<QRect, std::vector<uint8_t>> marksOf(const QImage& image, const QRect& area) {
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.constScanLine(y)[x] < 128) ink |= QRect(x, y, 1, 1);
    std::vector<uint8_t> on;
    on.reserve(size_t(std::max(0, ink.width() * ink.height())));
    for (int y = ink.top(); y <= ink.bottom(); ++y)
        for (int x = ink.left(); x <= ink.right(); ++x)
            on.push_back(image.constScanLine(y)[x] < 128 ? 1 : 0);
    return {ink, std::move(on)};
}

void add(QHash<QByteArray, std::vector<DrawnFont::Glyph>>& glyphs, const QByteArray& key,
         const DrawnFont::Glyph& glyph) {
    std::vector<DrawnFont::Glyph>& drawings = glyphs[key];
    if (std::find(drawings.begin(), drawings.end(), glyph) == drawings.end())
        drawings.push_back(glyph);
}

class InstalledFonts final : public DrawnFonts {
public:
    std::vector<std::shared_ptr<const DrawnFont>> withAdvance(int advance) const override {
        std::lock_guard lock(m_mutex);
        if (!m_measured) measure();
        std::vector<std::shared_ptr<const DrawnFont>> fonts;
        const auto sizes = m_sizesByAdvance.find(advance);
        if (sizes == m_sizesByAdvance.end()) return fonts;
        for (const auto& [family, pixelSize] : sizes->second) {
            std::shared_ptr<const DrawnFont>& drawn = m_drawn[{family, pixelSize}];
            if (!drawn) drawn = drawFont(family, pixelSize);
            if (drawn) fonts.push_back(drawn);
        }
        return fonts;
    }

private:
    // Which family at which size has cells of each width. Measuring takes no drawing.
    void measure() const {
        m_measured = true;
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
        QSet<QString> seen;
        for (const QString& family : QFontDatabase::families()) {
            if (!QFontDatabase::isFixedPitch(family)) continue;
            // An alias ("Monospace") and the same family from another foundry draw the same.
            const QString drawnFamily = QFontInfo(unsmoothedFont(family, 12, false)).family();
            if (seen.contains(drawnFamily)) continue;
            seen.insert(drawnFamily);
            for (int size = kSmallestSize; size <= kLargestSize; ++size) {
                const QFontMetrics metrics(unsmoothedFont(family, size, false));
                const int advance = metrics.horizontalAdvance(QLatin1Char('M'));
                if (advance > 0 && metrics.horizontalAdvance(QLatin1Char('i')) == advance)
                    m_sizesByAdvance[advance].emplace_back(family, size);
            }
        }
    }

    mutable std::mutex m_mutex;
    mutable bool m_measured = false;
    mutable std::map<int, std::vector<std::pair<QString, int>>> m_sizesByAdvance;
    mutable std::map<std::pair<QString, int>, std::shared_ptr<const DrawnFont>> m_drawn;
};

}  // namespace

std::shared_ptr<const DrawnFont> drawFont(const QString& family, int pixelSize) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    const QFontMetrics metrics(unsmoothedFont(family, pixelSize, false));
    auto font = std::make_shared<DrawnFont>();
    font->name = QStringLiteral("%1 %2 px").arg(family).arg(pixelSize);
    font->advance = metrics.horizontalAdvance(QLatin1Char('M'));
    font->ascent = metrics.ascent();
    font->descent = metrics.descent();
    if (font->advance <= 0 || font->ascent <= 0) return nullptr;
    // Room around the cell for what a glyph draws beyond it.
    const int margin = font->advance + font->ascent;
    const QPoint pen(margin, margin + font->ascent);
    QImage image(2 * margin + font->advance, 2 * margin + font->ascent + font->descent,
                 QImage::Format_Grayscale8);
    const QRect cell(pen.x(), pen.y() - font->ascent, font->advance, font->ascent + font->descent);
    for (const bool bold : {false, true}) {
        const QFont drawnFont = unsmoothedFont(family, pixelSize, bold);
        // A bold face drawn wider than the regular one is not what a terminal's cells hold.
        if (QFontMetrics(drawnFont).horizontalAdvance(QLatin1Char('M')) != font->advance) continue;
        for (char16_t c = u'!'; c <= u'~'; ++c) {
            image.fill(255);
            QPainter painter(&image);
            painter.setFont(drawnFont);
            painter.setPen(Qt::black);
            painter.drawText(pen, QString(QChar(c)));
            painter.end();
            const auto [ink, on] = marksOf(image, image.rect());
            if (ink.isEmpty()) continue;
            add(font->whole, DrawnFont::keyOf(ink.width(), on),
                {QChar(c), ink.left() - pen.x(), ink.top() - pen.y()});
            const auto [cut, cutOn] = marksOf(image, ink.intersected(cell));
            if (!cut.isEmpty())
                add(font->inCell, DrawnFont::keyOf(cut.width(), cutOn),
                    {QChar(c), cut.left() - pen.x(), cut.top() - pen.y()});
        }
    }
    return font;
}

const DrawnFonts& installedFonts() {
    static const InstalledFonts fonts;
    return fonts;
}

}  // namespace tavrine
