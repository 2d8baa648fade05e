// What is read of windows real programs draw on a private X server: a clock's face, whose ticks
// are no text, a terminal's checksum line, whose hash reads unsurely as a whole, and text whose
// lines the finder must not lose: rows of a bitmap font whose glyphs touch down the rows, and a
// dialog's message of several lines beside its icon.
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
    const QString text = folder.filePath(QStringLiteral("mail.log"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The escape sequence that hides the cursor, then the log.
        file.write("\x1b[?25l" + log.join(QLatin1Char('\n')).toUtf8() + "\n");
    }
    // Orange on black, as a log viewer's theme has it.
    const x11::Program terminal(
        xterm, {QStringLiteral("-hold"), QStringLiteral("-geometry"), QStringLiteral("100x8+0+0"),
                QStringLiteral("-fn"), QStringLiteral("7x14"), QStringLiteral("-bg"),
                QStringLiteral("black"), QStringLiteral("-fg"), QStringLiteral("orange"),
                QStringLiteral("-e"), QStringLiteral("/bin/cat"), text});
    ASSERT_TRUE(terminal.started());
    // Once all its rows are drawn: some 9500 pixels of ink.
    const QImage screen = drawn(QRect(0, 0, 720, 120), 8500);
    ASSERT_FALSE(screen.isNull());
    expectNoLineMissed(screen, log);
}

TEST_F(TextRecognitionOfPrograms, RowsJoinedByADescenderAreReadAsRows) {
    const QString xterm = QStringLiteral("/usr/bin/xterm");
    if (!QFileInfo::exists(xterm)) GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // In the 12 pixel Terminus font the "j" of the first row reaches the "d" below it: the two
    // rows chain into one line, its words pieces as tall as a row.
    const QStringList code = {
        QStringLiteral("import json"),
        QStringLiteral("from datetime import date"),
    };
    const QString text = folder.filePath(QStringLiteral("code.py"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("\x1b[?25l" + code.join(QLatin1Char('\n')).toUtf8() + "\n");
    }
    const x11::Program terminal(
        xterm, {QStringLiteral("-hold"), QStringLiteral("-geometry"), QStringLiteral("40x3+0+0"),
                QStringLiteral("-fn"),
                QStringLiteral("-xos4-terminus-medium-r-normal--12-*-*-*-*-*-iso10646-1"),
                QStringLiteral("-bg"), QStringLiteral("white"), QStringLiteral("-fg"),
                QStringLiteral("black"), QStringLiteral("-e"), QStringLiteral("/bin/cat"), text});
    ASSERT_TRUE(terminal.started());
    // Inside the window, once both rows are drawn (each has some 300 pixels of ink).
    const QImage screen = drawn(QRect(0, 0, 230, 36), 600);
    ASSERT_FALSE(screen.isNull());
    expectNoLineMissed(screen, code);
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
    const QString text = folder.filePath(QStringLiteral("code.py"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("\x1b[?25l" + code.join(QLatin1Char('\n')).toUtf8() + "\n");
    }
    const x11::Program terminal(
        xterm, {QStringLiteral("-hold"), QStringLiteral("-geometry"), QStringLiteral("40x5+0+0"),
                QStringLiteral("-fn"),
                QStringLiteral("-adobe-courier-medium-r-normal--12-*-75-75-*-*-iso8859-1"),
                QStringLiteral("-bg"), QStringLiteral("#1e1e1e"), QStringLiteral("-fg"),
                QStringLiteral("#d4d4d4"), QStringLiteral("-e"), QStringLiteral("/bin/cat"), text});
    ASSERT_TRUE(terminal.started());
    // Inside the window, once all rows are drawn (some 1700 pixels of ink).
    const QImage screen = drawn(QRect(0, 0, 300, 80), 1400);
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

}  // namespace
}  // namespace tavrine
