// Terminals drawn by xterm itself, captured from the screen and read: a glyph is read by its own
// pixels. In a small smoothed font, glyphs that are different characters ("l" and "1") look alike
// once cut at half grey; a shell's lines read right on their own must read the same beside a
// process table full of digits in the same font.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "WordsRead.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

using test::x11::darkPixels;
using test::x11::grabRoot;
using test::x11::pumpUntil;
using test::x11::screenshotPath;
using test::x11::settledGrab;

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

// The font an xterm draws its text in (Nimbus Mono PS at 9.5 points unless a case says other).
using Look = test::x11::TerminalLook;

// An xterm in the font of `look`, black on white and without a cursor, showing `lines` at
// `geometry`; stopped by its PID when it goes.
class Terminal : public test::x11::Terminal {
public:
    Terminal(const QString& folder, const QString& name, const QStringList& lines,
             const QString& geometry, const Look& look = nimbusMono())
        : test::x11::Terminal(folder + QLatin1Char('/') + name + QStringLiteral(".txt"),
                              lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), geometry, look) {}

    static Look nimbusMono() {
        Look look;
        look.font = QStringLiteral("Nimbus Mono PS");
        look.points = QStringLiteral("9.5");
        return look;
    }
};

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
    return settledGrab([&areas, least](const QImage& screen) {
        return std::all_of(areas.begin(), areas.end(), [&](const QRect& area) {
            return 2 * lightPixels(screen, area) >= area.width() * area.height() &&
                   darkPixels(screen, 96, area) >= least;
        });
    });
}

class TerminalGlyphsX11Test : public test::RecognitionTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/xterm")))
            << "xterm is missing: run scripts/install-deps";
        ASSERT_TRUE(folder.isValid());
        test::RecognitionTest::SetUp();
    }

    // The lines read of the screen, each with its runs of white space made one space.
    QStringList read(const QImage& screen, TextRecognitionLevel level) const {
        return test::wordsRead(m_engine, screen, level).lines;
    }

    // Each of `lines` is read whole of `screen`, at both levels.
    void expectEachLineRead(const QImage& screen, const QStringList& lines) const {
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const QStringList read = this->read(screen, level);
            for (const QString& line : lines)
                EXPECT_TRUE(read.contains(line))
                    << line.toStdString() << "; read: " << read.join(" | ").toStdString();
        }
    }

    // An xterm's lines in a look of its own, named.
    struct LookedLines {
        const char* name;
        Look look;
        QStringList lines;
    };

    // Each case's lines, shown by an xterm at `geometry` in the case's look, read whole at both
    // levels; each screen saved as `shot` and the case's name.
    void expectEachCaseRead(const std::vector<LookedLines>& cases, const QString& geometry,
                            const QString& shot) const {
        for (const LookedLines& c : cases) {
            SCOPED_TRACE(c.name);
            const QImage screen = [&] {
                Terminal terminal(folder.path(), QStringLiteral("looked"), c.lines, geometry,
                                  c.look);
                EXPECT_TRUE(terminal.started());
                return settledScreen({QRect(10, 30, 240, 30)}, 20);
            }();
            if (screen.isNull()) {
                ADD_FAILURE() << "the terminal did not draw its lines";
                continue;
            }
            screen.save(screenshotPath(
                shot + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'))));
            expectEachLineRead(screen, c.lines);
        }
    }

    QTemporaryDir folder;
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

    for (TextRecognitionLevel level : test::kLevels) {
        SCOPED_TRACE(test::levelName(level));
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
// one, a brace or, where it hangs below the baseline, a "t", and a zero marked with a dot and an
// "i" over its dot read as "6" and "1".
TEST_F(TerminalGlyphsX11Test, SmallMonospaceReadsAsDrawn) {
    const QStringList code = {QStringLiteral("total += items[i] * (rate + 0.5);"),
                              QStringLiteral("if (x == 0) return min(a, b);")};
    const std::vector<LookedLines> cases = {
        {"smoothed at 9 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=9"), {}},
         {QStringLiteral("$ ls /usr/share/fonts/truetype/dejavu")}},
        {"unsmoothed at 11 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=11:antialias=false"), {}},
         code},
        {"unsmoothed at 13 pixels",
         {QStringLiteral("DejaVu Sans Mono:pixelsize=13:antialias=false"), {}},
         code},
        {"hack unsmoothed at 9 pixels",
         {QStringLiteral("Hack:pixelsize=9:antialias=false"), {}},
         {QStringLiteral("def total_parser(total, parser=64):"),
          QStringLiteral("for h in range(59):")}},
    };
    expectEachCaseRead(cases, QStringLiteral("50x4+10+10"),
                       QStringLiteral("terminal-glyphs-small-monospace-"));
}

// Small type drawn without smoothing in an installed font reads as the font draws it. In FreeMono
// of 9 pixels an "A" and an "m" touch their neighbours, and the engine reads "Size" as "Sire"
// and "tmpfs" as "teprs"; in Liberation Mono of 10 pixels it takes a "3" and an "A" for an "S".
TEST_F(TerminalGlyphsX11Test, SmallUnsmoothedTypeReadsByItsFontsDrawings) {
    const std::vector<LookedLines> cases = {
        {"freemono at 9 pixels",
         {QStringLiteral("FreeMono:pixelsize=9:antialias=false"), {}},
         {QStringLiteral("Filesystem Size Used Avail Use% Mounted on"),
          QStringLiteral("tmpfs 104G 45G 59G 43% /run"),
          QStringLiteral("/dev/nvme0n1p3 298G 22G 276G 7% /data"),
          QStringLiteral("rosa@worker7:/tmp$ git log --oneline -3")}},
        {"liberation mono at 10 pixels",
         {QStringLiteral("Liberation Mono:pixelsize=10:antialias=false"), {}},
         {QStringLiteral("drwxr-xr-x 1 lukas staff 36746 Aug 15 22:48 report.pdf"),
          QStringLiteral("-rw-r--r-- 1 paul staff 20643 Apr 5 21:17 index.html"),
          QStringLiteral("Oct 10 06:00:01 edge3 CRON[1010]: (root) CMD (backup)")}},
    };
    expectEachCaseRead(cases, QStringLiteral("70x5+10+10"),
                       QStringLiteral("terminal-glyphs-unsmoothed-"));
}

// Rows of smoothed type of 8 pixels with one blank pixel row between them: the "p"s reaching
// down from a command touch the capitals of the table's header under it, and glyphs of both rows
// run together into pieces twice as high as a glyph. Each row still reads whole, on its own.
TEST_F(TerminalGlyphsX11Test, RowsOfSmallTypeRunTogetherReadAsTwoLines) {
    const QStringList lines = {
        QStringLiteral("$ ps -o pid,ni,stat,time,comm"),
        QStringLiteral("PID NI STAT TIME COMMAND"),
        QStringLiteral("34551 -5 Sl 00:17:43 networkmanager"),
        QStringLiteral("15104 19 R+ 00:29:00 nginx"),
    };
    Terminal terminal(folder.path(), QStringLiteral("ps"), lines, QStringLiteral("45x5+10+10"),
                      Look{QStringLiteral("Hack:pixelsize=8"), {}, {}});
    ASSERT_TRUE(terminal.started());
    const QImage screen = settledScreen({QRect(10, 10, 200, 40)}, 20);
    ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
    screen.save(screenshotPath(QStringLiteral("terminal-glyphs-rows-run-together")));
    expectEachLineRead(screen, lines.mid(0, 2));
}

// A table's header in a terminal font drawn without smoothing: the tail of its "Q" is a pixel or
// two under the baseline, and the engine reads the ring as "O"; an "O" beside it stays one.
TEST_F(TerminalGlyphsX11Test, AQuantitysQKeepsItsTail) {
    const QStringList lines = {QStringLiteral("Item Qty Price Date"),
                               QStringLiteral("Oslo 12 40.50 2024-05-03")};
    const QRect area(10, 10, 240, 40);
    for (const char* face : {"Inconsolata:pixelsize=14:antialias=false",
                             "DejaVu Sans Mono:pixelsize=8:antialias=false"}) {
        SCOPED_TRACE(face);
        // The last font's terminal is gone from the (black) screen first.
        ASSERT_TRUE(pumpUntil(
            [&] { return darkPixels(grabRoot(), 96, area) == area.width() * area.height(); },
            test::kEventWaitMs));
        Terminal terminal(folder.path(), QStringLiteral("table"), lines,
                          QStringLiteral("40x3+10+10"), Look{QString::fromLatin1(face), {}, {}});
        ASSERT_TRUE(terminal.started());
        const QImage screen = settledScreen({area}, 20);
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        screen.save(screenshotPath(QStringLiteral("terminal-glyphs-q-") +
                                   QString::fromLatin1(face)
                                       .section(QLatin1Char(':'), 0, 0)
                                       .replace(QLatin1Char(' '), QLatin1Char('-'))));
        expectEachLineRead(screen, {lines.front()});
        for (TextRecognitionLevel level : test::kLevels)
            EXPECT_TRUE(read(screen, level).join(QLatin1Char(' ')).contains(QStringLiteral("Oslo")))
                << test::levelName(level);
    }
}

// Fonts in which different characters are alike, or have the very same pixels ("O" and "0" of
// Noto Mono drawn without smoothing; "l" and "1" once cut at half grey), each with lines that
// mix them and read right without matching glyphs.
struct AlikeCase {
    const char* face;
    QStringList lines;
};

// "O" beside "0" and "l" beside "1" in one window: each keeps the reading the engine gave it,
// however many of the other there are.
TEST_F(TerminalGlyphsX11Test, LookAlikesSideBySideInOneWindowKeepTheirReadings) {
    const QStringList mixed = {
        QStringLiteral("Ola Okafor, Oslo"),
        QStringLiteral("Tel 069 306 4180"),
        QStringLiteral("room 100 floor 10"),
        QStringLiteral("OK 2020 OFF"),
    };
    const AlikeCase cases[] = {
        {"DejaVu Sans Mono:pixelsize=12", mixed},
        {"FreeMono:pixelsize=14", mixed},
        {"Noto Mono:pixelsize=10:antialias=false", mixed},
    };
    const QRect area(10, 10, 240, 60);
    for (const AlikeCase& c : cases) {
        SCOPED_TRACE(c.face);
        // The last case's terminal is gone from the (black) screen first.
        ASSERT_TRUE(pumpUntil(
            [&] { return darkPixels(grabRoot(), 96, area) == area.width() * area.height(); },
            test::kEventWaitMs));
        Terminal terminal(folder.path(), QStringLiteral("mixed"), c.lines,
                          QStringLiteral("40x5+10+10"), Look{QString::fromLatin1(c.face), {}, {}});
        ASSERT_TRUE(terminal.started());
        const QImage screen = settledScreen({area});
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        screen.save(screenshotPath(QStringLiteral("terminal-glyphs-look-alikes-") +
                                   QString::fromLatin1(c.face)
                                       .section(QLatin1Char(':'), 0, 0)
                                       .replace(QLatin1Char(' '), QLatin1Char('-'))));
        expectEachLineRead(screen, c.lines);
    }
}

// In small fonts drawn without smoothing, where "l" and "1" or "O" and "0" are near or wholly
// alike, a shell window reads beside a process table in its font just as it reads alone: the
// table's many ones and zeros never vote on the shell's letters.
TEST_F(TerminalGlyphsX11Test, AShellInAnUnsmoothedFontReadsAsAloneBesideAProcessTable) {
    QStringList shellLines = kShellLines;
    shellLines.insert(1, QStringLiteral("OK: Okafor, Oslo"));
    const QRect shellArea(10, 10, 240, 80);
    const QRect tableArea(320, 10, 520, 110);
    for (const char* face : {"Nimbus Mono PS:pixelsize=10:antialias=false",
                             "Noto Mono:pixelsize=10:antialias=false"}) {
        SCOPED_TRACE(face);
        // The last font's terminals are gone from the (black) screen first.
        ASSERT_TRUE(pumpUntil(
            [&] {
                const QImage screen = grabRoot();
                return darkPixels(screen, 96, shellArea) ==
                           shellArea.width() * shellArea.height() &&
                       darkPixels(screen, 96, tableArea) == tableArea.width() * tableArea.height();
            },
            test::kEventWaitMs));
        Terminal shell(folder.path(), QStringLiteral("shell"), shellLines,
                       QStringLiteral("40x7+10+10"), Look{QString::fromLatin1(face), {}, {}});
        ASSERT_TRUE(shell.started());
        const QImage alone = settledScreen({shellArea});
        ASSERT_FALSE(alone.isNull()) << "the shell did not draw its lines";
        Terminal table(folder.path(), QStringLiteral("table"), kTableLines,
                       QStringLiteral("70x8+320+10"), Look{QString::fromLatin1(face), {}, {}});
        ASSERT_TRUE(table.started());
        const QImage beside = settledScreen({shellArea, tableArea});
        ASSERT_FALSE(beside.isNull()) << "the process table was not drawn";
        beside.save(screenshotPath(QStringLiteral("terminal-glyphs-unsmoothed-beside-a-table-") +
                                   QString::fromLatin1(face)
                                       .section(QLatin1Char(':'), 0, 0)
                                       .replace(QLatin1Char(' '), QLatin1Char('-'))));
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            SCOPED_TRACE(level == TextRecognitionLevel::fast ? "fast" : "accurate");
            const QStringList readAlone = read(alone, level);
            const QStringList readBeside = read(beside, level);
            // Alone, the shell's lines with a name and with l's read right.
            for (const QString& line : {shellLines[1], shellLines.back()})
                EXPECT_TRUE(readAlone.contains(line))
                    << line.toStdString()
                    << " alone; read: " << readAlone.join(" | ").toStdString();
            for (const QString& line : readAlone)
                EXPECT_TRUE(readBeside.contains(line))
                    << line.toStdString() << " read alone is not read beside the table; read: "
                    << readBeside.join(" | ").toStdString();
        }
    }
}

// An xterm showing `lines`, its cursor hidden, drawn as `look` says (its font and colours, as
// xterm's own arguments); stopped by its PID when it goes.
class LookedTerminal {
public:
    LookedTerminal(const QString& folder, const QStringList& lines, const QString& geometry,
                   const QStringList& look) {
        const QString file = folder + QStringLiteral("/looked.txt");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) return;
        out.write("\x1b[?25l" + (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        out.close();
        m_program.start(
            QStringLiteral("/usr/bin/xterm"),
            QStringList{QStringLiteral("-hold"), QStringLiteral("-geometry"), geometry} + look +
                QStringList{QStringLiteral("-e"), QStringLiteral("/bin/cat"), file});
    }
    bool started() const { return m_program.started(); }

private:
    test::x11::Program m_program;
};

// How many pixels of `area` of the screen have a grey level within `near` of `grey`, and how many
// stand further from it than `far`.
std::pair<int, int> pixelsNearAndFar(const QImage& screen, const QRect& area, int grey, int near,
                                     int far) {
    std::pair<int, int> n;
    const QRect inside = area.intersected(screen.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const int d = std::abs(qGray(row[x]) - grey);
            n.first += d <= near ? 1 : 0;
            n.second += d > far ? 1 : 0;
        }
    }
    return n;
}

// The screen once an xterm in the X core font `font`, black on white, has drawn `lines` at
// `geometry`: once the last case's terminal is gone from `area` of the (black) screen, and the
// new one's text stands settled. Saved as `shot`; null where either did not come.
QImage coreFontTerminalScreen(const QString& folder, const QStringList& lines,
                              const QString& geometry, const QString& font, const QRect& area,
                              const QString& shot) {
    if (!pumpUntil([&] { return darkPixels(grabRoot(), 96, area) == area.width() * area.height(); },
                   test::kEventWaitMs)) {
        ADD_FAILURE() << "the last case's terminal is still on the screen";
        return {};
    }
    LookedTerminal terminal(
        folder, lines, geometry,
        {QStringLiteral("-fn"), font, QStringLiteral("-bg"), QStringLiteral("white"),
         QStringLiteral("-fg"), QStringLiteral("black")});
    if (!terminal.started()) {
        ADD_FAILURE() << "xterm did not start";
        return {};
    }
    const QRect text(20, 20, 300, 60);
    const QImage screen = settledGrab([&](const QImage& grab) {
        const auto [ground, ink] = pixelsNearAndFar(grab, text, 255, 8, 100);
        return 2 * ground >= text.width() * text.height() && ink >= 150;
    });
    if (!screen.isNull()) screen.save(screenshotPath(shot));
    return screen;
}

// vmstat's rows of zeros, as it prints them and as read.
const QStringList kVmstatLines = {
    QStringLiteral(" r  b   swpd   free   buff  cache   si   so    bi    bo   in   cs us sy id"),
    QStringLiteral(" 0  0      0 802020  60100 900200    0    0     0     0   20   40  0  0 99"),
    QStringLiteral(" 1  0      0 802008  60100 900240    0    0     0    10   30   60  1  0 99"),
    QStringLiteral(" 0  0      0 801900  60100 900300    0    0     0     0   20   50  0  0 99"),
};
const QStringList kVmstatRows = {
    QStringLiteral("0 0 0 802020 60100 900200 0 0 0 0 20 40 0 0 99"),
    QStringLiteral("1 0 0 802008 60100 900240 0 0 0 10 30 60 1 0 99"),
    QStringLiteral("0 0 0 801900 60100 900300 0 0 0 0 20 50 0 0 99"),
};

// Terminal fonts mark their zeros inside (a slash, a dot) so as to tell them from an "O", and the
// engine takes such a zero for an "8", a "6" or an "@" throughout a window, so that no vote
// between its glyphs mends it; the pixels tell. Rows of zeros as vmstat prints them, in a small
// smoothed monospace with slashed zeros, light on dark; and dates and prices in a bitmap font
// whose zeros are slashed, with a "G" beside them.
TEST_F(TerminalGlyphsX11Test, ZerosMarkedInsideReadAsZeros) {
    struct Case {
        const char* name;
        QStringList look;
        int ground;  // the grey level of the terminal's background
        QStringList lines;
        QStringList expected;
    };
    const Case cases[] = {
        {"vmstat in Inconsolata at 14 pixels without smoothing, light on dark",
         {QStringLiteral("-fa"), QStringLiteral("Inconsolata:pixelsize=14:antialias=false"),
          QStringLiteral("-bg"), QStringLiteral("#1d1f21"), QStringLiteral("-fg"),
          QStringLiteral("#c5c8c6")},
         qGray(qRgb(0x1d, 0x1f, 0x21)),
         kVmstatLines,
         kVmstatRows},
        {"dates in terminus at 14 pixels",
         {QStringLiteral("-fn"),
          QStringLiteral("-xos4-terminus-medium-r-normal--14-*-*-*-*-*-iso10646-1"),
          QStringLiteral("-bg"), QStringLiteral("white"), QStringLiteral("-fg"),
          QStringLiteral("black")},
         255,
         {QStringLiteral("Item Qty Price Date"), QStringLiteral("Notebook 9 105.60 2020-03-06"),
          QStringLiteral("Parking 20 220.07 10/07/2025"),
          QStringLiteral("Disk 500G 30 1040.00 2026-01-20")},
         {QStringLiteral("Notebook 9 105.60 2020-03-06"),
          QStringLiteral("Parking 20 220.07 10/07/2025"),
          QStringLiteral("Disk 500G 30 1040.00 2026-01-20")}},
    };
    const QRect area(10, 10, 600, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's terminal is gone from the (black) screen first.
        ASSERT_TRUE(pumpUntil(
            [&] { return darkPixels(grabRoot(), 96, area) == area.width() * area.height(); },
            test::kEventWaitMs));
        LookedTerminal terminal(folder.path(), c.lines, QStringLiteral("80x5+10+10"), c.look);
        ASSERT_TRUE(terminal.started());
        // Drawn once the terminal's ground fills most of its first lines and its text stands on
        // it.
        const QRect text(20, 20, 300, 50);
        const QImage screen = settledGrab([&](const QImage& grab) {
            const auto [ground, ink] = pixelsNearAndFar(grab, text, c.ground, 8, 100);
            return 2 * ground >= text.width() * text.height() && ink >= 150;
        });
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        screen.save(screenshotPath(QStringLiteral("terminal-glyphs-zeros-") +
                                   QString::fromLatin1(c.name)
                                       .section(QLatin1Char(','), 0, 0)
                                       .replace(QLatin1Char(' '), QLatin1Char('-'))));
        expectEachLineRead(screen, c.expected);
    }
}

// A bitmap font's slash at the start of a path is a stroke leaning right, one pixel wide, that
// the engine reads as an "f" ("fdev/sdb1"), the same in every row of df's table so that no vote
// between its glyphs mends it; its pixels tell. df's rows in fixed and in Terminus.
TEST_F(TerminalGlyphsX11Test, PathsInABitmapFontBeginWithASlash) {
    struct Case {
        const char* name;
        QString font;  // an X core font, as xterm's -fn takes it
    };
    const Case cases[] = {
        {"fixed 6x13", QStringLiteral("6x13")},
        {"terminus 14", QStringLiteral("-xos4-terminus-medium-r-normal--14-*-*-*-*-*-iso10646-1")},
    };
    const QStringList lines = {
        QStringLiteral("$ df -h"),
        QStringLiteral("Filesystem      Size  Used Avail Use% Mounted on"),
        QStringLiteral("/dev/sda1        60G   7G   53G  11% /"),
        QStringLiteral("/dev/sdb1       443G  137G  306G  30% /backup"),
        QStringLiteral("/dev/sda2       400G   35G  365G   8% /home"),
    };
    const QStringList paths = {QStringLiteral("/dev/sda1"), QStringLiteral("/dev/sdb1"),
                               QStringLiteral("/dev/sda2"), QStringLiteral("/backup"),
                               QStringLiteral("/home")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage screen = coreFontTerminalScreen(
            folder.path(), lines, QStringLiteral("60x6+10+10"), c.font, QRect(10, 10, 400, 100),
            QStringLiteral("terminal-glyphs-slashes-") +
                QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const QStringList read = this->read(screen, level);
            const QStringList words = read.join(QLatin1Char(' ')).split(QLatin1Char(' '));
            for (const QString& path : paths)
                EXPECT_TRUE(words.contains(path))
                    << path.toStdString() << "; read: " << read.join(" | ").toStdString();
        }
    }
}

// In a bitmap font every drawing of one character has the very same pixels, and the engine reads
// some of them as another character where the rest read right: a "4" as "d" after a hash full of
// 4's, commas as full stops and dashes. The glyphs of the same pixels and the marks of the points
// tell: the pings and the ps command read as drawn in misc-fixed 7x13, as xterm draws it, among
// the other lines of the window.
TEST_F(TerminalGlyphsX11Test, DigitsLettersAndPointsOfAFixedFontReadAsDrawn) {
    const QStringList lines = {
        QStringLiteral("tariq@worker7:~/work/site$ sha256sum notes.txt"),
        QStringLiteral(
            "96690d573b48e61b333591088e5db4881527a80feadf4cbe16e224c4b87af494  README.md"),
        QStringLiteral("64 bytes from 172.7.147.73: icmp_seq=1 ttl=57 time=4.7 ms"),
        QStringLiteral("64 bytes from 172.7.147.73: icmp_seq=2 ttl=48 time=39.6 ms"),
        QStringLiteral("64 bytes from 172.195.235.76: icmp_seq=1 ttl=44 time=63.1 ms"),
        QStringLiteral("drwxr-xr-x 1 lukas staff 70544 Apr  2 17:54 Makefile"),
        QStringLiteral("$ ps -o pid,ni,stat,time,comm"),
        QStringLiteral("$ du -sh README.md app.log"),
        QStringLiteral("860.7G report.pdf"),
    };
    const QRect area(10, 10, 600, 140);
    LookedTerminal terminal(
        folder.path(), lines, QStringLiteral("86x11+10+10"),
        {QStringLiteral("-fn"), QStringLiteral("7x13"), QStringLiteral("-bg"),
         QStringLiteral("white"), QStringLiteral("-fg"), QStringLiteral("black")});
    ASSERT_TRUE(terminal.started());
    const QRect text(20, 20, 300, 50);
    const QImage screen = settledGrab([&](const QImage& grab) {
        const auto [ground, ink] = pixelsNearAndFar(grab, text, 255, 8, 100);
        return 2 * ground >= text.width() * text.height() && ink >= 150;
    });
    ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
    screen.save(screenshotPath(QStringLiteral("terminal-glyphs-fixed-7x13")));
    expectEachLineRead(screen, {lines[2], lines[3], lines[4], lines[6]});
}

// A shell's prompt in bold green and blue before a black command: its glyphs in those colours are
// of other grey levels than the command's, and the line's type is drawn without smoothing all the
// same. The command's glyphs are read as drawn, as those of the lines around it: "ls -l" read
// "1s -1" beside a listing whose 1's are drawn otherwise is an "ls -l".
TEST_F(TerminalGlyphsX11Test, AShellsColouredPromptLeavesItsCommandReadAsDrawn) {
    struct Case {
        const char* name;
        QString font;  // an X core font, as xterm's -fn takes it
        QString geometry;
    };
    const Case cases[] = {
        {"terminus 12", QStringLiteral("-xos4-terminus-medium-r-normal--12-*-*-*-*-*-iso10646-1"),
         QStringLiteral("56x9+10+10")},
        {"fixed 6x13", QStringLiteral("6x13"), QStringLiteral("60x9+10+10")},
        {"fixed 7x13", QStringLiteral("7x13"), QStringLiteral("60x9+10+10")},
        {"fixed 9x15", QStringLiteral("9x15"), QStringLiteral("60x9+10+10")},
    };
    const auto prompt = [](const char* user, const char* path) {
        return QStringLiteral("\x1b[1;32m%1\x1b[0m:\x1b[1;34m%2\x1b[0m$ ls -l")
            .arg(QLatin1String(user), QLatin1String(path));
    };
    const QStringList lines = {
        prompt("nadia@edge7", "~"),
        QStringLiteral("total 51"),
        QStringLiteral("-rw-r--r-- 1 nadia staff 41127 Aug 11 12:02 notes.txt"),
        QStringLiteral("drwxr-xr-x 1 omar staff 13955 Dec 1 09:52 backup"),
        QStringLiteral("-rwxr-xr-x 1 li staff 6211 Feb 21 23:07 build.sh"),
        prompt("kai@db1", "/var/log"),
        QStringLiteral("total 112"),
        QStringLiteral("-rw-r--r-- 1 kai staff 1147 Jul 13 13:25 syslog.1"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage screen = coreFontTerminalScreen(
            folder.path(), lines, c.geometry, c.font, QRect(10, 10, 640, 200),
            QStringLiteral("terminal-glyphs-prompt-") +
                QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const QStringList read = this->read(screen, level);
            const auto commands = std::count_if(read.begin(), read.end(), [](const QString& line) {
                return line.endsWith(QStringLiteral(" ls -l"));
            });
            EXPECT_EQ(commands, 2) << read.join(" | ").toStdString();
        }
    }
}

}  // namespace
}  // namespace tavrine
