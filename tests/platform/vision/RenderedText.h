#pragma once

// Screens of text drawn with the system fonts for the recognition tests, with the text and the
// ink box of every drawn line; TextDistance.h judges a recognition against them.
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QPen>
#include <QRandomGenerator>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "TestFonts.h"
#include "TextDistance.h"

namespace tavrine::test {

struct DrawnLine {
    QString text;
    QRect ink;  // in image pixels
    // For a row drawn as several parts (a line number and its code, the labels of a row of
    // buttons), the ink of each part, left to right; empty for a line drawn whole.
    QList<QRect> parts;
};

enum class Theme { light, dark };
enum class Layout {
    codeEditor,
    dialog,
    twoColumnPage,
    captionOverPicture,
    // Two terminal windows side by side as a window manager frames them: a one-pixel frame, a
    // title bar with the window's name and three framed buttons, and lines of monospace text
    // whose first glyph is two pixels from the frame. Drawn in reading order.
    terminalsSideBySide,
    // A dialog's framed panel of text with a scroll bar against the text, over framed buttons
    // whose labels come within two pixels of the frame.
    framedPanel,
};

struct TextScreen {
    QImage image;
    QList<DrawnLine> lines;
};

// The pixels covered by `text` drawn at `baseline` (logical coordinates) in `font`, on an image
// of the given scale: the box of every pixel at least half covered.
inline QRect inkBox(const QFont& font, QPoint baseline, const QString& text, int scale) {
    const QRect logical = QFontMetrics(font).boundingRect(text).adjusted(-6, -6, 6, 6);
    QImage scratch(logical.size() * scale, QImage::Format_ARGB32_Premultiplied);
    scratch.setDevicePixelRatio(scale);
    scratch.fill(Qt::transparent);
    {
        QPainter p(&scratch);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(-logical.left(), -logical.top(), text);
    }
    int left = scratch.width(), top = scratch.height(), right = -1, bottom = -1;
    for (int y = 0; y < scratch.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(scratch.constScanLine(y));
        for (int x = 0; x < scratch.width(); ++x) {
            if (qAlpha(row[x]) < 128) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom))
        .translated((baseline.x() + logical.left()) * scale,
                    (baseline.y() + logical.top()) * scale);
}

class TextCanvas {
public:
    TextCanvas(QSize logicalSize, int scale, QColor background)
        : m_scale(scale), m_image(logicalSize * scale, QImage::Format_RGB32) {
        m_image.setDevicePixelRatio(scale);
        m_image.fill(background);
        m_painter.begin(&m_image);
        m_painter.setRenderHint(QPainter::TextAntialiasing);
    }

    void text(const QFont& font, QPoint baseline, const QString& text, QColor colour) {
        m_painter.setFont(font);
        m_painter.setPen(colour);
        m_painter.drawText(baseline, text);
        m_lines.append({text, inkBox(font, baseline, text, m_scale)});
    }
    // The last `count` lines drawn are one row, read as one line left to right: a line number
    // and its code, the labels of a row of buttons.
    void joinLast(int count) {
        QList<DrawnLine> row = m_lines.mid(m_lines.size() - count);
        m_lines.resize(m_lines.size() - count);
        std::sort(row.begin(), row.end(), [](const DrawnLine& a, const DrawnLine& b) {
            return a.ink.left() < b.ink.left();
        });
        DrawnLine joined;
        for (const DrawnLine& part : row) {
            joined.text += (joined.text.isEmpty() ? QString() : QStringLiteral(" ")) + part.text;
            joined.ink |= part.ink;
            joined.parts.append(part.ink);
        }
        m_lines.append(joined);
    }
    void frame(const QRect& rect, QColor fill, QColor outline) {
        m_painter.setPen(outline);
        m_painter.setBrush(fill);
        m_painter.drawRoundedRect(rect, 4, 4);
        m_painter.setBrush(Qt::NoBrush);
    }
    void fill(const QRect& rect, QColor colour) { m_painter.fillRect(rect, colour); }
    // A one-pixel outline along the inside of `rect`, square-cornered.
    void outline(const QRect& rect, QColor colour) {
        m_painter.setPen(QPen(colour, 0));
        m_painter.setBrush(Qt::NoBrush);
        m_painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }
    // Text whose ink starts exactly at `inkLeft`, on `baseline`.
    void textFrom(const QFont& font, int inkLeft, int baseline, const QString& text,
                  QColor colour) {
        const int bearing = inkBox(font, QPoint(0, baseline), text, m_scale).left() / m_scale;
        this->text(font, QPoint(inkLeft - bearing, baseline), text, colour);
    }
    // A scroll bar's trough: a chequered band of one-pixel squares.
    void chequer(const QRect& rect, QColor colour) {
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left() + (y & 1); x <= rect.right(); x += 2)
                m_painter.fillRect(QRect(x, y, 1, 1), colour);
    }
    // A photograph-like field: a sky gradient under discs of every colour, a few large and many
    // small, so that most edges are not text.
    void busyPicture(quint32 seed, int largeDiscs, int smallDiscs) {
        const QRect area(QPoint(0, 0), m_image.deviceIndependentSize().toSize());
        QLinearGradient sky(0, 0, 0, area.height());
        sky.setColorAt(0, QColor(90, 140, 200));
        sky.setColorAt(1, QColor(230, 190, 140));
        m_painter.fillRect(area, sky);
        QRandomGenerator random(seed);
        m_painter.setPen(Qt::NoPen);
        for (int i = 0; i < largeDiscs + smallDiscs; ++i) {
            m_painter.setBrush(QColor::fromHsv(int(random.bounded(360)),
                                               120 + int(random.bounded(120)),
                                               80 + int(random.bounded(170))));
            const int radius = 2 + int(random.bounded(i < largeDiscs ? 60 : 6));
            m_painter.drawEllipse(
                QPoint(int(random.bounded(area.width())), int(random.bounded(area.height()))),
                radius, radius);
        }
        m_painter.setBrush(Qt::NoBrush);
    }

    TextScreen finish() {
        m_painter.end();
        QImage image = m_image;
        image.setDevicePixelRatio(1);
        return {image, m_lines};
    }

private:
    int m_scale;
    QImage m_image;
    QPainter m_painter;
    QList<DrawnLine> m_lines;
};

inline const QStringList& proseLines() {
    static const QStringList lines{
        QStringLiteral("Invoice 2024-117 was sent to the customer on Monday."),
        QStringLiteral("Total due: 1,284.50 EUR, payable within 30 days."),
        QStringLiteral("The meeting moved to Thursday at 14:30 in Room B."),
        QStringLiteral("Please review the draft before Friday (version 3)."),
        QStringLiteral("Screenshots are stored for 90 days unless pinned."),
        QStringLiteral("Quarterly revenue grew by 12% over the last year."),
        QStringLiteral("Open the settings window to change the shortcut."),
        QStringLiteral("Search finds text inside every saved capture."),
        QStringLiteral("Contact support if the upload keeps failing."),
        QStringLiteral("Backups run nightly at 02:00 and take an hour."),
        QStringLiteral("The release notes list every fixed problem."),
        QStringLiteral("Keep the window open while the export runs."),
    };
    return lines;
}

inline const QStringList& terminalLines() {
    static const QStringList lines{
        QStringLiteral("Compile the parser"),  QStringLiteral("Old stone bridges"),
        QStringLiteral("The river carries"),   QStringLiteral("its load to the sea"),
        QStringLiteral("Backups run nightly"), QStringLiteral("Open the settings"),
        QStringLiteral("Total due 1,284.50"),  QStringLiteral("Version 3 is ready"),
    };
    return lines;
}

inline const QStringList& codeLines() {
    static const QStringList lines{
        QStringLiteral("int main(int argc, char** argv) {"),
        QStringLiteral("    QApplication app(argc, argv);"),
        QStringLiteral("    auto lines = reader.readAll();"),
        QStringLiteral("    if (lines.isEmpty()) return 1;"),
        QStringLiteral("    for (const auto& line : lines)"),
        QStringLiteral("        total += line.size();"),
        QStringLiteral("    std::vector<int> counts(16, 0);"),
        QStringLiteral("    return app.exec();"),
        QStringLiteral("}"),
    };
    return lines;
}

// One screen of the given layout. Sizes are in logical pixels; the image has `scale` times as
// many pixels.
inline TextScreen renderScreen(Layout layout, Theme theme, int pixelSize, int scale) {
    const bool dark = theme == Theme::dark;
    const QColor background = dark ? QColor(30, 31, 34) : QColor(250, 250, 250);
    const QColor ink = dark ? QColor(214, 214, 214) : QColor(28, 28, 30);
    const QColor muted = dark ? QColor(120, 122, 128) : QColor(110, 110, 116);
    QFont sans = sansFont(pixelSize);
    QFont mono = monoFont(pixelSize);
    const int step = QFontMetrics(sans).lineSpacing() + pixelSize / 3;

    switch (layout) {
        case Layout::codeEditor: {
            const QFontMetrics metrics(mono);
            const int columns = metrics.horizontalAdvance(QLatin1Char('0'));
            const QSize size(columns * 48, step * (codeLines().size() + 1));
            TextCanvas canvas(size, scale, background);
            for (int i = 0; i < codeLines().size(); ++i) {
                const int y = step * (i + 1);
                const QString number = QString::number(i + 1);
                canvas.text(mono, QPoint(columns * (3 - number.size()), y), number, muted);
                // The code starts four columns after the gutter, as in most editors; the number
                // and its code are one row.
                canvas.text(mono, QPoint(columns * 7, y), codeLines()[i], ink);
                canvas.joinLast(2);
            }
            return canvas.finish();
        }
        case Layout::dialog: {
            const QFontMetrics metrics(sans);
            const QSize size(metrics.horizontalAdvance(proseLines()[0]) + 4 * pixelSize,
                             step * 7 + 2 * pixelSize);
            TextCanvas canvas(size, scale, background);
            QFont bold = sans;
            bold.setBold(true);
            canvas.text(bold, QPoint(2 * pixelSize, step), QStringLiteral("Save changes?"), ink);
            for (int i = 0; i < 3; ++i)
                canvas.text(sans, QPoint(2 * pixelSize, step * (i + 2) + pixelSize / 2),
                            proseLines()[(i + 1) % proseLines().size()], ink);
            // Two framed buttons at the bottom right.
            const int buttonHeight = metrics.height() + pixelSize;
            const int buttonTop = size.height() - buttonHeight - pixelSize;
            const QString labels[] = {QStringLiteral("Discard"), QStringLiteral("Save All")};
            int right = size.width() - 2 * pixelSize;
            for (int i = 1; i >= 0; --i) {
                const int width = metrics.horizontalAdvance(labels[i]) + 3 * pixelSize;
                const QRect button(right - width, buttonTop, width, buttonHeight);
                canvas.frame(button, dark ? QColor(60, 62, 68) : QColor(236, 236, 240), muted);
                canvas.text(sans,
                            QPoint(button.left() + 3 * pixelSize / 2,
                                   button.top() + (buttonHeight + metrics.capHeight()) / 2),
                            labels[i], ink);
                right = button.left() - 3 * pixelSize;
            }
            // The buttons are one row.
            canvas.joinLast(2);
            return canvas.finish();
        }
        case Layout::twoColumnPage: {
            const QFontMetrics metrics(sans);
            int column = 0;
            for (const QString& line : proseLines())
                column = std::max(column, metrics.horizontalAdvance(line));
            const int gutter = 4 * pixelSize;
            const int rows = int(proseLines().size()) / 2;
            const QSize size(2 * column + gutter + 4 * pixelSize, step * (rows + 2));
            TextCanvas canvas(size, scale, background);
            canvas.text(QFont(sans), QPoint(2 * pixelSize, step),
                        QStringLiteral("Notes for the weekly report"), muted);
            for (int i = 0; i < rows; ++i) {
                canvas.text(sans, QPoint(2 * pixelSize, step * (i + 2)), proseLines()[i], ink);
                canvas.text(sans, QPoint(2 * pixelSize + column + gutter, step * (i + 2)),
                            proseLines()[rows + i], ink);
            }
            return canvas.finish();
        }
        case Layout::captionOverPicture: {
            // A caption on a translucent band across the bottom of a busy full-screen picture
            // (most of its edges are not text): light text on a dark band, or dark text on a
            // light band.
            const QFontMetrics metrics(sans);
            const QSize size(1920, 1080);
            TextCanvas canvas(size, scale, background);
            canvas.busyPicture(5, 200, 2800);
            const int bandHeight = std::max(100, 4 * pixelSize);
            canvas.fill(QRect(0, size.height() - bandHeight, size.width(), bandHeight),
                        dark ? QColor(0, 0, 0, 160) : QColor(255, 255, 255, 170));
            canvas.text(
                sans, QPoint(2 * pixelSize, size.height() - (bandHeight - metrics.capHeight()) / 2),
                QStringLiteral("Harbour at dusk, taken on 14 March 2024 near Bergen"),
                dark ? Qt::white : Qt::black);
            return canvas.finish();
        }
        case Layout::terminalsSideBySide: {
            // Logical pixels; the drawing is left unscaled so that the frame stays one pixel.
            const QFontMetrics metrics(mono);
            const int titleHeight = pixelSize + 8;
            const int windowWidth = metrics.horizontalAdvance(QLatin1Char('0')) * 30;
            const int lineStep = metrics.lineSpacing() + 2;
            const int windowHeight = titleHeight + lineStep * 6;
            const QSize size(2 * windowWidth + 3 * 40, windowHeight + 40);
            TextCanvas canvas(size, scale, QColor(106, 127, 153));
            QFont titleFont = sans;
            titleFont.setPixelSize(std::max(10, pixelSize - 2));
            titleFont.setBold(true);
            const QColor frame = dark ? QColor(20, 20, 20) : QColor(89, 89, 89);
            const QColor bar = dark ? QColor(60, 62, 68) : QColor(224, 224, 224);
            for (int w = 0; w < 2; ++w) {
                const QRect window(40 + w * (windowWidth + 40), 20, windowWidth, windowHeight);
                canvas.fill(window, background);
                canvas.fill(QRect(window.topLeft(), QSize(window.width(), titleHeight)), bar);
                const QString title = w == 0 ? QStringLiteral("notes") : QStringLiteral("tasks");
                canvas.text(titleFont,
                            QPoint(window.center().x() -
                                       QFontMetrics(titleFont).horizontalAdvance(title) / 2,
                                   window.top() + (titleHeight + pixelSize - 4) / 2),
                            title, ink);
                for (int b = 0; b < 3; ++b)
                    canvas.outline(QRect(window.right() - 4 - (3 - b) * (titleHeight - 2),
                                         window.top() + 3, titleHeight - 6, titleHeight - 6),
                                   muted);
                canvas.outline(window, frame);
                canvas.fill(QRect(window.left(), window.top() + titleHeight, window.width(), 1),
                            frame);
                for (int i = 0; i < 4; ++i)
                    canvas.textFrom(mono, window.left() + 3,
                                    window.top() + titleHeight + lineStep * (i + 1),
                                    terminalLines()[w * 4 + i], ink);
            }
            return canvas.finish();
        }
        case Layout::framedPanel: {
            const QFontMetrics metrics(sans);
            const QString lines[] = {
                QStringLiteral("Save the changes to budget.ods?"),
                QStringLiteral("Your changes are lost if you do not save them."),
            };
            const int lineStep = metrics.lineSpacing() + 4;
            const int textWidth = metrics.horizontalAdvance(lines[1]);
            const QRect panel(20, 20, textWidth + 40, lineStep * 2 + 10);
            const QSize size(panel.right() + 21, panel.bottom() + 3 * pixelSize + 30);
            TextCanvas canvas(size, scale, background);
            canvas.outline(panel, ink);
            // The scroll bar fills the panel's left and stands two pixels from the text.
            const QRect trough(panel.left() + 1, panel.top() + 1, 14, panel.height() - 2);
            canvas.chequer(trough, ink);
            canvas.fill(QRect(trough.right() + 1, trough.top(), 1, trough.height()), ink);
            for (int i = 0; i < 2; ++i)
                canvas.textFrom(sans, trough.right() + 4, panel.top() + lineStep * (i + 1),
                                lines[i], ink);
            int left = panel.left();
            for (const QString& label : {QStringLiteral("Save All"), QStringLiteral("Discard"),
                                         QStringLiteral("Cancel")}) {
                const QRect button(left, panel.bottom() + 12, metrics.horizontalAdvance(label) + 8,
                                   metrics.height() + 6);
                canvas.outline(button, ink);
                canvas.textFrom(sans, button.left() + 3, button.top() + 3 + metrics.ascent(), label,
                                ink);
                left = button.right() + 12;
            }
            // The buttons are one row.
            canvas.joinLast(3);
            return canvas.finish();
        }
    }
    return {};
}

// A picture that is no text, with two captions on clean white bands over it: one across the whole
// width, one a label's box around its text.
struct Pattern {
    const char* name;
    enum Kind { bars, nestedFrames } kind;
    // Bars: `size` wide and high, one every `pitch`. Nested frames: panels of `pitch`, each with a
    // frame inside the last every `size.width()` pixels.
    QSize size;
    QSize pitch;
};

inline TextScreen renderPatternWithCaptions(const Pattern& pattern, QSize imageSize) {
    TextScreen screen;
    QImage image(imageSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    const int w = imageSize.width();
    const int h = imageSize.height();
    QPainter p(&image);
    if (pattern.kind == Pattern::bars) {
        for (int y = 0; y + pattern.size.height() <= h; y += pattern.pitch.height())
            for (int x = 0; x + pattern.size.width() <= w; x += pattern.pitch.width())
                p.fillRect(QRect(QPoint(x, y), pattern.size), QColor(40, 90, 170));
    } else {
        p.setPen(QColor(70, 70, 80));
        p.setBrush(Qt::NoBrush);
        const int step = pattern.size.width();
        const QSize panel = pattern.pitch;
        for (int top = 0; top + panel.height() <= h; top += panel.height())
            for (int left = 0; left + panel.width() <= w; left += panel.width())
                for (int inset = 2; 2 * inset + 8 < std::min(panel.width(), panel.height());
                     inset += step)
                    p.drawRect(left + inset, top + inset, panel.width() - 1 - 2 * inset,
                               panel.height() - 1 - 2 * inset);
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(22);
    p.setFont(font);
    const QFontMetrics metrics(font);
    const QString across = QStringLiteral("Quarterly revenue by region, figures of March 2024");
    const QString label = QStringLiteral("Response time of the search service in ms");
    const int bandTop = h * 3 / 10;
    p.fillRect(0, bandTop, w, 48, Qt::white);
    p.setPen(QColor(25, 25, 25));
    p.drawText(40, bandTop + 32, across);
    const QRect box(w / 4, h * 7 / 10, metrics.horizontalAdvance(label) + 28, 46);
    p.fillRect(box, Qt::white);
    p.drawText(box.left() + 14, box.top() + 31, label);
    p.end();
    screen.image = image;
    screen.lines = {{across, inkBox(font, QPoint(40, bandTop + 32), across, 1)},
                    {label, inkBox(font, QPoint(box.left() + 14, box.top() + 31), label, 1)}};
    return screen;
}

// Charts of tiny bars and frames nested in frames at several sizes and spacings.
inline const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> all = {
        {"bars 2x5 every 14x8", Pattern::bars, {2, 5}, {14, 8}},
        {"bars 1x4 every 9x7", Pattern::bars, {1, 4}, {9, 7}},
        {"bars 3x6 every 12x10", Pattern::bars, {3, 6}, {12, 10}},
        {"bars 2x9 every 20x13", Pattern::bars, {2, 9}, {20, 13}},
        {"bars 4x4 every 16x9", Pattern::bars, {4, 4}, {16, 9}},
        {"frames every 6 in panels of 160x120", Pattern::nestedFrames, {6, 6}, {160, 120}},
        {"frames every 5 in panels of 130x100", Pattern::nestedFrames, {5, 5}, {130, 100}},
        {"frames every 8 in panels of 200x150", Pattern::nestedFrames, {8, 8}, {200, 150}},
        {"frames every 3 in panels of 160x120", Pattern::nestedFrames, {3, 3}, {160, 120}},
    };
    return all;
}

}  // namespace tavrine::test
