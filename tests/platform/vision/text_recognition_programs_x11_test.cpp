// What is read of windows real programs draw on a private X server: a clock's face, whose ticks
// are no text, and a terminal's checksum line, whose hash reads unsurely as a whole.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "TextDistance.h"
#include "WordsRead.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// How many pixels of `image` are not of its most common colour.
int inkPixels(const QImage& image) {
    std::map<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++colours[image.pixel(x, y)];
    int most = 0;
    for (const auto& [colour, count] : colours) most = std::max(most, count);
    return image.width() * image.height() - most;
}

// The screen's pixels in `area` once the program drew there: once at least `ink` of them are not
// of the most common colour, and they stay the same between two looks. Programs draw at the
// screen's top left corner (no window manager places them elsewhere).
QImage drawn(const QRect& area, int ink) {
    return x11::settledGrab([ink](const QImage& now) { return inkPixels(now) >= ink; }, area);
}

class TextRecognitionOfPrograms : public test::RecognitionTest {
protected:
    QStringList linesRead(const QImage& image, TextRecognitionLevel level) const {
        return test::wordsRead(m_engine, image, level).lines;
    }
};

TEST_F(TextRecognitionOfPrograms, AClockFaceHoldsNoText) {
    const QString xclock = QStringLiteral("/usr/bin/xclock");
    if (!QFileInfo::exists(xclock)) GTEST_SKIP() << "xclock is not installed (package x11-apps)";
    // The ticks of its face, some slanted, side by side along its rim and down its slopes.
    const x11::Program clock(xclock, {QStringLiteral("-geometry"), QStringLiteral("200x200+0+0")});
    ASSERT_TRUE(clock.started());
    const QImage face = drawn(QRect(0, 0, 220, 220), 300);
    ASSERT_FALSE(face.isNull());
    for (TextRecognitionLevel level : test::kLevels) {
        const QStringList lines = linesRead(face, level);
        for (const QString& line : lines)
            EXPECT_FALSE(
                std::any_of(line.begin(), line.end(), [](QChar c) { return c.isLetterOrNumber(); }))
                << test::levelName(level) << " read: " << line.toStdString();
    }
}

TEST_F(TextRecognitionOfPrograms, ATerminalsChecksumLineIsRead) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString hash =
        QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    // Black on white in a 10-point smoothed monospace font.
    x11::TerminalLook look;
    look.points = QStringLiteral("10");
    const x11::Terminal terminal(
        folder.filePath(QStringLiteral("screen.txt")),
        QStringLiteral("$ sha256sum notes.txt\n") + hash + QStringLiteral("  notes.txt\n$ "),
        QStringLiteral("82x4+0+0"), look);
    ASSERT_TRUE(terminal.started());
    const QImage screen = drawn(QRect(0, 0, 660, 72), 1500);
    ASSERT_FALSE(screen.isNull());
    const QString truth = hash + QStringLiteral("notes.txt");
    for (TextRecognitionLevel level : test::kLevels) {
        const QStringList lines = linesRead(screen, level);
        int nearest = int(truth.size());
        for (QString line : lines)
            nearest = std::min(nearest, test::editDistance(line.remove(QLatin1Char(' ')), truth));
        // A few glyphs may be read wrong ("0" as "O"); the line is there.
        EXPECT_LE(nearest, 6) << test::levelName(level)
                              << " read: " << lines.join(QStringLiteral(" | ")).toStdString();
    }
}

}  // namespace
}  // namespace tavrine
