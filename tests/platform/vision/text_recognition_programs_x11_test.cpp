// What is read of windows real programs draw on a private X server: a clock's face, whose ticks
// are no text, and a terminal's checksum line, whose hash reads unsurely as a whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "RenderedText.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "capture/overlay/X11TestSupport.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// A program drawing in a window at the screen's top left corner (no window manager places it
// elsewhere); stopped by its PID.
class Program {
public:
    Program(const QString& path, const QStringList& args) {
        m_pid = test::startChild(path, args, {QStringLiteral("DISPLAY=") + x11::display()});
    }
    ~Program() { test::stopChild(m_pid, 1000); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// The screen's pixels in `area` once the program drew there: once at least `ink` of them are not
// of the most common colour, and they stay the same between two looks.
QImage drawn(const QRect& area, int ink) {
    QImage last;
    QImage now;
    x11::pumpUntil([&] {
        last = now;
        now = x11::grabRoot(area);
        if (now.isNull() || now != last) return false;
        std::map<QRgb, int> colours;
        for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x) ++colours[now.pixel(x, y)];
        int most = 0;
        for (const auto& [colour, count] : colours) most = std::max(most, count);
        return now.width() * now.height() - most >= ink;
    });
    return now;
}

QStringList linesRead(const QImage& image, TextRecognitionLevel level) {
    TesseractTextRecognitionEngine::Options options;
    options.workers = 2;
    const TesseractTextRecognitionEngine engine(options);
    EXPECT_TRUE(engine.isAvailable()) << engine.unavailableReason().toStdString();
    QStringList lines;
    for (const RecognizedLine& line : engine.recognize(image, level))
        lines << line.text.simplified();
    return lines;
}

const char* levelName(TextRecognitionLevel level) {
    return level == TextRecognitionLevel::fast ? "fast" : "accurate";
}

TEST(TextRecognitionOfPrograms, AClockFaceHoldsNoText) {
    const QString xclock = QStringLiteral("/usr/bin/xclock");
    if (!QFileInfo::exists(xclock)) GTEST_SKIP() << "xclock is not installed (package x11-apps)";
    // The ticks of its face, some slanted, side by side along its rim and down its slopes.
    const Program clock(xclock, {QStringLiteral("-geometry"), QStringLiteral("200x200+0+0")});
    ASSERT_TRUE(clock.started());
    const QImage face = drawn(QRect(0, 0, 220, 220), 300);
    ASSERT_FALSE(face.isNull());
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        const QStringList lines = linesRead(face, level);
        for (const QString& line : lines)
            EXPECT_FALSE(
                std::any_of(line.begin(), line.end(), [](QChar c) { return c.isLetterOrNumber(); }))
                << levelName(level) << " read: " << line.toStdString();
    }
}

TEST(TextRecognitionOfPrograms, ATerminalsChecksumLineIsRead) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString hash =
        QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QString text = folder.filePath(QStringLiteral("screen.txt"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The escape sequence that hides the cursor, then what the terminal shows.
        file.write("\x1b[?25l$ sha256sum notes.txt\n" + hash.toLatin1() + "  notes.txt\n$ ");
    }
    // Black on white in a 10-point smoothed monospace font.
    const Program terminal(
        xterm, {QStringLiteral("-hold"), QStringLiteral("-geometry"), QStringLiteral("82x4+0+0"),
                QStringLiteral("-fa"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("-fs"),
                QStringLiteral("10"), QStringLiteral("-bg"), QStringLiteral("white"),
                QStringLiteral("-fg"), QStringLiteral("black"), QStringLiteral("-e"),
                QStringLiteral("/bin/cat"), text});
    ASSERT_TRUE(terminal.started());
    const QImage screen = drawn(QRect(0, 0, 660, 72), 1500);
    ASSERT_FALSE(screen.isNull());
    const QString truth = hash + QStringLiteral("notes.txt");
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        const QStringList lines = linesRead(screen, level);
        int nearest = int(truth.size());
        for (QString line : lines)
            nearest = std::min(nearest, test::editDistance(line.remove(QLatin1Char(' ')), truth));
        // A few glyphs may be read wrong ("0" as "O"); the line is there.
        EXPECT_LE(nearest, 6) << levelName(level)
                              << " read: " << lines.join(QStringLiteral(" | ")).toStdString();
    }
}

}  // namespace
}  // namespace tavrine
