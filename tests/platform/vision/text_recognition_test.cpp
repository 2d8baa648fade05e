/*
 * Checks text recognition against screens rendered by the test helpers, whose drawn lines carry
 * their text and ink rectangles and so serve as the truth for wording, boxes and reading order.
 * The fixture tests send images through one shared engine, so its started engines and lowered
 * threads carry over from test to test. The tests of the model build their own engine or call the
 * static search functions, with temporary folders and a changed environment. The tests of the
 * region finder go one step below the engine: they turn a screen grey, find its lines and, in one
 * case, prepare a line for reading.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "LoweredBackgroundWork.h"
#include "RenderedText.h"
#include "WordsRead.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/vision/TextRecognitionEngine.h"
#include "platform/vision/TextRegionFinder.h"

namespace tavrine {
namespace {

using test::Layout;
using test::Theme;

// One engine for the whole suite: its workers start their tesseract engines once.
class TextRecognitionEngineTest : public ::testing::Test {
public:
    // GoogleTest makes a new fixture object for each test but calls this once, before the first of
    // them, so the engine has to be static to outlive a single test.
    static void SetUpTestSuite() {
        TesseractTextRecognitionEngine::Options options;
        options.workers = 4;
        s_engine = new TesseractTextRecognitionEngine(options);
    }
    // Runs once after the last test of the suite. Nothing may use the engine from then on, and the
    // null pointer makes a late use show itself.
    static void TearDownTestSuite() {
        delete s_engine;
        s_engine = nullptr;
    }

protected:
    // Owned by the suite, not by a test. A test may release its started engines, since the next
    // recognition starts them again, but must not delete it.
    static TesseractTextRecognitionEngine* s_engine;
};
TesseractTextRecognitionEngine* TextRecognitionEngineTest::s_engine = nullptr;

// One screen to render and read. The name appears only in the trace of a failing check.
struct ScreenCase {
    const char* name;
    Layout layout;
    Theme theme;
    // Also picks the allowed error rate: screens below 13 px get the looser limit.
    int pixelSize;
    int scale;
};

// Two of these screens use 11 px text and are held to 2 % wrong characters, the others to 1 %. A
// new row needs no other change, as the test walks the whole table.
const ScreenCase kScreens[] = {
    {"code editor, dark, 11 px, 1x", Layout::codeEditor, Theme::dark, 11, 1},
    {"code editor, light, 14 px, 2x", Layout::codeEditor, Theme::light, 14, 2},
    {"dialog, light, 13 px, 1x", Layout::dialog, Theme::light, 13, 1},
    {"dialog, dark, 16 px, 1x", Layout::dialog, Theme::dark, 16, 1},
    {"two-column page, light, 11 px, 1x", Layout::twoColumnPage, Theme::light, 11, 1},
    {"two-column page, dark, 13 px, 2x", Layout::twoColumnPage, Theme::dark, 13, 2},
    {"two-column page, light, 16 px, 1x", Layout::twoColumnPage, Theme::light, 16, 1},
    {"caption on a dark band over a busy picture, 22 px, 1x", Layout::captionOverPicture,
     Theme::dark, 22, 1},
    {"caption on a light band over a busy picture, 13 px, 1x", Layout::captionOverPicture,
     Theme::light, 13, 1},
    {"two framed terminals side by side, light, 15 px, 1x", Layout::terminalsSideBySide,
     Theme::light, 15, 1},
    {"two framed terminals side by side, dark, 13 px, 1x", Layout::terminalsSideBySide, Theme::dark,
     13, 1},
    {"a framed panel with a scroll bar over framed buttons, light, 13 px, 1x", Layout::framedPanel,
     Theme::light, 13, 1},
};

// Keeps the order of screen.lines, so an index into this list is also the index of the drawn line.
// drawnOrderOf relies on that when its result is compared with the expected indices.
QStringList drawnTexts(const test::TextScreen& screen) {
    QStringList texts;
    for (const test::DrawnLine& line : screen.lines) texts << line.text;
    return texts;
}

// Used in failure messages only. Integer rectangles convert on the way in, so their right and
// bottom edges show up through the full width and height.
QString describe(const QRectF& r) {
    return QStringLiteral("(%1, %2, %3 x %4)")
        .arg(r.x(), 0, 'f', 1)
        .arg(r.y(), 0, 'f', 1)
        .arg(r.width(), 0, 'f', 1)
        .arg(r.height(), 0, 'f', 1);
}

// The drawn line whose ink overlaps the box most.
const test::DrawnLine* drawnLineAt(const test::TextScreen& screen, const QRectF& box) {
    // Stays null when no ink overlaps the box, because an area has to exceed 0 to be taken; on a
    // tie the earlier line stays. The pointer goes into screen.lines, so it must not outlive the
    // screen.
    const test::DrawnLine* best = nullptr;
    double bestArea = 0.0;
    for (const test::DrawnLine& line : screen.lines) {
        // Rectangles that do not meet give an empty intersection of area 0, which the strict
        // comparison below turns down.
        const QRectF common = QRectF(line.ink).intersected(box);
        const double area = common.width() * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = &line;
        }
    }
    return best;
}

TEST_F(TextRecognitionEngineTest, RecognisesRenderedScreensWithinTheErrorRateAndBoxes) {
    // Stops here with the engine's own reason when it has no usable model, instead of failing on
    // every screen of the table.
    ASSERT_TRUE(s_engine->isAvailable()) << s_engine->unavailableReason().toStdString();
    for (const ScreenCase& screenCase : kScreens) {
        SCOPED_TRACE(screenCase.name);
        const test::TextScreen screen = test::renderScreen(screenCase.layout, screenCase.theme,
                                                           screenCase.pixelSize, screenCase.scale);
        // Both levels at once: the engine's pool serves both calls.
        QFuture<QList<RecognizedLine>> fast = QtConcurrent::run(
            [&screen] { return s_engine->recognize(screen.image, TextRecognitionLevel::fast); });
        const QList<RecognizedLine> accurate =
            s_engine->recognize(screen.image, TextRecognitionLevel::accurate);
        // Waits for the reading at the fast level. Its task holds the screen by reference, so it
        // has to end before this round's screen is destroyed.
        const QList<RecognizedLine> fastLines = fast.result();

        // The size before scaling decides: 14 px at 2x counts as 14 and gets 0.01, while 11 px
        // gets 0.02 at either scale.
        const double limit = screenCase.pixelSize >= 13 ? 0.01 : 0.02;
        for (const auto& [level, lines] :
             {std::pair{"accurate", &accurate}, std::pair{"fast", &fastLines}}) {
            // Filled by characterErrorRate and shown only when the limit is passed, to tell which
            // lines were misread.
            QStringList mismatches;
            const double rate =
                test::characterErrorRate(drawnTexts(screen), test::textsOf(*lines), &mismatches);
            EXPECT_LE(rate, limit) << level << " level: " << mismatches.join('\n').toStdString();
        }

        // Boxes and confidences are checked for the accurate level only; the fast level answers
        // for its text alone.
        for (const RecognizedLine& line : accurate) {
            const test::DrawnLine* drawn = drawnLineAt(screen, line.box);
            // The pointer is used right below, so this has to be an ASSERT. It ends the whole
            // test, not just this round of the loop.
            ASSERT_NE(drawn, nullptr) << "no line drawn under " << line.text.toStdString();
            // The conversion matters for the far edges: ink starting at x = 20 and 100 wide has
            // right() 119 as a QRect but 120 as a QRectF, and the recognised box is measured in
            // the second way.
            const QRectF ink(drawn->ink);
            const QRectF box = line.box;
            // Pixel boxes: the drawn ink covers [left, right + 1) x [top, bottom + 1).
            const QRectF expected(ink.left(), ink.top(), ink.width(), ink.height());
            // Each edge is judged by itself, so a box shifted by 2 pixels passes, and so does one
            // 2 pixels larger on each side.
            const bool close = std::abs(box.left() - expected.left()) <= 2 &&
                               std::abs(box.top() - expected.top()) <= 2 &&
                               std::abs(box.right() - expected.right()) <= 2 &&
                               std::abs(box.bottom() - expected.bottom()) <= 2;
            EXPECT_TRUE(close) << line.text.toStdString() << ": recognised "
                               << describe(box).toStdString() << ", drawn "
                               << describe(expected).toStdString();
            EXPECT_GE(line.confidence, 0.0f);
            EXPECT_LE(line.confidence, 1.0f);
        }
    }
}

// The drawn line each recognised line is nearest to (by edit distance), in the order read.
std::vector<int> drawnOrderOf(const QStringList& drawn, const QList<RecognizedLine>& lines) {
    std::vector<int> order;
    for (const RecognizedLine& line : lines) {
        // Remains -1 only if nothing was drawn; otherwise the first drawn line is taken outright
        // and later ones have to beat it.
        int best = -1;
        int bestDistance = 0;
        for (int i = 0; i < drawn.size(); ++i) {
            // simplified() trims the ends and folds runs of white space into one space, so extra
            // spacing in the recognised line does not count as a difference.
            const int distance = test::editDistance(drawn[i], line.text.simplified());
            // The strict comparison keeps the earlier drawn line on a tie. Two recognised lines
            // may map to the same drawn line, and the index then appears twice in the order.
            if (best < 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        order.push_back(best);
    }
    return order;
}

TEST_F(TextRecognitionEngineTest, ReadsWindowsAndColumnsSideBySideOneAfterTheOther) {
    // Pairs a screen with the order in which its lines should be read, given as indices into the
    // drawn lines.
    struct Case {
        const char* name;
        test::TextScreen screen;
        // The drawn lines in reading order.
        std::vector<int> expected;
    };
    const test::TextScreen page = test::renderScreen(Layout::twoColumnPage, Theme::light, 13, 1);
    // The page's title, then its lines drawn row by row: left, right, left, right...
    std::vector<int> columns{0};
    // Odd indices are the left column and even ones from 2 the right. For a page of five lines the
    // two loops give 0, 1, 3, 2, 4.
    for (int i = 1; i < page.lines.size(); i += 2) columns.push_back(i);
    for (int i = 2; i < page.lines.size(); i += 2) columns.push_back(i);
    // The terminals' lines are already drawn in reading order, so their expected indices simply
    // count up from 0 to 9.
    const Case cases[] = {
        {"two columns", page, columns},
        {"two terminals, light",
         test::renderScreen(Layout::terminalsSideBySide, Theme::light, 15, 1),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"two terminals, dark",
         test::renderScreen(Layout::terminalsSideBySide, Theme::dark, 13, 1),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            const QList<RecognizedLine> lines = s_engine->recognize(c.screen.image, level);
            // Comparing whole vectors also catches a line that is missing, split in two or read
            // twice, since the lengths or indices then differ.
            EXPECT_EQ(drawnOrderOf(drawnTexts(c.screen), lines), c.expected)
                << test::textsOf(lines).join(QStringLiteral(" | ")).toStdString();
        }
    }
}

TEST_F(TextRecognitionEngineTest, CharactersCoverTheirOwnInk) {
    // "Mail jane@example.com today": the box of the address's characters is where it was drawn.
    const QFont font = test::sansFont(14);
    const QString prefix = QStringLiteral("Mail ");
    const QString address = QStringLiteral("jane@example.com");
    const QString text = prefix + address + QStringLiteral(" today");
    // Drawn by hand rather than with renderScreen, because the test has to know where one part of
    // a line begins.
    test::TextCanvas canvas(QSize(420, 60), 1, Qt::white);
    canvas.text(font, QPoint(20, 36), text, Qt::black);
    const test::TextScreen screen = canvas.finish();
    // The address starts where the prefix ends: at 20 plus the advance of the prefix, trailing
    // space included, and at the same height as the whole text.
    const QRect addressInk = test::inkBox(
        font, QPoint(20 + QFontMetrics(font).horizontalAdvance(prefix), 36), address, 1);

    const QList<RecognizedLine> lines =
        s_engine->recognize(screen.image, TextRecognitionLevel::accurate);
    // Guards the access to the first line below, and fails if the text was split at its spaces.
    ASSERT_EQ(lines.size(), 1);
    const RecognizedLine& line = lines[0];
    // With the text known to be exact, indexOf below must find the address, and character
    // positions can be compared with those of the drawn string.
    ASSERT_EQ(line.text, text);
    // The prefix has 5 characters and the address 16, so the characters wanted are those starting
    // at positions 5 to 20.
    const qsizetype start = line.text.indexOf(address);
    // Starts out null, and uniting a null rectangle with another gives the other, so the first
    // matching character sets the box.
    QRectF box;
    for (const RecognizedCharacter& character : line.characters) {
        // mid() stops at the end of the text, so the two sizes differ as soon as a character's
        // range runs past it.
        EXPECT_EQ(line.text.mid(character.start, character.length).size(), character.length);
        if (character.start >= start && character.start < start + address.size())
            box = box.united(character.box);
    }
    EXPECT_NEAR(box.left(), addressInk.left(), 3);
    // The right() of a QRect is its last pixel, one short of the edge that a QRectF reports, hence
    // the added 1 here and for the bottom.
    EXPECT_NEAR(box.right(), addressInk.right() + 1, 3);
    EXPECT_NEAR(box.top(), addressInk.top(), 3);
    EXPECT_NEAR(box.bottom(), addressInk.bottom() + 1, 3);
    // The characters of the line are in text order and cover it but for the spaces.
    qsizetype covered = 0;
    for (const RecognizedCharacter& character : line.characters) covered += character.length;
    // The text has 5 + 16 + 6 = 27 characters, two of them spaces, so the lengths have to add up
    // to 25.
    EXPECT_EQ(covered, line.text.size() - line.text.count(QLatin1Char(' ')));
}

TEST_F(TextRecognitionEngineTest, AnImageWithoutTextGivesNoLines) {
    struct Blank {
        const char* name;
        QImage image;
    };
    // The three images differ in pixel format as well as in colour and size, so the conversion to
    // grey is covered for RGB32, ARGB32 and Grayscale8.
    QImage white(320, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    QImage black(320, 200, QImage::Format_ARGB32);
    black.fill(Qt::black);
    // The smallest image that is not null. It has to give an empty result, whereas a null image
    // makes recognize throw.
    QImage tiny(1, 1, QImage::Format_Grayscale8);
    tiny.fill(0);
    for (const Blank& blank : {Blank{"white", white}, Blank{"black", black}, Blank{"1x1", tiny}}) {
        SCOPED_TRACE(blank.name);
        EXPECT_TRUE(s_engine->recognize(blank.image, TextRecognitionLevel::fast).isEmpty());
        EXPECT_TRUE(s_engine->recognize(blank.image, TextRecognitionLevel::accurate).isEmpty());
    }
}

// A chart of tiny bars or frames nested in frames is no text, whatever the size and spacing of its
// bars and frames: of such a picture only the two captions over it are read, and nothing is
// invented for the pattern around them.
TEST_F(TextRecognitionEngineTest, ReadsOnlyTheCaptionsOverChartsAndNestedFrames) {
    // Each pattern is read at two sizes and at each level, because the spacing of its bars and
    // frames changes with the picture.
    for (const test::Pattern& pattern : test::patterns()) {
        for (const QSize size : {QSize(960, 540), QSize(1440, 810)}) {
            const test::TextScreen screen = test::renderPatternWithCaptions(pattern, size);
            for (TextRecognitionLevel level : test::kLevels) {
                SCOPED_TRACE(testing::Message() << pattern.name << ", " << size.width() << "x"
                                                << size.height() << ", " << test::levelName(level));
                const QList<RecognizedLine> lines = s_engine->recognize(screen.image, level);
                QStringList mismatches;
                const double cer =
                    test::characterErrorRate(drawnTexts(screen), test::textsOf(lines), &mismatches);
                // Looser than the 1 to 2 % asked of plain screens, as the captions here lie over a
                // pattern.
                EXPECT_LE(cer, 0.05) << mismatches.join(QStringLiteral("\n")).toStdString();
                // The count is checked apart from the error rate: it fails for a line invented
                // from the pattern and for two captions merged into one.
                EXPECT_EQ(lines.size(), 2)
                    << test::textsOf(lines).join(QStringLiteral(" | ")).toStdString();
            }
        }
    }
}

// The niceness and scheduling policy of each thread of this process, from /proc.
struct ThreadPriority {
    int niceness = 0;
    int policy = 0;
};
std::vector<ThreadPriority> threadPriorities() {
    std::vector<ThreadPriority> values;
    // Linux shows each thread of the process as a folder named by its thread id.
    for (const QString& tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        // A thread may end between the listing and this open; it is then left out rather than
        // counted with default values.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // After the name in parentheses: state is field 3, niceness field 19, policy field 41.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // The name may itself hold spaces or parentheses, so the split starts after the last one.
        // Field 3 then lands at index 0 and field n at n - 3: niceness at 19 - 3 = 16, policy at
        // 41 - 3 = 38, which takes at least 39 fields.
        if (fields.size() > 38) values.push_back({fields[16].toInt(), fields[38].toInt()});
    }
    return values;
}

TEST_F(TextRecognitionEngineTest, ReadsOnWorkersOfTheLowestPriority) {
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    // getpriority may rightly return -1, so only errno tells a failure from a niceness of -1, and
    // it has to be cleared before the call.
    errno = 0;
    const int callerBefore = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int callerPolicy = ::sched_getscheduler(0);
    // If the caller were idle itself, the count below could not tell a lowered worker from any
    // other thread.
    if (callerPolicy == SCHED_IDLE) GTEST_SKIP() << "this test already runs at idle priority";
    const test::TextScreen screen = test::renderScreen(Layout::dialog, Theme::light, 13, 1);
    // Asked for by background work, as the enrichment of screenshots asks.
    QFuture<bool> read = QtConcurrent::run(&idlePriorityPool(), [&screen] {
        return !s_engine->recognize(screen.image, TextRecognitionLevel::fast).isEmpty();
    });
    // Blocks until the reading is over, so the screen held by reference stays valid and the
    // workers have done their lowering before the threads are counted.
    ASSERT_TRUE(read.result());
    // On Linux both calls report on the calling thread, so this shows that lowering the workers
    // left the thread that asked as it was.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), callerBefore);
    EXPECT_EQ(::sched_getscheduler(0), callerPolicy);
    const std::vector<ThreadPriority> threads = threadPriorities();
    // Workers lowered by an earlier test are still so; new ones were put back once seen.
    const auto workers =
        std::count_if(threads.begin(), threads.end(),
                      [](ThreadPriority p) { return p.policy == SCHED_IDLE && p.niceness == 19; }) +
        lowered.raisedThreads();
    EXPECT_GE(workers, 1) << "no thread under SCHED_IDLE at niceness 19";
    // More lowered threads than the engine has workers would mean that others had been lowered
    // too.
    EXPECT_LE(workers, s_engine->workerCount());
}

// Recognition called from a task of Qt's global pool leaves the pool free while it waits for its
// workers: another task starts before the recognition ends, even with a pool of one thread.
TEST_F(TextRecognitionEngineTest, WaitingForItsWorkersLeavesTheGlobalPoolFree) {
    QThreadPool* pool = QThreadPool::globalInstance();
    // The global pool belongs to the whole process, so its limit is kept here and put back once
    // both tasks are done.
    const int threads = pool->maxThreadCount();
    // With a single thread the second task can start early only if the first gives up its place in
    // the pool while it waits.
    pool->setMaxThreadCount(1);
    const test::TextScreen screen = test::renderScreen(Layout::twoColumnPage, Theme::light, 11, 1);
    QElapsedTimer clock;
    clock.start();
    // Both times start at -1 and are set by the tasks. They are atomic because other threads write
    // them.
    std::atomic<qint64> recognitionEnded = -1;
    std::atomic<qint64> otherTaskRan = -1;
    QFuture<void> recognition = QtConcurrent::run(pool, [&] {
        (void)s_engine->recognize(screen.image, TextRecognitionLevel::fast);
        recognitionEnded = clock.nsecsElapsed();
    });
    // Queued after the recognition, so without a free place it would run only once the recognition
    // had ended, and its time would be the later one.
    QFuture<void> other = QtConcurrent::run(pool, [&] { otherTaskRan = clock.nsecsElapsed(); });
    // Both tasks hold local variables by reference and both times are compared below, so each has
    // to finish first.
    recognition.waitForFinished();
    other.waitForFinished();
    pool->setMaxThreadCount(threads);
    EXPECT_LT(otherTaskRan.load(), recognitionEnded.load());
}

// The resident code of the recognition library in this process, in KiB, from /proc/self/smaps.
long residentRecognitionCodeKiB() {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    // A negative result fails the checks for "more than 0" and for "exactly 0" alike, so an
    // unreadable file cannot pass for released code.
    if (!smaps.open(QIODevice::ReadOnly)) return -1;
    long total = 0;
    // Remembers whether the attribute lines being read belong to a code mapping of the library;
    // the next matching header decides anew.
    bool inCode = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A mapping opens with a header of address range, permissions, offset, device, inode and
        // path, and lines such as "Rss: 120 kB" follow it. The dash and the missing colon in the
        // first field tell the header apart; only executable mappings of the library count.
        if (fields.size() >= 6 && fields[0].contains('-') && !fields[0].endsWith(':'))
            inCode = fields[1] == "r-xp" && fields[5].contains("libtesseract.so");
        else if (inCode && line.startsWith("Rss:"))
            total += fields.value(1).toLong();
    }
    return total;
}

// What recognition holds goes when asked, its library's code included, and comes back with the
// next recognition, which reads the same.
TEST_F(TextRecognitionEngineTest, ReleasedEnginesStartAgainAndReadTheSame) {
    const test::TextScreen screen = test::renderScreen(Layout::dialog, Theme::light, 13, 1);
    // Keeps the wording only, so the comparison after the restart does not depend on boxes or
    // confidences.
    const auto texts = [](const QList<RecognizedLine>& lines) {
        QStringList out;
        for (const RecognizedLine& line : lines) out << line.text;
        return out;
    };
    const QStringList first = texts(s_engine->recognize(screen.image, TextRecognitionLevel::fast));
    // Without this, two empty readings would compare equal below and the test would pass for
    // nothing.
    ASSERT_FALSE(first.isEmpty());
    // Only a lower bound, because earlier tests of the suite may have started more engines than
    // this one reading needs.
    EXPECT_GE(s_engine->startedEngines(), 1);
    EXPECT_GT(residentRecognitionCodeKiB(), 0);
    s_engine->releaseEngines();
    // After the release the count has to be exactly 0, whichever tests ran before.
    EXPECT_EQ(s_engine->startedEngines(), 0);
    EXPECT_EQ(residentRecognitionCodeKiB(), 0) << "the library's code stayed resident";
    // No call is needed to start the engines again: recognize does it by itself, and the two
    // checks below confirm that engines and code are back.
    EXPECT_EQ(texts(s_engine->recognize(screen.image, TextRecognitionLevel::fast)), first);
    EXPECT_GE(s_engine->startedEngines(), 1);
    EXPECT_GT(residentRecognitionCodeKiB(), 0);
}

// Errors come as exceptions, so the line after the call is reached only if recognize accepted the
// null image.
TEST_F(TextRecognitionEngineTest, ANullImageCannotBeRead) {
    try {
        (void)s_engine->recognize(QImage(), TextRecognitionLevel::fast);
        FAIL() << "no error";
    } catch (const TextRecognitionError& error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("The image cannot be read."));
    }
}

// Quitting while a screenshot is still being read in the background: once the application has
// gone, so has Qt's global pool, and the reading still ends with its text. Run in a fresh process
// of its own, which the application can leave.
TEST(TextRecognitionAtQuit, AReadingAfterTheApplicationHasGoneEndsWithItsText) {
    // In this style the child process runs the test binary anew instead of only being forked, so
    // it inherits no lock that a thread of this process happened to hold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells what went wrong: 3 if the global pool outlived the application, 4 if
    // nothing was read, 0 if text came back. The screen is rendered while the application still
    // exists. _exit skips the destructors and exit handlers, which would otherwise meet an
    // application object already destroyed.
    EXPECT_EXIT(
        {
            TesseractTextRecognitionEngine engine(test::engineOptions());
            const test::TextScreen screen = test::renderScreen(Layout::dialog, Theme::light, 13, 1);
            QCoreApplication::instance()->~QCoreApplication();
            if (QThreadPool::globalInstance() != nullptr) _exit(3);
            const QList<RecognizedLine> lines =
                engine.recognize(screen.image, TextRecognitionLevel::fast);
            _exit(lines.isEmpty() ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The model ----------------------------------------------------------------------------------

TEST(TextRecognitionModel, IsFoundInTheFirstFolderThatHoldsIt) {
    // Removed with its contents at the end of the test, so the three folders below need no
    // cleaning up.
    QTemporaryDir root;
    const QString empty = root.filePath(QStringLiteral("empty"));
    const QString zeroBytes = root.filePath(QStringLiteral("zero"));
    const QString real = root.filePath(QStringLiteral("real"));
    for (const QString& folder : {empty, zeroBytes, real}) QDir().mkpath(folder);
    // The temporary QFile closes at the end of the statement and leaves a file of 0 bytes, which
    // the search has to pass over.
    QFile(zeroBytes + QStringLiteral("/eng.traineddata")).open(QIODevice::WriteOnly);
    QFile model(real + QStringLiteral("/eng.traineddata"));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    // Any content will do: the search does not load the model, it only has to find a file that is
    // not empty.
    model.write("model");
    model.close();

    // The folders are searched in the order given; no value in found means that none of them holds
    // the model.
    struct Case {
        QStringList folders;
        std::optional<QString> found;
    };
    // Besides the order, the rows fix two details: a trailing slash is dropped from the result,
    // and a folder that does not exist is passed over without an error.
    const Case cases[] = {
        {{}, std::nullopt},
        {{empty}, std::nullopt},
        {{zeroBytes}, std::nullopt},
        {{empty, zeroBytes, real}, real},
        {{real + QStringLiteral("/"), empty}, real},
        {{root.filePath(QStringLiteral("missing")), real}, real},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folders.join(QStringLiteral(", ")).toStdString());
        EXPECT_EQ(
            TesseractTextRecognitionEngine::findModelDirectory(QStringLiteral("eng"), c.folders),
            c.found);
    }
    // The folder does hold a model, but for another language, so the language has to be part of
    // the file name looked for.
    EXPECT_EQ(TesseractTextRecognitionEngine::findModelDirectory(QStringLiteral("deu"), {real}),
              std::nullopt);
}

TEST(TextRecognitionModel, TheSearchPathStartsWithTessdataPrefix) {
    // A null array means that the variable was not set, which differs from set but empty; the
    // restoring code below needs that difference.
    const QByteArray saved = qgetenv("TESSDATA_PREFIX");
    qputenv("TESSDATA_PREFIX", "/opt/models/");
    // The path is taken while the variable is changed, and the variable is put back before the
    // first assertion, so a failure cannot leak the change into later tests.
    const QStringList path = TesseractTextRecognitionEngine::modelSearchPath();
    if (saved.isNull())
        qunsetenv("TESSDATA_PREFIX");
    else
        qputenv("TESSDATA_PREFIX", saved);
    // Guards the indexing below: the prefix accounts for two entries and at least one more folder
    // has to follow.
    ASSERT_GE(path.size(), 3);
    // The trailing slash of the variable is gone, and the folder itself comes before its tessdata
    // subfolder.
    EXPECT_EQ(path[0], QStringLiteral("/opt/models"));
    EXPECT_EQ(path[1], QStringLiteral("/opt/models/tessdata"));
    EXPECT_TRUE(path.contains(QStringLiteral("/usr/share/tesseract-ocr/5/tessdata")));
}

TEST(TextRecognitionModel, AMissingModelIsAnUnavailableEngineWithAClearError) {
    QTemporaryDir empty;
    TesseractTextRecognitionEngine::Options options;
    // The folder exists but holds no file, so the engine has a definite place to name in its
    // reason.
    options.modelDirectory = empty.path();
    options.workers = 1;
    TesseractTextRecognitionEngine engine(options);
    EXPECT_FALSE(engine.isAvailable());
    const QString reason = engine.unavailableReason();
    // The message has to give both the file and the folder searched, so that a user can see what
    // to put where.
    EXPECT_TRUE(
        reason.contains(QStringLiteral("\"eng.traineddata\" was not found in ") + empty.path()))
        << reason.toStdString();
    // A valid image, so the error cannot be the one given for images that cannot be read.
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        // ADD_FAILURE notes the failure and goes on, so the accurate level is still tried if the
        // fast one does not throw.
        try {
            (void)engine.recognize(image, level);
            ADD_FAILURE() << "no error";
        } catch (const TextRecognitionError& error) {
            // The exception carries the same text as unavailableReason(), so callers may show
            // either one.
            EXPECT_EQ(error.localizedDescription(), reason);
        }
    }
}

TEST(TextRecognitionModel, ADamagedModelIsAnUnavailableEngine) {
    QTemporaryDir folder;
    QFile model(folder.filePath(QStringLiteral("eng.traineddata")));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    // The file has the right name and is not empty, so it gets past the search; the failure comes
    // only when an engine tries to load it.
    model.write(QByteArray(4096, '\x5a'));
    model.close();
    TesseractTextRecognitionEngine::Options options;
    options.modelDirectory = folder.path();
    options.workers = 2;
    TesseractTextRecognitionEngine engine(options);
    const test::TextScreen screen = test::renderScreen(Layout::dialog, Theme::light, 13, 1);
    try {
        (void)engine.recognize(screen.image, TextRecognitionLevel::fast);
        ADD_FAILURE() << "no error";
    } catch (const TextRecognitionError& error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("could not be loaded")))
            << error.localizedDescription().toStdString();
    }
    // Checked after the failed reading on purpose: the failed load has to leave the whole engine
    // marked as unavailable, not just fail that one call.
    EXPECT_FALSE(engine.isAvailable());
}

// ---- Finding the lines ------------------------------------------------------------------------

TEST(TextRegionFinder, FindsEveryDrawnLineOnceAndKnowsDarkFromLight) {
    for (Theme theme : {Theme::light, Theme::dark}) {
        SCOPED_TRACE(theme == Theme::dark ? "dark" : "light");
        const test::TextScreen screen = test::renderScreen(Layout::twoColumnPage, theme, 13, 1);
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(screen.image));
        // Equal counts rule out both stray regions and lines cut in two. Together with the check
        // below, each drawn line gets a region that holds it.
        ASSERT_EQ(regions.size(), size_t(screen.lines.size()));
        for (const test::DrawnLine& line : screen.lines) {
            int containing = 0;
            for (const TextRegion& region : regions) {
                // Growing the region by 2 pixels lets it cut slightly into the ink and still count
                // as containing the line.
                if (region.box.adjusted(-2, -2, 2, 2).contains(line.ink)) ++containing;
                EXPECT_EQ(region.lightOnDark, theme == Theme::dark);
            }
            EXPECT_EQ(containing, 1) << line.text.toStdString();
        }
    }
}

TEST(TextRegionFinder, KeepsTheFirstGlyphOfLinesBesideFramesAndScrollBars) {
    // Each window's text starts two pixels from its frame, the panel's two from its scroll bar,
    // each button's label two from the button's frame; the labels of the buttons are one row.
    struct Case {
        // Shown in the trace of a failing check, next to the text of the line concerned.
        const char* name;
        test::TextScreen screen;
    };
    const Case cases[] = {
        {"terminals, light", test::renderScreen(Layout::terminalsSideBySide, Theme::light, 15, 1)},
        {"terminals, dark", test::renderScreen(Layout::terminalsSideBySide, Theme::dark, 13, 1)},
        {"framed panel", test::renderScreen(Layout::framedPanel, Theme::light, 13, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(c.screen.image));
        for (const test::DrawnLine& line : c.screen.lines) {
            int containing = 0;
            for (const TextRegion& region : regions) {
                // Regions that do not touch this line are skipped, so this test says nothing about
                // extra regions elsewhere on the screen.
                if (!region.box.intersects(line.ink)) continue;
                ++containing;
                // Stricter than the 2 pixels allowed elsewhere, since a lost first glyph is what
                // this test is after.
                EXPECT_TRUE(region.box.adjusted(-1, -1, 1, 1).contains(line.ink))
                    << line.text.toStdString() << ": found " << describe(region.box).toStdString()
                    << ", drawn " << describe(line.ink).toStdString();
                // Bounds the region from the other side: containing the ink is not enough if the
                // box also reaches far out to the left.
                EXPECT_LE(std::abs(region.box.left() - line.ink.left()), 2)
                    << line.text.toStdString();
                EXPECT_LE(std::abs(region.box.height() - line.ink.height()), 3)
                    << line.text.toStdString();
                // A row of labels keeps the first glyph of each: a cell starts at each label.
                for (const QRect& part : line.parts) {
                    // The row of buttons is one drawn line with several parts. A cell has to touch
                    // the part and start within 2 pixels of its left edge; a cell that only covers
                    // its middle would mean that the first glyph was lost.
                    const bool starts = std::any_of(
                        region.cells.begin(), region.cells.end(), [&](const QRect& cell) {
                            return cell.intersects(part) &&
                                   std::abs(cell.left() - part.left()) <= 2;
                        });
                    EXPECT_TRUE(starts) << line.text.toStdString() << ": no cell starts at "
                                        << describe(part).toStdString();
                }
            }
            // Exactly one: 0 means that the line was missed, 2 or more that it was split or found
            // twice.
            EXPECT_EQ(containing, 1) << line.text.toStdString();
        }
    }
}

TEST(TextRegionFinder, GivesTheLinesInReadingOrder) {
    const test::TextScreen page = test::renderScreen(Layout::twoColumnPage, Theme::dark, 13, 1);
    const std::vector<TextRegion> regions =
        TextRegionFinder::findLines(TextRegionFinder::grey(page.image));
    ASSERT_EQ(regions.size(), size_t(page.lines.size()));
    // The title, then the left column, then the right one; the page draws them row by row.
    std::vector<int> expected{0};
    // Same numbering as in the engine's test of reading order: for a page of five lines the result
    // is 0, 1, 3, 2, 4.
    for (int i = 1; i < page.lines.size(); i += 2) expected.push_back(i);
    for (int i = 2; i < page.lines.size(); i += 2) expected.push_back(i);
    std::vector<int> found;
    for (const TextRegion& region : regions) {
        // Stays -1 for a region that holds no drawn line. No expected index is negative, so such a
        // region fails the final comparison.
        int drawn = -1;
        for (int i = 0; i < page.lines.size(); ++i)
            if (region.box.adjusted(-2, -2, 2, 2).contains(page.lines[i].ink)) drawn = i;
        found.push_back(drawn);
    }
    EXPECT_EQ(found, expected);
}

TEST(TextRegionFinder, FindsACaptionOverABusyPictureApartFromThePicture) {
    // The picture's detail touches the caption's glyphs; at the usual edge step they make one
    // cluttered block with it, which is looked at again with stronger edges.
    const test::TextScreen screen =
        test::renderScreen(Layout::captionOverPicture, Theme::dark, 22, 1);
    // The caption is the only line drawn, which makes the access to the first line below valid.
    ASSERT_EQ(screen.lines.size(), 1);
    const QRect ink = screen.lines[0].ink;
    const std::vector<TextRegion> regions =
        TextRegionFinder::findLines(TextRegionFinder::grey(screen.image));
    int containing = 0;
    for (const TextRegion& region : regions) {
        // Regions found elsewhere in the picture are let pass here; only those that touch the
        // caption are judged.
        if (!region.box.intersects(ink)) continue;
        ++containing;
        EXPECT_TRUE(region.box.adjusted(-2, -2, 2, 2).contains(ink));
        // A region that had swallowed part of the picture would still contain the ink, but it
        // would be too tall.
        EXPECT_LE(std::abs(region.box.height() - ink.height()), 4);
        EXPECT_TRUE(region.lightOnDark);
        // Marks the caption as found over a busy background, unlike a line on a plain one.
        EXPECT_TRUE(region.overClutter);
    }
    EXPECT_EQ(containing, 1);
}

TEST(TextRegionFinder, LeavesFramesAndRulesOut) {
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The painter lives in a block of its own so that it has finished with the image before
        // the image is turned grey.
        QPainter p(&image);
        p.setPen(Qt::black);
        p.drawRect(10, 10, 380, 180);             // a window frame
        p.drawRect(40, 120, 120, 30);             // an empty button
        p.drawLine(30, 100, 370, 100);            // a rule
        p.fillRect(250, 120, 100, 40, Qt::gray);  // a panel
    }
    // Everything drawn is a line, an outline or a plain filled area, so a single region would
    // already be a false find.
    EXPECT_TRUE(TextRegionFinder::findLines(TextRegionFinder::grey(image)).empty());
}

TEST(TextRegionFinder, PreparesDarkLinesAsDarkTextOnWhite) {
    const test::TextScreen screen = test::renderScreen(Layout::dialog, Theme::dark, 13, 1);
    const QImage grey = TextRegionFinder::grey(screen.image);
    const std::vector<TextRegion> regions = TextRegionFinder::findLines(grey);
    ASSERT_FALSE(regions.empty());
    // Takes the same grey image the region was found in, because the region's box is given in its
    // pixels.
    const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, regions[0], 2.0);
    EXPECT_DOUBLE_EQ(prepared.scale, 2.0);
    EXPECT_EQ(prepared.image.format(), QImage::Format_Grayscale8);
    // Corners are white margin, and the darkest pixel is black ink.
    EXPECT_EQ(qGray(prepared.image.pixel(0, 0)), 255);
    // Starts at the lightest value, so any darker pixel lowers it.
    int darkest = 255;
    for (int y = 0; y < prepared.image.height(); ++y)
        for (int x = 0; x < prepared.image.width(); ++x)
            darkest = std::min(darkest, qGray(prepared.image.pixel(x, y)));
    // The screen draws light text on dark, so a white corner together with a black darkest pixel
    // shows that the grey values were turned round.
    EXPECT_EQ(darkest, 0);
    // The prepared image maps back onto the line: its centre lies inside the line's box.
    const QPointF centre =
        prepared.origin + QPointF(prepared.image.width() / 2.0 / prepared.scale,
                                  prepared.image.height() / 2.0 / prepared.scale);
    // Dividing by the scale leads from prepared pixels back to pixels of the grey image: an image
    // 300 wide at scale 2 has its centre 300 / 2 / 2 = 75 pixels to the right of the origin.
    EXPECT_TRUE(QRectF(regions[0].box).adjusted(-1, -1, 1, 1).contains(centre));
}

}  // namespace
}  // namespace tavrine
