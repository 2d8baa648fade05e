// What is read of windows real programs draw on a private X server: a clock's face, whose ticks
// are no text, a terminal's checksum line, whose hash reads unsurely as a whole, and text whose
// lines the finder must not lose: rows of a bitmap font whose glyphs touch down the rows or run
// together into one piece, the permissions that begin the rows of a file listing in small type,
// a dialog's message of several lines beside its icon, an editor's rows past the end of its file
// and its status line, a table's rows between its rules and a list's rows beside its frame.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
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

// The true lines of `truth` that no line read holds with at most a quarter of its characters
// wrong (a line read may run on past the true one).
QStringList linesMissed(const QStringList& truth, const QStringList& read) {
    QStringList missed;
    for (const QString& line : truth) {
        const int allowed = int(line.size()) / 4;
        const bool found = std::any_of(read.begin(), read.end(), [&](const QString& text) {
            for (qsizetype from = 0; from + line.size() <= text.size() + allowed; ++from)
                if (test::editDistance(line, text.mid(from, line.size())) <= allowed) return true;
            return false;
        });
        if (!found) missed << line;
    }
    return missed;
}

class TextRecognitionOfPrograms : public test::RecognitionTest {
protected:
    QStringList linesRead(const QImage& image, TextRecognitionLevel level) const {
        return test::wordsRead(m_engine, image, level).lines;
    }

    // Every line of `truth` is read of `image`, at both levels (linesMissed).
    void expectNoLineMissed(const QImage& image, const QStringList& truth) const {
        for (TextRecognitionLevel level : test::kLevels) {
            const QStringList lines = linesRead(image, level);
            const QStringList missed = linesMissed(truth, lines);
            EXPECT_TRUE(missed.isEmpty())
                << test::levelName(level)
                << " missed: " << missed.join(QStringLiteral(" | ")).toStdString()
                << "\nread: " << lines.join(QStringLiteral(" | ")).toStdString();
        }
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

// A terminal showing `lines` in `font` (arguments of xterm: "-fn" and a core font, or "-fa" and
// an Xft pattern), `foreground` on `background`, at the screen's top left corner; the screen once
// it drew at least `ink` pixels of them in `area`.
QImage terminalScreen(const QTemporaryDir& folder, const QStringList& font,
                      const QStringList& lines, const QString& geometry, const QRect& area, int ink,
                      const QString& background = QStringLiteral("white"),
                      const QString& foreground = QStringLiteral("black")) {
    const QString text = folder.filePath(QStringLiteral("screen.txt"));
    {
        QFile file(text);
        if (!file.open(QIODevice::WriteOnly)) return {};
        // The escape sequence that hides the cursor, then the lines.
        file.write("\x1b[?25l" + lines.join(QLatin1Char('\n')).toUtf8() + "\n");
    }
    const x11::Program terminal(
        QStringLiteral("/usr/bin/xterm"),
        QStringList{QStringLiteral("-hold"), QStringLiteral("-geometry"), geometry} + font +
            QStringList{QStringLiteral("-bg"), background, QStringLiteral("-fg"), foreground,
                        QStringLiteral("-e"), QStringLiteral("/bin/cat"), text});
    if (!terminal.started()) return {};
    const QImage screen = drawn(area, ink);
    screen.save(x11::screenshotPath(QStringLiteral("terminal-") +
                                    font.last().section(QLatin1Char(':'), 0, 0)));
    return screen;
}

TEST_F(TextRecognitionOfPrograms, AMailLogInASmallBitmapFontKeepsAllItsRows) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The 7x14 font's brackets fill their cells, so that "[" of one row touches "]" of the next:
    // the rows chain into lines of several rows, with a tall piece among their words.
    const QStringList log = {
        QStringLiteral("Jun 12 08:14:02 mx1 postfix/smtpd[2211]: connect from "
                       "mail.example.org[203.0.113.5]"),
        QStringLiteral("Jun 12 08:14:03 mx1 postfix/smtpd[2211]: 4F2A81C0E: "
                       "client=mail.example.org[203.0.113.5]"),
        QStringLiteral("Jun 12 08:14:03 mx1 postfix/cleanup[2215]: 4F2A81C0E: "
                       "message-id=<20240612081403.1@example.org>"),
        QStringLiteral("Jun 12 08:14:04 mx1 postfix/qmgr[1180]: 4F2A81C0E: "
                       "from=<alerts@example.org>, size=4312, nrcpt=1"),
        QStringLiteral("Jun 12 08:14:04 mx1 postfix/local[2219]: 4F2A81C0E: "
                       "to=<maria@example.net>, status=sent"),
        QStringLiteral("Jun 12 08:14:04 mx1 postfix/qmgr[1180]: 4F2A81C0E: removed"),
        QStringLiteral("Jun 12 08:14:09 mx1 postfix/smtpd[2211]: disconnect from "
                       "mail.example.org[203.0.113.5]"),
    };
    // Orange on black, as a log viewer's theme has it; once all its rows are drawn (some 9500
    // pixels of ink).
    const QImage screen = terminalScreen(folder, {QStringLiteral("-fn"), QStringLiteral("7x14")},
                                         log, QStringLiteral("100x8+0+0"), QRect(0, 0, 720, 120),
                                         8500, QStringLiteral("black"), QStringLiteral("orange"));
    ASSERT_FALSE(screen.isNull());
    expectNoLineMissed(screen, log);
}

// Rows of a bitmap font whose glyphs reach the row below chain into pieces down the rows, and
// each row is read:
// - in the 12 pixel Terminus font the "j" of "json" reaches the "d" below it: the two rows chain
//   into one line, its words pieces as tall as a row;
// - there the descenders of "Qty" and "Keyboard" reach the rows below: the first words of the
//   first rows chain into one piece about as wide as high, which stands at the rows' left as a
//   dialog's sign stands beside its message;
// - in the 12 pixel lucidatypewriter font the descenders of "Headphones" reach "Printer paper"
//   and those of "paper" reach "Water bottle": two pieces down the rows whose boxes overlap, each
//   holding a glyph of the row between where they cross, as frames nested in frames do.
TEST_F(TextRecognitionOfPrograms, RowsChainedDownByTheirGlyphsAreEachRead) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    const QString terminus =
        QStringLiteral("-xos4-terminus-medium-r-normal--12-*-*-*-*-*-iso10646-1");
    const QString lucida =
        QStringLiteral("-b&h-lucidatypewriter-medium-r-normal-sans-12-*-75-75-*-*-iso8859-1");
    const struct {
        const char* name;
        QString font;
        QStringList rows;
        QString geometry;
        QRect area;  // inside the window
        int ink;     // once all rows are drawn (some 300 to 400 pixels of ink a row)
    } cases[] = {
        {"a descender reaching the row below",
         terminus,
         {QStringLiteral("import json"), QStringLiteral("from datetime import date")},
         QStringLiteral("40x3+0+0"),
         QRect(0, 0, 230, 36),
         600},
        {"words chained into a piece about as wide as high",
         terminus,
         {QStringLiteral("Item Qty Price Date"), QStringLiteral("Keyboard 18 $2317.04 27/01/2024"),
          QStringLiteral("Notebook 22 12,528.90 22 May 2021"),
          QStringLiteral("Train ticket 40 1891.48 Sep 13, 2024"),
          QStringLiteral("Headphones 10 916.13 2024-06-27")},
         QStringLiteral("40x6+0+0"),
         QRect(0, 0, 250, 66),
         1300},
        {"pieces down the rows across each other",
         lucida,
         {QStringLiteral("Hotel night 3 2353.64 21/12/2019"),
          QStringLiteral("Headphones 10 1340.96 Aug 5, 2023"),
          QStringLiteral("Printer paper 22 13,146.00 07/02/2019"),
          QStringLiteral("Water bottle 21 2268.63 kr 2021-03-18"),
          QStringLiteral("Keyboard 13 EUR 2111.95 8 Feb 2025")},
         QStringLiteral("40x6+0+0"),
         QRect(0, 0, 280, 70),
         1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QImage screen = terminalScreen(folder, {QStringLiteral("-fn"), c.font}, c.rows,
                                             c.geometry, c.area, c.ink);
        ASSERT_FALSE(screen.isNull());
        expectNoLineMissed(screen, c.rows);
    }
}

// The permissions that begin the rows of "ls -l" are read in small type: the dashes and letters of
// "-rw-r--r--" touch through their edges into one flat piece, as low and as sparse as a rule.
TEST_F(TextRecognitionOfPrograms, AFileListingKeepsThePermissionsOfItsRows) {
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/xterm"))) GTEST_SKIP() << "no xterm";
    const QStringList listing = {
        QStringLiteral("amir@db-2:~/work/site$ ls -l"),
        QStringLiteral("total 310"),
        QStringLiteral("-rw-r--r-- 1 kai staff 24060 Aug 15 19:50 main.c"),
        QStringLiteral("-rwxr-xr-x 1 yuki staff 52488 Sep 28 02:25 photo.jpg"),
        QStringLiteral("-rw-r--r-- 1 bob staff 66990 May 18 19:50 data.csv"),
    };
    // Each window holds its text and the area grabbed, inside its border.
    const struct {
        const char* name;
        QStringList font;
        const char* geometry;
        QRect area;
    } cases[] = {
        {"Nimbus Mono PS, 9 pixels",
         {QStringLiteral("-fa"), QStringLiteral("Nimbus Mono PS:pixelsize=9")},
         "80x6+0+0",
         QRect(2, 2, 390, 56)},
        {"FreeMono, 12 pixels",
         {QStringLiteral("-fa"), QStringLiteral("FreeMono:pixelsize=12")},
         "56x6+0+0",
         QRect(2, 2, 390, 80)},
        {"the 7x13 bitmap font",
         {QStringLiteral("-fn"), QStringLiteral("7x13")},
         "56x6+0+0",
         QRect(2, 2, 390, 76)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QImage screen =
            terminalScreen(folder, c.font, listing, QString::fromLatin1(c.geometry), c.area, 1500);
        ASSERT_FALSE(screen.isNull());
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const test::WordsRead read = test::wordsRead(m_engine, screen, level);
            EXPECT_EQ(read.words.count(QStringLiteral("-rw-r--r--")), 2)
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
}

TEST_F(TextRecognitionOfPrograms, ATerminalsWordsPartOnlyAtItsEmptyCells) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The 12 pixel Courier's letters fill their cells ("un", "am", "gh" touch), and a full stop
    // or a bracket stands far from the glyph after it: the engine puts a space there.
    const QStringList code = {
        QStringLiteral("count += height.get(count, 2)"),
        QStringLiteral("name += name.get(name, 4)"),
        QStringLiteral("total += value.get(total, 7)"),
        QStringLiteral("for i in range(62):"),
    };
    // Inside the window, once all rows are drawn (some 1700 pixels of ink).
    const QImage screen =
        terminalScreen(folder,
                       {QStringLiteral("-fn"),
                        QStringLiteral("-adobe-courier-medium-r-normal--12-*-75-75-*-*-iso8859-1")},
                       code, QStringLiteral("40x5+0+0"), QRect(0, 0, 300, 80), 1400,
                       QStringLiteral("#1e1e1e"), QStringLiteral("#d4d4d4"));
    ASSERT_FALSE(screen.isNull());
    for (TextRecognitionLevel level : test::kLevels) {
        const QStringList lines = linesRead(screen, level);
        for (const QString& line : code) {
            // The line read nearest to it, spaces aside, has its words: a glyph may be read
            // wrong, but a space stands only where a cell is empty.
            QString nearest;
            int distance = int(line.size());
            for (const QString& read : lines) {
                const int d = test::editDistance(QString(read).remove(QLatin1Char(' ')),
                                                 QString(line).remove(QLatin1Char(' ')));
                if (d < distance) {
                    distance = d;
                    nearest = read;
                }
            }
            EXPECT_LE(distance, int(line.size()) / 4)
                << test::levelName(level) << " missed: " << line.toStdString();
            EXPECT_EQ(nearest.split(QLatin1Char(' ')).size(), line.split(QLatin1Char(' ')).size())
                << test::levelName(level) << " read: " << nearest.toStdString();
        }
    }
}

// A prompt over a hash in a bitmap font: the hash's glyphs touch along its row, and the "p" of
// "/tmp" reaches down into it, so that the hash is one piece as wide as the row and two rows
// high, chained with the prompt's glyphs. Both rows are read.
TEST_F(TextRecognitionOfPrograms, ARowRunTogetherIntoOnePieceWithTheRowOverItIsRead) {
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/xterm"))) GTEST_SKIP() << "no xterm";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QStringList lines = {
        QStringLiteral("ana@mx1:/tmp$ sha256sum notes.txt"),
        QStringLiteral("5f176ffde5a793194db80e34b3a98fe2dd25fb0eaf85c4c6"),
        QStringLiteral("amir@db-2:~/work/site$ ls -l"),
        QStringLiteral("total 13"),
        QStringLiteral("Phone: 061 560 1913"),
    };
    const QImage screen =
        terminalScreen(folder, {QStringLiteral("-fn"), QStringLiteral("7x14")}, lines,
                       QStringLiteral("56x6+0+0"), QRect(2, 2, 390, 86), 2000);
    ASSERT_FALSE(screen.isNull());
    for (TextRecognitionLevel level : test::kLevels) {
        SCOPED_TRACE(test::levelName(level));
        const QStringList read = linesRead(screen, level);
        QStringList words = lines;
        words.removeAt(1);
        EXPECT_TRUE(linesMissed(words, read).isEmpty())
            << "read: " << read.join(QStringLiteral(" | ")).toStdString();
        // The hash's glyphs of this font read unsurely, many wrong; its row is there.
        int nearest = int(lines[1].size());
        for (QString line : read)
            nearest =
                std::min(nearest, test::editDistance(line.remove(QLatin1Char(' ')), lines[1]));
        EXPECT_LE(nearest, lines[1].size() / 2)
            << "read: " << read.join(QStringLiteral(" | ")).toStdString();
    }
}

TEST_F(TextRecognitionOfPrograms, ADialogsMessageBesideItsIconKeepsAllItsLines) {
    const QString zenity = QStringLiteral("/usr/bin/zenity");
    if (!QFileInfo::exists(zenity)) GTEST_SKIP() << "zenity is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A small sans font: the message's rows are set close enough for descenders to reach the
    // next row, and the warning sign beside them chains with them into one line.
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("gtk-3.0")));
    {
        QFile settings(folder.filePath(QStringLiteral("gtk-3.0/settings.ini")));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[Settings]\ngtk-font-name=FreeSans 9\ngtk-cursor-blink=false\n");
    }
    const QStringList message = {
        QStringLiteral("Big know development far?"),
        QStringLiteral("their find into few general if say, certain new"),
        QStringLiteral("Find take, small together Above, next all Every"),
    };
    const x11::Program dialog(
        zenity,
        {QStringLiteral("--warning"), QStringLiteral("--no-wrap"), QStringLiteral("--title"),
         QStringLiteral("Update available"), QStringLiteral("--text"),
         message.join(QLatin1Char('\n')), QStringLiteral("--ok-label"), QStringLiteral("Pay")},
        {QStringLiteral("XDG_CONFIG_HOME=") + folder.path(), QStringLiteral("NO_AT_BRIDGE=1")});
    ASSERT_TRUE(dialog.started());
    // Without a window manager the dialog stands in the middle of the 1920x1080 screen.
    const QImage window = drawn(QRect(560, 340, 800, 400), 20000);
    ASSERT_FALSE(window.isNull());
    expectNoLineMissed(window, message);
}

// How an editor's terminal draws: an Xft font at a pixel size, smoothed or not, and its colours.
struct EditorLook {
    const char* font;
    int pixels;
    bool smooth;
    const char* background;
    const char* foreground;
};

class TextRecognitionOfAnEditor : public TextRecognitionOfPrograms,
                                  public ::testing::WithParamInterface<EditorLook> {};

// vim past the end of a short file: a "~" at the start of each row left, alike down the rows, and
// its status line in reverse under them, whose "All" ends in the small letters a font draws with a
// foot. Each "~" is a line of its own, and the status line is read as it stands.
TEST_P(TextRecognitionOfAnEditor, ItsRowsPastTheFileAndItsStatusLineAreRead) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    const QString vim = QStringLiteral("/usr/bin/vim");
    if (!QFileInfo::exists(xterm) || !QFileInfo::exists(vim))
        GTEST_SKIP() << "xterm or vim is not installed";
    const EditorLook look = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QStringList file = {
        QStringLiteral("import json"),
        QStringLiteral("def count_rows(rows, limit=27):"),
        QStringLiteral("    return rows * 4 + limit"),
    };
    constexpr int kRowsPastTheFile = 6;
    const QString text = folder.filePath(QStringLiteral("tally.py"));
    const QString settings = folder.filePath(QStringLiteral("vimrc"));
    {
        QFile out(text);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.join(QLatin1Char('\n')).toUtf8() + "\n");
        QFile rc(settings);
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write(
            "set nocompatible\nset laststatus=2\nset shortmess+=IF\n"
            "set statusline=tally.py\\ \\ \\ %l,%c\\ \\ All\nset noruler\n"
            "set noshowmode\nset notitle\n");
    }
    const int rows = int(file.size()) + kRowsPastTheFile + 2;
    const x11::Program terminal(
        xterm,
        {QStringLiteral("-geometry"), QStringLiteral("48x%1+0+0").arg(rows), QStringLiteral("-fa"),
         QStringLiteral("%1:pixelsize=%2:antialias=%3")
             .arg(QLatin1String(look.font))
             .arg(look.pixels)
             .arg(look.smooth ? QStringLiteral("true") : QStringLiteral("false")),
         QStringLiteral("-bg"), QLatin1String(look.background), QStringLiteral("-fg"),
         QLatin1String(look.foreground), QStringLiteral("-e"), QStringLiteral("/usr/bin/env"),
         QStringLiteral("TERM=xterm-256color"), vim, QStringLiteral("-u"), settings,
         QStringLiteral("-i"), QStringLiteral("NONE"), QStringLiteral("-n"), text});
    ASSERT_TRUE(terminal.started());
    // Once the file, its rows past the end and the status line are drawn.
    const QImage screen =
        drawn(QRect(0, 0, 48 * look.pixels * 2 / 3, rows * look.pixels * 4 / 3), 1500);
    ASSERT_FALSE(screen.isNull());
    for (TextRecognitionLevel level : test::kLevels) {
        const QStringList lines = linesRead(screen, level);
        EXPECT_EQ(lines.count(QStringLiteral("~")), kRowsPastTheFile)
            << test::levelName(level)
            << " read: " << lines.join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("tally.py 1,1 All")))
            << test::levelName(level)
            << " read: " << lines.join(QStringLiteral(" | ")).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Looks, TextRecognitionOfAnEditor,
    ::testing::Values(EditorLook{"DejaVu Sans Mono", 16, true, "white", "black"},
                      EditorLook{"Hack", 14, false, "black", "white"},
                      EditorLook{"DejaVu Sans Mono", 15, false, "black", "white"},
                      EditorLook{"Hack", 16, true, "white", "black"}));

// A Tk table: a grid of labels, each with a border of one pixel drawn grooved or ridged, so
// that a rule runs down between the columns and across between the rows, its cells set tight
// around their text.
struct TkTableCase {
    const char* font;
    int points;
    const char* relief;
    const char* background;
    const char* foreground;
};

QString tclString(const QString& text) {
    return QLatin1Char('{') + text + QLatin1Char('}');
}

TEST_F(TextRecognitionOfPrograms, ATablesRulesAreNoGlyphsAndNoRowIsLost) {
    const QString wish = QStringLiteral("/usr/bin/wish");
    if (!QFileInfo::exists(wish)) GTEST_SKIP() << "wish is not installed (package tk)";
    const QList<QStringList> rows = {
        {QStringLiteral("Item"), QStringLiteral("Qty"), QStringLiteral("Unit"),
         QStringLiteral("Total")},
        {QStringLiteral("Software licence"), QStringLiteral("13"), QStringLiteral("582.27"),
         QStringLiteral("7569.51")},
        {QStringLiteral("Keyboard"), QStringLiteral("18"), QStringLiteral("240.43"),
         QStringLiteral("4327.74")},
        {QStringLiteral("Backpack"), QStringLiteral("1"), QStringLiteral("709.62"),
         QStringLiteral("709.62")},
    };
    QStringList truth;
    for (const QStringList& row : rows) truth << row.join(QLatin1Char(' '));
    const TkTableCase cases[] = {
        {"FreeSans", 9, "groove", "#fdf6e3", "#586e75"},
        {"DejaVu Sans Condensed", 11, "ridge", "#d9d9d9", "black"},
    };
    for (const TkTableCase& c : cases) {
        SCOPED_TRACE(c.font);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QStringList script = {
            QStringLiteral("wm geometry . +0+0"),
            QStringLiteral("option add *Font {{%1} %2}")
                .arg(QString::fromUtf8(c.font))
                .arg(c.points),
            QStringLiteral("option add *background %1").arg(QString::fromUtf8(c.background)),
            QStringLiteral("option add *foreground %1").arg(QString::fromUtf8(c.foreground)),
            QStringLiteral("option add *highlightBackground %1")
                .arg(QString::fromUtf8(c.background)),
            QStringLiteral(". configure -background %1").arg(QString::fromUtf8(c.background)),
        };
        for (qsizetype i = 0; i < rows.size(); ++i)
            for (qsizetype j = 0; j < rows[i].size(); ++j) {
                script << QStringLiteral("label .c%1_%2 -text %3 -relief %4 -padx 6 -anchor %5")
                              .arg(i)
                              .arg(j)
                              .arg(tclString(rows[i][j]), QString::fromUtf8(c.relief),
                                   j == 0 ? QStringLiteral("w") : QStringLiteral("e"));
                script
                    << QStringLiteral("grid .c%1_%2 -row %1 -column %2 -sticky nsew").arg(i).arg(j);
            }
        QFile file(folder.filePath(QStringLiteral("table.tcl")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script.join(QLatin1Char('\n')).toUtf8() + "\n");
        file.close();
        const x11::Program table(wish, {file.fileName()});
        ASSERT_TRUE(table.started());
        const QImage window = drawn(QRect(0, 0, 320, 120), 2000);
        ASSERT_FALSE(window.isNull());
        expectNoLineMissed(window, truth);
        // A stretch of a rule between a row's lines is no "|" of the text.
        for (TextRecognitionLevel level : test::kLevels) {
            const QStringList lines = linesRead(window, level);
            for (const QString& line : lines)
                EXPECT_FALSE(line.contains(QLatin1Char('|')))
                    << test::levelName(level) << " read: " << line.toStdString();
        }
    }
}

// A Tk list box in a small sans font: its rows are set a pixel from its frame's left side, and
// its sunken frame's bottom and right edges are too light to tell from the list's ground, so
// that the side, shorter than the tallest glyph, stands beside the first glyph of every row.
TEST_F(TextRecognitionOfPrograms, AListsRowsBesideItsFramesSideAreEachRead) {
    const QString wish = QStringLiteral("/usr/bin/wish");
    if (!QFileInfo::exists(wish)) GTEST_SKIP() << "wish is not installed (package tk)";
    const QStringList items = {
        QStringLiteral("jonas.berg@example.org"),
        QStringLiteral("README.md"),
        QStringLiteral("main.c"),
        QStringLiteral("rosa.silva@example.org"),
        QStringLiteral("Turin (555) 587-5321"),
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QStringList script = {
        QStringLiteral("wm geometry . +0+0"),
        QStringLiteral("option add *Font {{DejaVu Sans} 10}"),
        QStringLiteral("option add *background #fdf6e3"),
        QStringLiteral("option add *foreground #586e75"),
        QStringLiteral("option add *highlightBackground #fdf6e3"),
        QStringLiteral("option add *Listbox.background #eee8d5"),
        QStringLiteral(". configure -background #fdf6e3"),
        QStringLiteral("label .h -text Purchases"),
        QStringLiteral("listbox .l -height %1 -width 26 -activestyle none").arg(items.size()),
    };
    for (const QString& item : items) script << QStringLiteral(".l insert end ") + tclString(item);
    script << QStringLiteral("pack .h -anchor w -padx 10 -pady 4")
           << QStringLiteral("pack .l -padx 10 -pady 6");
    QFile file(folder.filePath(QStringLiteral("list.tcl")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(script.join(QLatin1Char('\n')).toUtf8() + "\n");
    file.close();
    const x11::Program list(wish, {file.fileName()});
    ASSERT_TRUE(list.started());
    const QImage window = drawn(QRect(0, 0, 260, 160), 2000);
    ASSERT_FALSE(window.isNull());
    expectNoLineMissed(window, QStringList{QStringLiteral("Purchases")} + items);
}

}  // namespace
}  // namespace tavrine
