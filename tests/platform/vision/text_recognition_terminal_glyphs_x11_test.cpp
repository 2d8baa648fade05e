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

// An xterm in `face` (a font pattern; Nimbus Mono PS unless told) at `points` (none where the
// pattern sets the size), black on white and without a cursor, showing `lines` at `geometry`;
// stopped by its PID when it goes.
class Terminal {
public:
    Terminal(const QString& folder, const QString& name, const QStringList& lines,
             const QString& geometry, const QString& face = QStringLiteral("Nimbus Mono PS"),
             const QString& points = QStringLiteral("9.5")) {
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".txt");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return;
        // The escape sequence that hides the cursor, then the lines.
        file.write("\x1b[?25l" + lines.join(QLatin1Char('\n')).toUtf8() + "\n");
        file.close();
        QStringList arguments = {QStringLiteral("-hold"), QStringLiteral("-geometry"), geometry,
                                 QStringLiteral("-fa"), face};
        if (!points.isEmpty()) arguments << QStringLiteral("-fs") << points;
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

// The screen once every terminal has drawn its text in `areas` (its white window covers most of
// each, on the black screen, and text is drawn on it) and two grabs in a row agree.
QImage settledScreen(const QList<QRect>& areas) {
    QImage last;
    QImage settled;
    pumpUntil(
        [&] {
            pumpFor(200);
            const QImage screen = grabRoot();
            for (const QRect& area : areas) {
                const int dark = darkPixels(screen, area);
                if (dark < 200 || 2 * dark > area.width() * area.height()) return false;
            }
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
        ASSERT_TRUE(
            pumpUntil([&] { return darkPixels(grabRoot(), area) == area.width() * area.height(); },
                      test::kEventWaitMs));
        Terminal terminal(folder.path(), QStringLiteral("mixed"), c.lines,
                          QStringLiteral("40x5+10+10"), QString::fromLatin1(c.face), QString());
        ASSERT_TRUE(terminal.started());
        const QImage screen = settledScreen({area});
        ASSERT_FALSE(screen.isNull()) << "the terminal did not draw its lines";
        screen.save(screenshotPath(QStringLiteral("terminal-glyphs-look-alikes-") +
                                   QString::fromLatin1(c.face)
                                       .section(QLatin1Char(':'), 0, 0)
                                       .replace(QLatin1Char(' '), QLatin1Char('-'))));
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
                return darkPixels(screen, shellArea) == shellArea.width() * shellArea.height() &&
                       darkPixels(screen, tableArea) == tableArea.width() * tableArea.height();
            },
            test::kEventWaitMs));
        Terminal shell(folder.path(), QStringLiteral("shell"), shellLines,
                       QStringLiteral("40x7+10+10"), QString::fromLatin1(face), QString());
        ASSERT_TRUE(shell.started());
        const QImage alone = settledScreen({shellArea});
        ASSERT_FALSE(alone.isNull()) << "the shell did not draw its lines";
        Terminal table(folder.path(), QStringLiteral("table"), kTableLines,
                       QStringLiteral("70x8+320+10"), QString::fromLatin1(face), QString());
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

}  // namespace
}  // namespace tavrine
