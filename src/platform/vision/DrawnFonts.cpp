/*
 * Draws the characters from '!' to '~' of fixed-pitch fonts into off-screen images and indexes the
 * resulting shapes, so that a shape leads back to the characters that draw it. The catalogue
 * behind installedFonts() lists the families once, picks the sizes whose cells have the wanted
 * width, has drawFont draw them and keeps the results for later calls. drawFont lays the
 * characters out in slots, marksOf trims each slot to its ink, and add files the glyph under its
 * key. Unsmoothed shapes are keyed by their exact pixels, smoothed ones by box size alone, with
 * their grey levels kept in the glyph.
 */
#include "platform/vision/DrawnFonts.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace tavrine {

// The key is the raw bytes of width followed by one byte per pixel, row by row. The width has to
// be in it: six set pixels could be 2 by 3 or 3 by 2. Any nonzero input counts as set and is
// stored as 1, so callers with 1 or 255 for ink get the same key.
QByteArray DrawnFont::keyOf(int width, const std::vector<uint8_t>& on) {
    QByteArray key;
    key.reserve(int(sizeof width) + int(on.size()));
    key.append(reinterpret_cast<const char*>(&width), sizeof width);
    for (uint8_t bit : on) key.append(char(bit ? 1 : 0));
    return key;
}

// Holds no pixels, so different characters with equally large ink share one key and have to be
// told apart by their coverage.
QByteArray DrawnFont::sizeKeyOf(int width, int height) {
    QByteArray key;
    for (int v : {width, height}) key.append(reinterpret_cast<const char*>(&v), sizeof v);
    return key;
}

QFont terminalFont(const QString& family, int pixelSize, bool smoothed, bool bold) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    // NoFontMerging stops Qt from borrowing a missing character from another family, which would
    // file a foreign shape under this font. Smoothing is limited to grey levels, as subpixel
    // colours would not fit the 8-bit grey image that drawFont reads.
    font.setStyleStrategy(QFont::StyleStrategy(
        (smoothed ? QFont::PreferAntialias | QFont::NoSubpixelAntialias : QFont::NoAntialias) |
        QFont::NoFontMerging));
    font.setHintingPreference(smoothed ? QFont::PreferVerticalHinting : QFont::PreferFullHinting);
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
    // The bounds start inside out, so they cross over only if ink is found. An empty area runs
    // neither loop and is reported as no ink too.
    int left = area.right() + 1, right = area.left() - 1, top = area.bottom() + 1,
        bottom = area.top() - 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = area.left(); x <= area.right(); ++x)
            if (row[x] < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    }
    if (right < left) return {};
    const QRect ink(QPoint(left, top), QPoint(right, bottom));
    std::vector<uint8_t> on;
    on.reserve(size_t(ink.width()) * size_t(ink.height()));
    for (int y = top; y <= bottom; ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = left; x <= right; ++x) on.push_back(row[x] < 128 ? 1 : 0);
    }
    return {ink, std::move(on)};
}

// Several characters may draw the same shape, so a key holds a list. Regular and bold are filed in
// the same table, and a glyph that comes out equal in both is kept once.
void add(QHash<QByteArray, std::vector<DrawnFont::Glyph>>& glyphs, const QByteArray& key,
         const DrawnFont::Glyph& glyph) {
    std::vector<DrawnFont::Glyph>& drawings = glyphs[key];
    if (std::find(drawings.begin(), drawings.end(), glyph) == drawings.end())
        drawings.push_back(glyph);
}

class InstalledFonts final : public DrawnFonts {
public:
    std::vector<std::shared_ptr<const DrawnFont>> withAdvance(int advance,
                                                              bool smoothed) const override {
        // The lock is held through listing, measuring and drawing, since this const method fills
        // the mutable caches below; a second caller waits and then finds the fonts already drawn.
        std::lock_guard lock(m_mutex);
        if (!m_listed) list();
        std::vector<std::shared_ptr<const DrawnFont>> fonts;
        for (Family& family : m_families) {
            // A fixed-pitch font's cells grow with its size nearly in proportion (hinting rounds
            // them to whole pixels): only the sizes near that proportion are measured and drawn.
            for (int size = kSmallestSize; size <= kLargestSize; ++size) {
                // At 0.6 pixels of advance per pixel of size and a wanted advance of 8, sizes 11
                // (6.6) to 15 (9.0) pass, while 10 (6.0) and 16 (9.6) are skipped without being
                // measured.
                if (std::abs(family.advancePerPixel * size - advance) > 1.5) continue;
                int& measured = family.advances[size_t(size - kSmallestSize)];
                if (measured == 0) measured = advanceOf(family.name, size);
                if (measured != advance) continue;
                // operator[] inserts a null pointer for a new combination, and the reference lets
                // the next line fill it in place. Callers share ownership with this cache.
                std::shared_ptr<const DrawnFont>& drawn = m_drawn[{family.name, size, smoothed}];
                if (!drawn) drawn = drawFont(family.name, size, smoothed);
                if (drawn) fonts.push_back(drawn);
            }
        }
        return fonts;
    }

private:
    struct Family {
        QString name;
        // The advance at kLargestSize divided by that size; an estimate for choosing sizes, not
        // the real cell width.
        double advancePerPixel = 0.0;
        // Each size's advance, once measured (-1: no fixed pitch at that size).
        std::vector<int> advances;
    };

    // A wide and a narrow letter must advance equally: 8 and 8 give 8, while 8 and 3 give -1,
    // which is remembered so that the size is not measured again.
    static int advanceOf(const QString& family, int pixelSize) {
        const QFontMetrics metrics(terminalFont(family, pixelSize, false));
        const int advance = metrics.horizontalAdvance(QLatin1Char('M'));
        return advance > 0 && metrics.horizontalAdvance(QLatin1Char('i')) == advance ? advance : -1;
    }

    // The fixed-pitch families, each once: an alias ("Monospace") and the same family from
    // another foundry draw the same.
    void list() const {
        // Listing happens once, at the first request, so a QGuiApplication has to exist by then:
        // without one the font database cannot be read, and a list left empty is not filled later.
        m_listed = true;
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
        QSet<QString> seen;
        for (const QString& family : QFontDatabase::families()) {
            if (!QFontDatabase::isFixedPitch(family)) continue;
            const QFont large = terminalFont(family, kLargestSize, false);
            // The family Qt really resolves the name to; comparing this instead of the listed name
            // is what exposes aliases.
            const QString drawnFamily = QFontInfo(large).family();
            if (seen.contains(drawnFamily)) continue;
            seen.insert(drawnFamily);
            // Measured at the largest size, where rounding to whole pixels distorts the ratio
            // least: one pixel is 1/32 of the size here but would be 1/6 at the smallest.
            const double advance =
                QFontMetricsF(large).horizontalAdvance(QLatin1Char('M')) / kLargestSize;
            if (advance > 0.0)
                m_families.push_back(
                    {family, advance, std::vector<int>(kLargestSize - kSmallestSize + 1, 0)});
        }
    }

    mutable std::mutex m_mutex;
    mutable bool m_listed = false;
    mutable std::vector<Family> m_families;
    mutable std::map<std::tuple<QString, int, bool>, std::shared_ptr<const DrawnFont>> m_drawn;
};

}  // namespace

// Returns null when there is no GUI application or the font reports no usable advance or ascent.
std::shared_ptr<const DrawnFont> drawFont(const QString& family, int pixelSize, bool smoothed) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    const QFontMetrics metrics(terminalFont(family, pixelSize, smoothed));
    auto font = std::make_shared<DrawnFont>();
    font->name = QStringLiteral("%1 %2 px%3")
                     .arg(family)
                     .arg(pixelSize)
                     .arg(smoothed ? QStringLiteral(" smoothed") : QString());
    font->smoothed = smoothed;
    font->advance = metrics.horizontalAdvance(QLatin1Char('M'));
    font->ascent = metrics.ascent();
    font->descent = metrics.descent();
    if (font->advance <= 0 || font->ascent <= 0) return nullptr;
    // Every character in a slot of its own, in one image for each weight: the slot leaves room
    // around the cell for what a glyph draws beyond it.
    const int margin = font->advance + font->ascent;
    // For advance 8, ascent 12 and descent 3 the margin is 20 and a slot is 48 by 55. The 94
    // characters need (94 + 15) / 16 = 6 rows, so the image is 768 by 330.
    const QSize slot(2 * margin + font->advance, 2 * margin + font->ascent + font->descent);
    constexpr int kCharacters = u'~' - u'!' + 1;
    constexpr int kSlotsAcross = 16;
    QImage image(slot.width() * kSlotsAcross,
                 slot.height() * ((kCharacters + kSlotsAcross - 1) / kSlotsAcross),
                 QImage::Format_Grayscale8);
    for (const bool bold : {false, true}) {
        const QFont drawnFont = terminalFont(family, pixelSize, smoothed, bold);
        // A bold face drawn wider than the regular one is not what a terminal's cells hold.
        if (QFontMetrics(drawnFont).horizontalAdvance(QLatin1Char('M')) != font->advance) continue;
        const auto slotOf = [&](int i) {
            return QRect(QPoint(i % kSlotsAcross * slot.width(), i / kSlotsAcross * slot.height()),
                         slot);
        };
        // The pen is the left end of the baseline, so the cell's top left corner lies exactly one
        // margin inside the slot.
        const auto penOf = [&](int i) {
            return slotOf(i).topLeft() + QPoint(margin, margin + font->ascent);
        };
        // The image is reused for the second weight, so the first one's ink must be wiped; white
        // is also what marksOf takes for no ink.
        image.fill(255);
        {
            // The inner scope ends the painter before the pixels are read back.
            QPainter painter(&image);
            painter.setFont(drawnFont);
            painter.setPen(Qt::black);
            for (int i = 0; i < kCharacters; ++i)
                painter.drawText(penOf(i), QString(QChar(char16_t(u'!' + i))));
        }
        for (int i = 0; i < kCharacters; ++i) {
            const QChar c(char16_t(u'!' + i));
            const QPoint pen = penOf(i);
            const auto [ink, on] = marksOf(image, slotOf(i));
            if (ink.isEmpty()) continue;
            // Offsets are relative to the pen, with y growing downwards: ink starting 9 pixels
            // above the baseline gets -9.
            DrawnFont::Glyph glyph{c, ink.left() - pen.x(), ink.top() - pen.y(), {}};
            if (smoothed) {
                // One more pixel on each side takes in the faint edge that the half-grey threshold
                // leaves out, so a 5 by 7 ink box stores 7 * 9 = 63 coverage values, 0 for white
                // to 255 for black.
                const QRect around = ink.adjusted(-1, -1, 1, 1);
                for (int y = around.top(); y <= around.bottom(); ++y)
                    for (int x = around.left(); x <= around.right(); ++x)
                        glyph.coverage.push_back(uint8_t(255 - image.constScanLine(y)[x]));
                add(font->whole, DrawnFont::sizeKeyOf(ink.width(), ink.height()), glyph);
                continue;
            }
            add(font->whole, DrawnFont::keyOf(ink.width(), on), glyph);
            const QRect cell(pen.x(), pen.y() - font->ascent, font->advance,
                             font->ascent + font->descent);
            // Ink reaching beyond the cell is cut off and trimmed again, giving the shape that is
            // left when only the cell itself is visible. With an advance of 8, ink in columns 0 to
            // 8 keeps columns 0 to 7. For a glyph that fits, both tables get the same shape.
            const auto [cut, cutOn] = marksOf(image, ink.intersected(cell));
            if (!cut.isEmpty())
                add(font->inCell, DrawnFont::keyOf(cut.width(), cutOn),
                    {c, cut.left() - pen.x(), cut.top() - pen.y(), {}});
        }
    }
    return font;
}

const DrawnFonts& installedFonts() {
    // Built at the first call, which C++ makes safe across threads, and shared by all callers, so
    // the caches last as long as the program.
    static const InstalledFonts fonts;
    return fonts;
}

}  // namespace tavrine
