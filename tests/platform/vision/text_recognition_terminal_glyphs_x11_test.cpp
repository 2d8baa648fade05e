// Terminals drawn by xterm itself, captured from the screen and read: a glyph is read by its own
// pixels. In a small smoothed font, glyphs that are different characters ("l" and "1") look alike
// once cut at half grey; a shell's lines read right on their own must read the same beside a
// process table full of digits in the same font.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "capture/overlay/X11TestSupport.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

using test::x11::display;
using test::x11::grabRoot;
using test::x11::pumpFor;
using test::x11::pumpUntil;
using test::x11::screenshotPath;

const QStringList kShellLines = {
    QStringLiteral("$ make install"),
    QStringLiteral("load ls log file"),
    QStringLiteral("step 1 of 11"),
    QStringLiteral("all files installed"),
};

const QStringList kTableLines = {
    QStringLiteral("  PID USER      PR  NI    VIRT    RES  %CPU %MEM     TIME+ COMMAND"),
    QStringLiteral("    1 root      20   0  167124  11812   0.0  0.1   0:01.17 systemd"),
    QStringLiteral("   11 root      20   0       0      0   0.0  0.0   0:00.11 kthreadd"),
    QStringLiteral("  111 syslog    20   0  221112   1110   0.1  0.0   1:11.10 rsyslogd"),
    QStringLiteral(" 1011 www-data  20   0   11110   1001   1.1  1.0  10:01.01 nginx"),
    QStringLiteral(" 1101 postgres  20   0  311011  11101   0.1  1.1   0:11.01 postgres"),
    QStringLiteral(" 1110 root      20   0   11011    101   0.0  0.0   0:00.01 cron"),
};

// The font an xterm draws its text in: an Xft pattern (a family, and a pixel size or smoothing
// where the pattern names them), and a size in points where the pattern names none.
struct Look {
    QString font = QStringLiteral("Nimbus Mono PS");
    QString points = QStringLiteral("9.5");
};

// An xterm in the font of `look` (Nimbus Mono PS at 9.5 points by default), black on white and
// without a cursor, showing `lines` at `geometry`; stopped by its PID when it goes.
class Terminal {
public:
    Terminal(const QString& folder, const QString& name, const QStringList& lines,
             const QString& geometry, const Look& look = {}) {
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".txt");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return;
        // The escape sequence that hides the cursor, then the lines.
        file.write("\x1b[?25l" + lines.join(QLatin1Char('\n')).toUtf8() + "\n");
        file.close();
        QStringList arguments = {QStringLiteral("-hold"), QStringLiteral("-geometry"), geometry,
                                 QStringLiteral("-fa"), look.font};
        if (!look.points.isEmpty()) arguments << QStringLiteral("-fs") << look.points;
        arguments << QStringLiteral("-bg") << QStringLiteral("white") << QStringLiteral("-fg")
                  << QStringLiteral("black") << QStringLiteral("-e") << QStringLiteral("/bin/cat")
                  << path;
        m_pid = test::startChild(QStringLiteral("/usr/bin/xterm"), arguments,
                                 {QStringLiteral("DISPLAY=") + display()});
    }
    ~Terminal() {
        if (m_pid > 0) test::stopChild(m_pid, 1000);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// How many pixels of `area` of the screen are dark.
int darkPixels(const QImage& screen, const QRect& area) {
    int n = 0;
    const QRect inside = area.intersected(screen.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) n += qGray(row[x]) < 96 ? 1 : 0;
    }
    return n;
}

// How many pixels of `area` of the screen are light.
int lightPixels(const QImage& screen, const QRect& area) {
    int n = 0;
    const QRect inside = area.intersected(screen.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) n += qGray(row[x]) > 160 ? 1 : 0;
    }
    return n;
}

// The screen once every terminal has drawn its white ground over most of `areas` (the screen's
// own ground is black) and its text in them (`least` dark pixels or more), and two grabs in a row
// agree.
QImage settledScreen(const QList<QRect>& areas, int least = 200) {
    QImage last;
    QImage settled;
    pumpUntil(
        [&] {
            pumpFor(200);
            const QImage screen = grabRoot();
            for (const QRect& area : areas)
                if (2 * lightPixels(screen, area) < area.width() * area.height() ||
                    darkPixels(screen, area) < least)
                    return false;
            const bool same = screen == last;
            last = screen;
            if (same) settled = screen;
            return same;
        },
        test::kEventWaitMs);
    return settled;
}

class TerminalGlyphsX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/xterm")))
            << "xterm is missing: run scripts/install-deps";
        ASSERT_TRUE(folder.isValid());
        TesseractTextRecognitionEngine::Options options;
        options.workers = 2;
        engine = std::make_unique<TesseractTextRecognitionEngine>(options);
        ASSERT_TRUE(engine->isAvailable()) << engine->unavailableReason().toStdString();
    }

    // The lines read of the screen, each with its runs of white space made one space.
    QStringList read(const QImage& screen, TextRecognitionLevel level) const {
        QStringList lines;
        for (const RecognizedLine& line : engine->recognize(screen, level))
            lines << line.text.simplified();
        return lines;
    }

    QTemporaryDir folder;
    std::unique_ptr<TesseractTextRecognitionEngine> engine;
};

// The shell's lines read right on their own; beside the process table, whose digits outnumber
// the shell's letters, they read the same: no "1" for an "l", no "l" for a "1".
TEST_F(TerminalGlyphsX11Test, AShellReadsTheSameBesideAProcessTableInItsFont) {
    const QRect shellArea(10, 10, 240, 80);
    const QRect tableArea(320, 10, 520, 110);
    Terminal shell(folder.path(), QStringLiteral("shell"), kShellLines,
                   QStringLiteral("40x6+10+10"));
    ASSERT_TRUE(shell.started());
    const QImage alone = settledScreen({shellArea});
    ASSERT_FALSE(alone.isNull()) << "the shell did not draw its lines";
    Terminal table(folder.path(), QStringLiteral("table"), kTableLines,
                   QStringLiteral("70x8+320+10"));
    ASSERT_TRUE(table.started());
    const QImage beside = settledScreen({shellArea, tableArea});
    ASSERT_FALSE(beside.isNull()) << "the process table was not drawn";
    beside.save(screenshotPath(QStringLiteral("terminal-glyphs-beside-a-table")));

    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        SCOPED_TRACE(level == TextRecognitionLevel::fast ? "fast" : "accurate");
        const QStringList readAlone = read(alone, level);
        const QStringList readBeside = read(beside, level);
        for (const QString& line : kShellLines.mid(1)) {
            EXPECT_TRUE(readAlone.contains(line))
                << line.toStdString() << " alone; read: " << readAlone.join(" | ").toStdString();
            EXPECT_TRUE(readBeside.contains(line))
                << line.toStdString()
                << " beside the table; read: " << readBeside.join(" | ").toStdString();
        }
        // The table's rows of digits keep their readings too.
        for (const QString& row : {kTableLines[2], kTableLines[3]})
            EXPECT_TRUE(readBeside.contains(row.simplified()))
                << row.simplified().toStdString()
                << "; read: " << readBeside.join(" | ").toStdString();
    }
}

// Small monospace type as xterm draws it reads exactly. In smoothed type of 9 pixels the glyphs of
// a long word touch, and its tops and baseline run on as far as a frame's line would; with
// smoothing off, a round bracket is a curve of single pixels that the engine takes for a square
// one or a brace, and a zero marked with a dot and an "i" over its dot read as "6" and "1".
TEST_F(TerminalGlyphsX11Test, SmallMonospaceReadsAsDrawn) {
    struct Case {
        const char* name;
        Look look;
        QStringList lines;
    };
    const QStringList code = {QStringLiteral("total += items[i] * (rate + 0.5);"),
                              QStringLiteral("if (x == 0) return min(a, b);")};
    const Case cases[] = {
        {"smoothed at 9 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=9"), {}},
         {QStringLiteral("$ ls /usr/share/fonts/truetype/dejavu")}},
        {"unsmoothed at 11 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=11:antialias=false"), {}},
         code},
        {"unsmoothed at 13 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=13:antialias=false"), {}},
         code},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage screen = [&] {
            Terminal terminal(folder.path(), QStringLiteral("small"), c.lines,
                              QStringLiteral("50x4+10+10"), c.look);
            EXPECT_TRUE(terminal.started());
            return settledScreen({QRect(10, 30, 240, 30)}, 20);
        }();
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        screen.save(screenshotPath(
            QStringLiteral("terminal-glyphs-small-monospace-") +
            QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'))));
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            SCOPED_TRACE(level == TextRecognitionLevel::fast ? "fast" : "accurate");
            const QStringList lines = read(screen, level);
            for (const QString& line : c.lines)
                EXPECT_TRUE(lines.contains(line))
                    << line.toStdString() << "; read: " << lines.join(" | ").toStdString();
        }
    }
}

}  // namespace
}  // namespace tavrine
