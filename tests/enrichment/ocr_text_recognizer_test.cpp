/*
 * Checks how the lines a recognition engine returns become plain text, observations with
 * normalised boxes, and the boxes of personal data found in them. Tests on the fake engine set its
 * lines or its failure first, run a recognition to its end through QCoro::waitFor, and then read
 * the calls the engine recorded. The box arithmetic is checked on hand-made lines without an
 * engine. The later tests draw text into an image, read it with Tesseract and compare the findings
 * with the place of the drawn ink. Two of them also watch thread priority and waiting order, and
 * one of those reads thread states from /proc, so it needs Linux.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <memory>

#include "LoweredBackgroundWork.h"
#include "TestFonts.h"
#include "editing/RedactionRenderer.h"
#include "enrichment/OCRTextRecognizer.h"
#include "enrichment/PIIDetector.h"
#include "fakes/FakeTextRecognitionEngine.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/vision/RenderedText.h"

namespace tavrine {
namespace {

using test::FakeTextRecognitionEngine;

QImage whiteImage(int width, int height) {
    // A QImage made from a size holds undefined pixels until it is filled, so the fill is needed
    // before images are compared or read.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// The defaults serve tests that look at the text alone. The line carries no words and no
// characters; a test that needs them assigns them to the result.
RecognizedLine line(const QString& text, QRectF box = QRectF(10, 10, 50, 10),
                    float confidence = 0.9f) {
    return RecognizedLine{text, box, confidence, {}};
}

// What the awaiting caller catches (QCoro::waitFor does not carry exceptions itself).
template <typename T>
QCoro::Task<QString> errorOf(QCoro::Task<T> task) {
    // This text comes back when the task ends normally, so a test that expects an error message
    // fails on the comparison instead of passing unnoticed. Exceptions of other types are not
    // caught here.
    QString caught = QStringLiteral("no error");
    try {
        co_await task;
    } catch (const TextRecognitionError& error) {
        caught = error.localizedDescription();
    }
    co_return caught;
}

// ---- Plain text at the fast level -------------------------------------------------------------

// Recognition is enrichment: it runs on the threads of idle priority, never on the caller's.
TEST(OCRTextRecognizer, PlainTextJoinsTheLinesWithOneLineFeedAtIdlePriority) {
    // Declared before the recogniser and the engine, so it is in place before the recognition
    // starts and is destroyed after both of them.
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    // The empty line stands between lines with text: joining it blindly would give two line feeds
    // in a row after "First line".
    engine->lines = {line(QStringLiteral("First line")), line(QStringLiteral("")),
                     line(QStringLiteral("Second")), line(QStringLiteral("Third line."))};
    const OCRTextRecognizer recognizer(engine);
    const QImage image = whiteImage(80, 40);

    const QString text = QCoro::waitFor(recognizer.recognizeText(image));

    // A line without text is left out: three lines, two line feeds, none at the end.
    EXPECT_EQ(text, QStringLiteral("First line\nSecond\nThird line."));
    const QList<FakeTextRecognitionEngine::Call> calls = engine->calls();
    // An assertion that ends the test, because the checks below index the first call.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].level, TextRecognitionLevel::fast);
    EXPECT_EQ(calls[0].image, image);
    EXPECT_NE(calls[0].thread, QThread::currentThread());
    EXPECT_TRUE(calls[0].idlePriority);
}

TEST(OCRTextRecognizer, NoLinesAreAnEmptyResultNotAFailure) {
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    const OCRTextRecognizer recognizer(engine);
    // A null QString equals an empty one, so this holds for either. That the recognition did not
    // fail shows in waitFor returning a value at all.
    EXPECT_EQ(QCoro::waitFor(recognizer.recognizeText(whiteImage(8, 8))), QString());
    EXPECT_TRUE(QCoro::waitFor(recognizer.recognizeObservations(whiteImage(8, 8))).isEmpty());
    EXPECT_TRUE(recognizer.recognizeLines(whiteImage(8, 8)).isEmpty());
}

// ---- Observations at the accurate level --------------------------------------------------------

TEST(OCRTextRecognizer, ObservationsCarryNormalisedBoxesWithTheOriginAtTheLowerLeft) {
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    // On the 200 x 200 image the first box spans rows 10 to 30 from the top. Its lower edge is 1 -
    // 30/200 = 0.85 from the bottom, its x is 20/200 = 0.1 and its size 0.5 by 0.1. The last box
    // ends at row 200, which gives y = 0.
    engine->lines = {line(QStringLiteral("Top"), QRectF(20, 10, 100, 20), 0.75f),
                     line(QString(), QRectF(0, 0, 5, 5), 0.1f),
                     line(QStringLiteral("Bottom"), QRectF(0, 180, 200, 20), 1.0f)};
    const OCRTextRecognizer recognizer(engine);

    const QList<OCRObservation> observations =
        QCoro::waitFor(recognizer.recognizeObservations(whiteImage(200, 200)));

    // The confidences pass through unchanged, and the line without text yields no observation, so
    // positions in this list differ from those in the engine's lines.
    const QList<OCRObservation> expected{
        {QStringLiteral("Top"), QRectF(0.1, 0.85, 0.5, 0.1), 0.75f},
        {QStringLiteral("Bottom"), QRectF(0.0, 0.0, 1.0, 0.1), 1.0f},
    };
    EXPECT_EQ(observations, expected);
    const QList<FakeTextRecognitionEngine::Call> calls = engine->calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].level, TextRecognitionLevel::accurate);
    EXPECT_NE(calls[0].thread, QThread::currentThread());
    EXPECT_TRUE(calls[0].idlePriority);
}

// The observations the enrichment scans carry the boxes of their words, and its findings the box
// of the words they lie in (of the line only where the recogniser told no words).
TEST(OCRTextRecognizer, ObservationsCarryTheirWordsAndFindingsTheBoxOfTheirWords) {
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    // "Mail ana@example.com now" on a 200 x 100 image, rows 10..20.
    RecognizedLine recognised =
        line(QStringLiteral("Mail ana@example.com now"), QRectF(0, 10, 200, 10), 0.9f);
    // Each word gives its start and length in the line's text, then its box. "Mail" is 0+4, the
    // address 5+15 and "now" 21+3; the spaces at 4 and 20 belong to no word.
    recognised.words = {{0, 4, QRectF(0, 10, 40, 10), 0.9f},
                        {5, 15, QRectF(50, 10, 110, 10), 0.8f},
                        {21, 3, QRectF(170, 10, 30, 10), 0.9f}};
    // The second line has no words, so the finding in it has nothing narrower than the line's own
    // box.
    engine->lines = {recognised,
                     line(QStringLiteral("or bob@example.net"), QRectF(0, 50, 200, 10), 0.9f)};
    const OCRTextRecognizer recognizer(engine);
    const QSize size(200, 100);

    const QList<OCRObservation> observations =
        QCoro::waitFor(recognizer.recognizeObservations(whiteImage(200, 100)));

    ASSERT_EQ(observations.size(), 2);
    // The expected boxes are made with normalizedBox itself, so this test checks which box goes
    // with which word; the arithmetic is checked with fixed numbers in NormalisedBoxes.
    const QList<OCRWord> words{
        {0, 4, OCRTextRecognizer::normalizedBox(QRectF(0, 10, 40, 10), size)},
        {5, 15, OCRTextRecognizer::normalizedBox(QRectF(50, 10, 110, 10), size)},
        {21, 3, OCRTextRecognizer::normalizedBox(QRectF(170, 10, 30, 10), size)}};
    EXPECT_EQ(observations[0].words, words);
    EXPECT_TRUE(observations[1].words.isEmpty());
    // The address covers exactly the second word of the first line, so the finding's box must
    // equal that word's box and take in neither "Mail" nor "now".
    const QList<PIIDetection> found = PIIDetector::detect(observations);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].boundingBox, words[1].boundingBox);
    EXPECT_EQ(found[1].boundingBox, observations[1].boundingBox);
}

TEST(OCRTextRecognizer, NormalisedBoxes) {
    struct Case {
        QRectF pixels;
        QSize image;
        QRectF normalised;
    };
    // x and the sizes are divided by the image's sides, and y is 1 - (top + height) / image
    // height. For the box at (25, 10) of 50 x 20 in a 100 x 40 image that is y = 1 - 30/40 = 0.25.
    // An image without width gives a null box, where a division would have no finite result.
    const Case cases[] = {
        {QRectF(0, 0, 100, 50), QSize(100, 50), QRectF(0, 0, 1, 1)},
        {QRectF(0, 0, 10, 5), QSize(100, 50), QRectF(0, 0.9, 0.1, 0.1)},
        {QRectF(90, 45, 10, 5), QSize(100, 50), QRectF(0.9, 0, 0.1, 0.1)},
        {QRectF(25, 10, 50, 20), QSize(100, 40), QRectF(0.25, 0.25, 0.5, 0.5)},
        {QRectF(1, 1, 1, 1), QSize(0, 10), QRectF()},
    };
    for (const Case& c : cases) {
        const QRectF box = OCRTextRecognizer::normalizedBox(c.pixels, c.image);
        // The sides are compared one by one with a tiny tolerance, since values such as 0.9 and
        // 0.1 have no exact binary form and the subtraction from 1 rounds.
        EXPECT_NEAR(box.x(), c.normalised.x(), 1e-12);
        EXPECT_NEAR(box.y(), c.normalised.y(), 1e-12);
        EXPECT_NEAR(box.width(), c.normalised.width(), 1e-12);
        EXPECT_NEAR(box.height(), c.normalised.height(), 1e-12);
    }
}

// ---- Boxes of parts of a line -----------------------------------------------------------------

TEST(OCRTextRecognizer, RangeBoxesUniteTheCharactersInTheRange) {
    // "ab c😀": a and b 10 px wide from x = 0, the space without a box, c at 30, the emoji (two
    // UTF-16 units) at 40; all rows 0..10 of a 100 x 100 image.
    RecognizedLine recognised{QStringLiteral("ab c\U0001F600"), QRectF(0, 0, 50, 10), 0.9f, {}};
    // Each entry is start, length and box, counted in UTF-16 units. There is no entry for the
    // space at 2, and the emoji at 4 takes two units, so the text ends at 6.
    recognised.characters = {{0, 1, QRectF(0, 0, 10, 10)},
                             {1, 1, QRectF(10, 0, 10, 10)},
                             {3, 1, QRectF(30, 0, 10, 10)},
                             {4, 2, QRectF(40, 0, 10, 10)}};
    const QSize size(100, 100);
    struct Case {
        qsizetype start;
        qsizetype length;
        std::optional<QRectF> pixels;
    };
    // Ranges that touch a character take its whole box: 5+1 is the second half of the emoji and
    // gives 40 to 50. The range 0+4 spans the space without a box and reaches from 0 to 40. A
    // length past the end is cut, so 0+100 gives the whole line. The space alone, a start at the
    // end of the text, a negative start and an empty range give no box; -1+2 is refused although
    // it reaches the first character.
    const Case cases[] = {
        {0, 1, QRectF(0, 0, 10, 10)},   {1, 1, QRectF(10, 0, 10, 10)},
        {0, 4, QRectF(0, 0, 40, 10)},   {2, 1, std::nullopt},
        {3, 3, QRectF(30, 0, 20, 10)},  {5, 1, QRectF(40, 0, 10, 10)},
        {0, 100, QRectF(0, 0, 50, 10)}, {6, 1, std::nullopt},
        {-1, 2, std::nullopt},          {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.start << "+" << c.length);
        const std::optional<QRectF> box =
            OCRTextRecognizer::rangeBox(recognised, size, c.start, c.length);
        // Checked first because the box is dereferenced below; a missing box and an unexpected one
        // both end the test here, with the range named by the trace.
        ASSERT_EQ(box.has_value(), c.pixels.has_value());
        if (box) {
            EXPECT_EQ(*box, OCRTextRecognizer::normalizedBox(*c.pixels, size));
        }
    }
}

TEST(OCRTextRecognizer, RangeBoxesOfALineWithoutCharactersUniteItsWords) {
    RecognizedLine recognised{QStringLiteral("ab cd ef"), QRectF(0, 0, 80, 10), 0.9f, {}};
    // The last word is 12 high while the others are 10, so a union that took its height from the
    // first word would show.
    recognised.words = {{0, 2, QRectF(0, 0, 20, 10), 0.9f},
                        {3, 2, QRectF(30, 0, 20, 10), 0.9f},
                        {6, 2, QRectF(60, 0, 20, 12), 0.9f}};
    const QSize size(100, 100);
    struct Case {
        qsizetype start;
        qsizetype length;
        std::optional<QRectF> pixels;
    };
    // Without characters a word is the smallest unit: 1+1 is just the "b" of "ab" but gives the
    // whole word, 0 to 20. The range 3+5 unites "cd" and "ef" into 30 to 80 with the larger height
    // of 12. The space at 2 touches no word, so it has no box.
    const Case cases[] = {
        {0, 2, QRectF(0, 0, 20, 10)}, {1, 1, QRectF(0, 0, 20, 10)}, {3, 5, QRectF(30, 0, 50, 12)},
        {2, 1, std::nullopt},         {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.start << "+" << c.length);
        const std::optional<QRectF> box =
            OCRTextRecognizer::rangeBox(recognised, size, c.start, c.length);
        ASSERT_EQ(box.has_value(), c.pixels.has_value());
        if (box) {
            EXPECT_EQ(*box, OCRTextRecognizer::normalizedBox(*c.pixels, size));
        }
    }
}

TEST(OCRTextRecognizer, RangeBoxesTakeInTheWordsWhollyInTheRange) {
    // "ab. cd": the dot's box was read too narrow (or not at all); the word "ab." holds its ink.
    RecognizedLine recognised{QStringLiteral("ab. cd"), QRectF(0, 0, 60, 10), 0.9f, {}};
    recognised.characters = {{0, 1, QRectF(0, 0, 10, 10)},
                             {1, 1, QRectF(10, 0, 10, 10)},
                             {4, 1, QRectF(40, 0, 10, 10)},
                             {5, 1, QRectF(50, 0, 10, 10)}};
    // The dot at index 2 has no character entry. The first word's box is wider and one pixel
    // higher than its two characters together, which makes its share in a union visible.
    recognised.words = {{0, 3, QRectF(0, 0, 30, 11)}, {4, 2, QRectF(40, 0, 20, 10)}};
    const QSize size(100, 100);
    struct Case {
        qsizetype start;
        qsizetype length;
        QRectF pixels;
    };
    // For 0+3 the characters reach x = 20 and the word widens that to 30 x 11. The range 1+5
    // begins inside "ab.", so that word's box stays out; otherwise the result would start at 0 and
    // take in the "a". What is left is "b" from 10 and "cd" up to 60.
    const Case cases[] = {
        {0, 6, QRectF(0, 0, 60, 11)},   // both words
        {0, 3, QRectF(0, 0, 30, 11)},   // the first word
        {1, 5, QRectF(10, 0, 50, 10)},  // a part of the first word: its characters only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.start << "+" << c.length);
        // An empty optional is unequal to any box, so a range that finds nothing fails here
        // without being dereferenced.
        EXPECT_EQ(OCRTextRecognizer::rangeBox(recognised, size, c.start, c.length),
                  OCRTextRecognizer::normalizedBox(c.pixels, size));
    }
}

TEST(OCRTextRecognizer, LinesForTheDetectorLocateTheirRanges) {
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    RecognizedLine recognised{QStringLiteral("id 42"), QRectF(0, 0, 50, 10), 0.5f, {}};
    recognised.characters = {{0, 1, QRectF(0, 0, 5, 10)},
                             {1, 1, QRectF(5, 0, 5, 10)},
                             {3, 1, QRectF(30, 0, 10, 10)},
                             {4, 1, QRectF(40, 0, 10, 10)}};
    // The second line has no text and must be left out, as it is from plain text and observations.
    engine->lines = {recognised, line(QString())};
    const OCRTextRecognizer recognizer(engine);

    const QList<RecognizedTextLine> lines = recognizer.recognizeLines(whiteImage(100, 20));

    ASSERT_EQ(lines.size(), 1);
    // The box covers the left half and the upper 10 of 20 rows, so with the origin at the lower
    // left it starts at y = 1 - 10/20 = 0.5.
    EXPECT_EQ(lines[0].observation,
              (OCRObservation{QStringLiteral("id 42"), QRectF(0, 0.5, 0.5, 0.5), 0.5f}));
    // The function is called in the next checks, so the test ends here if the line carries none.
    ASSERT_TRUE(lines[0].boundingBoxForRange);
    // The range 3+2 is "42", pixels 30 to 50 of 100, hence x = 0.3 and width 0.2. The range 2+1 is
    // the space, which has no character box.
    EXPECT_EQ(lines[0].boundingBoxForRange(3, 2), QRectF(0.3, 0.5, 0.2, 0.5));
    EXPECT_EQ(lines[0].boundingBoxForRange(2, 1), std::nullopt);
    EXPECT_EQ(engine->calls().at(0).level, TextRecognitionLevel::accurate);
}

// ---- Failures ---------------------------------------------------------------------------------

TEST(OCRTextRecognizer, AnEngineThatCannotRunFailsBothOperationsWithItsError) {
    auto engine = std::make_shared<FakeTextRecognitionEngine>();
    // Set before the recogniser is used, and kept for all three calls below, so the same message
    // is expected from each of them.
    engine->failure = QStringLiteral("Text recognition is unavailable: no model.");
    const OCRTextRecognizer recognizer(engine);
    EXPECT_EQ(QCoro::waitFor(errorOf(recognizer.recognizeText(whiteImage(8, 8)))),
              *engine->failure);
    EXPECT_EQ(QCoro::waitFor(errorOf(recognizer.recognizeObservations(whiteImage(8, 8)))),
              *engine->failure);
    // recognizeLines returns its list directly rather than a task, so its error leaves the call
    // itself and needs no errorOf around it.
    EXPECT_THROW((void)recognizer.recognizeLines(whiteImage(8, 8)), TextRecognitionError);
}

TEST(OCRTextRecognizer, WithoutAnEngineRecognitionIsUnavailable) {
    // A recogniser can be built without an engine; the lack is reported when a recognition is
    // awaited, with a message that names no further reason.
    const OCRTextRecognizer recognizer(nullptr);
    EXPECT_EQ(QCoro::waitFor(errorOf(recognizer.recognizeText(whiteImage(8, 8)))),
              QStringLiteral("Text recognition is unavailable."));
}

TEST(OCRTextRecognizer, AMissingModelFailsWithAClearErrorInsteadOfCrashing) {
    QTemporaryDir empty;
    TesseractTextRecognitionEngine::Options options;
    // The directory exists but holds no model. It is declared before the engine, so it is removed
    // after the engine is gone.
    options.modelDirectory = empty.path();
    options.workers = 1;
    auto engine = std::make_shared<TesseractTextRecognitionEngine>(options);
    const OCRTextRecognizer recognizer(engine);
    const QString error = QCoro::waitFor(errorOf(recognizer.recognizeText(whiteImage(8, 8))));
    // The start of the message is compared, which leaves its end open; the full text is printed on
    // failure.
    EXPECT_TRUE(
        error.startsWith(QStringLiteral("Text recognition is unavailable: the language "
                                        "model \"eng.traineddata\" was not found")))
        << error.toStdString();
}

// ---- With the real engine ---------------------------------------------------------------------

TEST(OCRTextRecognizer, TheDetectorFindsDataOnARenderedScreenWithTheBoxOfItsCharacters) {
    auto engine = std::make_shared<TesseractTextRecognitionEngine>();
    // A machine without a usable engine fails this test rather than skipping it, and the reason is
    // printed.
    ASSERT_TRUE(engine->isAvailable()) << engine->unavailableReason().toStdString();
    auto recognizer = std::make_shared<const OCRTextRecognizer>(engine);
    const QFont font = test::sansFont(15);
    const QString prefix = QStringLiteral("Write to ");
    const QString address = QStringLiteral("jane.doe@example.com");
    test::TextCanvas canvas(QSize(520, 90), 1, QColor(30, 31, 34));
    canvas.text(font, QPoint(20, 30), prefix + address + QStringLiteral(" soon"),
                QColor(220, 220, 220));
    canvas.text(font, QPoint(20, 64), QStringLiteral("Nothing personal on this line."),
                QColor(220, 220, 220));
    const test::TextScreen screen = canvas.finish();
    // The address starts where the prefix, with its trailing space, ends: 20 plus the prefix's
    // advance, on the same baseline of 30 as the drawn line.
    const QRect ink = test::inkBox(
        font, QPoint(20 + QFontMetrics(font).horizontalAdvance(prefix), 30), address, 1);

    const QList<PIIDetection> found =
        QCoro::waitFor(PIIDetector::detectInImage(recognizer, screen.image));

    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].type, PIIType::email);
    // The finding's text is already shortened: the first letter and the domain stay, the rest of
    // the name becomes three asterisks.
    EXPECT_EQ(found[0].text, QStringLiteral("j***@example.com"));
    const QRectF expected = OCRTextRecognizer::normalizedBox(
        QRectF(ink.left(), ink.top(), ink.width(), ink.height()), screen.image.size());
    // The boxes are fractions of the image, so a tolerance in pixels has to be turned into
    // fractions, separately for each axis.
    const double pixelX = 1.0 / screen.image.width();
    const double pixelY = 1.0 / screen.image.height();
    EXPECT_NEAR(found[0].boundingBox.left(), expected.left(), 3 * pixelX);
    EXPECT_NEAR(found[0].boundingBox.right(), expected.right(), 3 * pixelX);
    // top() is the smaller y. With the origin at the lower left that is the lower edge on the
    // screen, and bottom() is the upper one; both boxes follow the same convention, so the
    // comparison holds.
    EXPECT_NEAR(found[0].boundingBox.top(), expected.top(), 3 * pixelY);
    EXPECT_NEAR(found[0].boundingBox.bottom(), expected.bottom(), 3 * pixelY);

    const QString text = QCoro::waitFor(recognizer->recognizeText(screen.image));
    EXPECT_EQ(text, prefix + address + QStringLiteral(" soon\nNothing personal on this line."));
}

// ---- What the user waits for beside background recognitions -----------------------------------

// The state letter of a thread of this process ('R' running, 'S' sleeping...), from /proc.
char threadState(pid_t tid) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    // A thread that has ended has no such entry. The '?' matches no state, so a caller that waits
    // for 'S' just does not count it.
    if (!stat.open(QIODevice::ReadOnly)) return '?';
    const QByteArray line = stat.readAll();
    // The thread's name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to search for. In "12 (a) b) S 1" it is followed by a space and then the state,
    // two places on.
    const qsizetype after = line.lastIndexOf(')');
    return after >= 0 && after + 2 < line.size() ? line.at(after + 2) : '?';
}

// A line with an e-mail address, as the redaction command scans it.
QImage addressLine() {
    const QFont font = test::sansFont(15);
    test::TextCanvas canvas(QSize(420, 40), 1, Qt::white);
    canvas.text(font, QPoint(12, 26), QStringLiteral("Write to jane.doe@example.com"),
                QColor(20, 20, 20));
    return canvas.finish().image;
}

// The redaction command's scan is read at normal priority, and never queues behind the
// recognitions of the enrichment: with the enrichment's recognition of a whole page queued on the
// only background worker, the scan ends first.
TEST(OCRTextRecognizer, TheRedactionScanNeverQueuesBehindTheEnrichment) {
    TesseractTextRecognitionEngine::Options options;
    options.workers = 1;
    auto engine = std::make_shared<TesseractTextRecognitionEngine>(options);
    ASSERT_TRUE(engine->isAvailable()) << engine->unavailableReason().toStdString();
    auto recognizer = std::make_shared<const OCRTextRecognizer>(engine);
    // Three pages one under the other: far more lines than the scan's one.
    const QImage onePage =
        test::renderScreen(test::Layout::twoColumnPage, test::Theme::light, 16, 2).image;
    // The new image has undefined pixels. The three copies at 0, one and two page heights cover
    // all of it.
    QImage page(onePage.width(), 3 * onePage.height(), QImage::Format_RGB32);
    {
        // The painter lives in a scope of its own because it must have finished with the page
        // before another thread reads it.
        QPainter painter(&page);
        for (int i = 0; i < 3; ++i) painter.drawImage(0, i * onePage.height(), onePage);
    }

    // A scan made before has started the engine of the scans.
    ASSERT_EQ(QCoro::waitFor(PIIDetector::detectInImage(recognizer, addressLine())).size(), 1);

    // The enrichment's recognition, on the pool of idle priority as runAtIdlePriority runs it.
    std::atomic<pid_t> enrichmentThread = 0;
    // Both values are written on the pool's thread and read on this one, hence atomic. The job
    // refers to local variables, so each way out of the test below waits for it first.
    std::atomic<bool> enrichmentEnded = false;
    QFuture<void> enrichment = QtConcurrent::run(&idlePriorityPool(), [&] {
        // The kernel's thread id, which /proc/self/task uses in its paths; it stays 0 until the
        // job has begun.
        enrichmentThread = ::gettid();
        (void)engine->recognize(page, TextRecognitionLevel::accurate);
        enrichmentEnded = true;
    });
    // Its lines are queued once it sleeps waiting for them.
    for (int asleep = 0; asleep < 3;) {
        // One sample could catch a short sleep that has nothing to do with the queue, so three in
        // a row are needed, 10 ms apart. The states S, S, R, S, S, S count 1, 2, 0, 1, 2, 3 and
        // end the loop on the last.
        QThread::msleep(10);
        const pid_t tid = enrichmentThread;
        asleep = tid != 0 && threadState(tid) == 'S' ? asleep + 1 : 0;
        // Checked after each sample, because a pool thread also sleeps once its job is done. With
        // no recognition left to compete with, the order cannot be tested, so the test is skipped.
        if (enrichmentEnded) {
            enrichment.waitForFinished();
            GTEST_SKIP() << "the page was read before the scan could start";
        }
    }

    const QList<PIIDetection> found =
        QCoro::waitFor(PIIDetector::detectInImage(recognizer, addressLine()));
    // Taken before the wait below, after which the flag is true whichever ended first.
    const bool enrichmentEndedFirst = enrichmentEnded;
    enrichment.waitForFinished();

    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].type, PIIType::email);
    EXPECT_FALSE(enrichmentEndedFirst) << "the scan waited for the enrichment's lines";
}

// The scan's workers stay at normal priority while the enrichment's are lowered.
TEST(OCRTextRecognizer, OnlyTheEnrichmentIsReadAtIdlePriority) {
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    // The test tells the two kinds of work apart by priority, which it cannot do when its own
    // thread is at idle priority from the start.
    if (runsAtIdlePriority()) GTEST_SKIP() << "this test already runs at idle priority";
    TesseractTextRecognitionEngine::Options options;
    options.workers = 2;
    auto engine = std::make_shared<TesseractTextRecognitionEngine>(options);
    ASSERT_TRUE(engine->isAvailable()) << engine->unavailableReason().toStdString();
    auto recognizer = std::make_shared<const OCRTextRecognizer>(engine);
    const QImage image = addressLine();

    // The scan has to come before the enrichment's recognition: the count must still be zero here,
    // and the recognition below raises it to at least one.
    EXPECT_EQ(QCoro::waitFor(PIIDetector::detectInImage(recognizer, image)).size(), 1);
    EXPECT_EQ(lowered.raisedThreads(), 0) << "the scan's workers lowered themselves";

    // At least one of the enrichment's workers is lowered (and put back once seen, so that the
    // reading ends in its own time on a loaded machine).
    EXPECT_FALSE(QCoro::waitFor(recognizer->recognizeText(image)).isEmpty());
    // A lower bound, since how many of the two workers take part in reading a single line is not
    // fixed.
    EXPECT_GE(lowered.raisedThreads(), 1) << "no new thread at idle priority";
}

// Whether every pixel of `box` (image coordinates) is as in `original`.
bool unchanged(const QImage& redacted, const QImage& original, const QRect& box) {
    // QRect's bottom() and right() are the last row and column inside the box, so the loops
    // include them: top 10 with height 5 covers rows 10 to 14. An empty box runs no round and
    // gives true, so callers have to rule it out.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (redacted.pixel(x, y) != original.pixel(x, y)) return false;
    return true;
}

// Whether every pixel of `box` holds the mask's colour.
bool masked(const QImage& redacted, const QRect& box) {
    // The colour has to match exactly, so a pixel at the edge that is merely blended with the mask
    // counts as not masked. As above, an empty box gives true.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (redacted.pixel(x, y) != redactionFillColor().rgb()) return false;
    return true;
}

// A redaction of an e-mail address and a card number masks their characters and leaves the words
// beside them on the same lines readable, whether the findings come from the enrichment's scan
// (the words of its observations) or from the redaction command's own scan (characters).
TEST(OCRTextRecognizer, ARedactionMasksTheFindingsAndLeavesTheWordsBesideThem) {
    auto engine = std::make_shared<TesseractTextRecognitionEngine>();
    ASSERT_TRUE(engine->isAvailable()) << engine->unavailableReason().toStdString();
    auto recognizer = std::make_shared<const OCRTextRecognizer>(engine);
    const QFont font = test::sansFont(16);
    const QFontMetrics metrics(font);
    struct Part {
        QString text;
        bool personal;
    };
    // The spaces between parts belong to the parts that are not personal, apart from none being
    // lost: the parts of a line joined together are exactly the text that is drawn.
    const QList<QList<Part>> lines{
        {{QStringLiteral("Contact: "), false}, {QStringLiteral("jane.doe@example.com"), true}},
        {{QStringLiteral("Payment card "), false},
         {QStringLiteral("4111 1111 1111 1111"), true},
         {QStringLiteral(" expires 09/29"), false}},
    };
    test::TextCanvas canvas(QSize(620, 100), 1, Qt::white);
    struct Placed {
        QString text;
        QRect ink;
        bool personal;
    };
    QList<Placed> placed;
    int baseline = 34;
    for (const QList<Part>& parts : lines) {
        QString whole;
        for (const Part& part : parts) whole += part.text;
        // The line is drawn in one piece, as a real screen would show it; the place of each part
        // is worked out afterwards from the advances of the parts before it.
        canvas.text(font, QPoint(20, baseline), whole, QColor(20, 20, 20));
        int x = 20;
        for (const Part& part : parts) {
            const QString visible = part.text.trimmed();
            // The width of the spaces before the visible text. For " expires 09/29" the visible
            // text starts at index 1, so the ink box is looked for one space further right.
            const int lead = metrics.horizontalAdvance(part.text.left(part.text.indexOf(visible)));
            placed.append({visible, test::inkBox(font, QPoint(x + lead, baseline), visible, 1),
                           part.personal});
            // Moves on by the whole part including its spaces, not by the visible text, or the
            // following parts would be expected too far left.
            x += metrics.horizontalAdvance(part.text);
        }
        baseline += 40;
    }
    const QImage image = canvas.finish().image;

    const QList<OCRObservation> observations =
        QCoro::waitFor(recognizer->recognizeObservations(image));
    struct Scan {
        const char* name;
        QList<PIIDetection> found;
    };
    // Both scans read the same image, and the loop below holds them to the same findings and the
    // same pixels.
    const Scan scans[] = {
        {"the enrichment's scan", PIIDetector::detect(observations)},
        {"the redaction command's scan",
         QCoro::waitFor(PIIDetector::detectInImage(recognizer, image))},
    };
    for (const Scan& scan : scans) {
        SCOPED_TRACE(scan.name);
        QList<PIIType> types;
        QList<QRectF> boxes;
        for (const PIIDetection& finding : scan.found) {
            types << finding.type;
            boxes << finding.boundingBox;
        }
        // Exactly two findings, in the order of the lines. The expiry date must not be reported,
        // as its text is expected to stay readable.
        EXPECT_EQ(types, (QList<PIIType>{PIIType::email, PIIType::creditCard}));
        // Each scan redacts the untouched image afresh, so masks from the first scan cannot hide a
        // gap in the second.
        const QImage redacted = renderRedactedImage(image, boxes);
        for (const Placed& part : placed) {
            SCOPED_TRACE(part.text.toStdString());
            // Without this an empty ink box would pass both pixel checks, since they would have no
            // pixel to compare.
            ASSERT_FALSE(part.ink.isEmpty());
            if (part.personal)
                EXPECT_TRUE(masked(redacted, part.ink)) << "the finding shows";
            else
                EXPECT_TRUE(unchanged(redacted, image, part.ink)) << "masked beside the finding";
        }
    }
}

}  // namespace
}  // namespace tavrine
