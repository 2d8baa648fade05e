/*
 * Checks the text snippets made from a screenshot and the clipboard writes built on them. The
 * snippet tests call the free functions on a screenshot from shot() and compare whole strings. The
 * clipboard tests drive a ClipboardManager joined to a fake backend and a fake clock, then read
 * back what the backend holds, so a test moves time by itself and needs no desktop. Copies that
 * may have to encode a PNG return a task, which test::runToEnd carries to its result; the plain
 * copies take effect or throw before they return. The last tests follow a capture's copy as a
 * masked version replaces it, which works only while the manager still holds that capture's copy.
 */
#include <gtest/gtest.h>

#include <QThreadPool>
#include <QUrl>
#include <atomic>
#include <memory>

#include "CaptureTestSupport.h"
#include "FakeTime.h"
#include "PoolHold.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/ImageProcessor.h"
#include "fakes/FakeClipboardBackend.h"
#include "model/ProcessedScreenshot.h"

using namespace tavrine;
using test::FakeClipboardBackend;

namespace {

// The seconds are there to be dropped: citations print this moment as 4:07 PM.
const QDateTime kAfternoon(QDate(2026, 3, 5), QTime(16, 7, 31));  // local time

// The default size supplies the width 300 and height 120 that the HTML cases expect, while the
// display image is 150 by 60, so a snippet measuring the wrong image fails. An empty file name
// makes the snippets fall back to screenshot.png.
std::shared_ptr<ProcessedScreenshot> shot(std::optional<QString> app, QString fileName = QString(),
                                          std::optional<QString> title = std::nullopt,
                                          QDateTime when = kAfternoon,
                                          QSize size = QSize(300, 120)) {
    const QImage bitmap = test::busyPicture(size);
    // A display image of another size: the snippets take the bitmap's pixels.
    auto s = std::make_shared<ProcessedScreenshot>(
        QUuid::createUuid(), bitmap,
        CaptureContext{CaptureMode::area, std::move(app), std::move(title), when}, std::nullopt,
        bitmap.scaled(size / 2));
    s->setFileName(std::move(fileName));
    return s;
}

// Builds the expected offer as a list, so a comparison with the backend's contents also checks the
// order in which the types were written.
std::vector<FakeClipboardBackend::Item> items(
    std::initializer_list<std::pair<const char*, QByteArray>> list) {
    std::vector<FakeClipboardBackend::Item> out;
    for (const auto& [type, data] : list) out.emplace_back(QString::fromLatin1(type), data);
    return out;
}

// The manager is built from the members above it and must stay last: members are constructed in
// order of declaration and destroyed in reverse.
struct ClipboardFixture : ::testing::Test {
    test::FakeTime time;
    FakeClipboardBackend backend;
    bool autoClear = false;
    // The setting goes in as a function that reads the member, so a test can flip autoClear after
    // construction and the manager sees the new value the next time it asks.
    ClipboardManager manager{backend, time, [this] { return autoClear; }};
};

}  // namespace

// The two halves of the snippet follow different rules. The app name gets backslashes before
// Markdown characters; the file name gets percent-encoding, as in "shot (1).png" to
// shot%20%281%29.png, because a space or a stray parenthesis would break the link target.
TEST(ClipboardSnippets, MarkdownImageSnippet) {
    struct Case {
        std::optional<QString> app;
        QString fileName;
        QString expected;
    };
    // Line breaks in the app name become spaces one character at a time, so "\n" gives one space
    // and "\r\n" gives two, as the third case shows. A missing app drops the "from" part
    // altogether, unlike an empty one.
    const Case cases[] = {
        {QStringLiteral("Xcode"), QStringLiteral("shot (1).png"),
         QStringLiteral("![Screenshot from Xcode](shot%20%281%29.png)")},
        {QStringLiteral("My_App [beta]"), QStringLiteral("a.png"),
         QStringLiteral("![Screenshot from My\\_App \\[beta\\]](a.png)")},
        {QStringLiteral("Two\nLines\r\nApp"), QStringLiteral("a.png"),
         QStringLiteral("![Screenshot from Two Lines  App](a.png)")},
        {std::nullopt, QString(), QStringLiteral("![Screenshot](screenshot.png)")},
        // An empty name still counts as a name.
        {QString(), QString(), QStringLiteral("![Screenshot from ](screenshot.png)")},
        // Every character of the escape set, backslash first so no backslash is doubled twice.
        {QStringLiteral("\\`*_{}[]()#+-.!|<>~"), QStringLiteral("a.png"),
         QStringLiteral("![Screenshot from "
                        "\\\\\\`\\*\\_\\{\\}\\[\\]\\(\\)\\#\\+\\-\\.\\!\\|\\<\\>\\~](a.png)")},
        // The file part is percent-encoded, never Markdown-escaped; UTF-8 for other scripts.
        {QStringLiteral("App"), QStringLiteral("Écran 📸_v[2].png"),
         QStringLiteral("![Screenshot from App](%C3%89cran%20%F0%9F%93%B8_v%5B2%5D.png)")},
        // The URL path characters stay as they are; ";" is not one of them.
        {QStringLiteral("App"), QStringLiteral("a&b's=c;d+e@f,g!h$i*j~k:l.png"),
         QStringLiteral("![Screenshot from App](a&b's=c%3Bd+e@f,g!h$i*j~k:l.png)")},
        {QStringLiteral("App"), QStringLiteral("a;b (1).png"),
         QStringLiteral("![Screenshot from App](a%3Bb%20%281%29.png)")},
        {QStringLiteral("App"), QStringLiteral("100%.png"),
         QStringLiteral("![Screenshot from App](100%25.png)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(markdownImageSnippet(*shot(c.app, c.fileName)), c.expected);
    }
}

// A saved screenshot is linked by the file:// URL of its full path, percent-encoded, so that the
// link still works once pasted elsewhere; the HTML snippet takes the same address.
TEST(ClipboardSnippets, ASavedScreenshotIsLinkedByItsFullPath) {
    struct Case {
        const char* path;
        const char* url;
    };
    // In the third path "#" must become %23 and "?" must become %3F, since left bare they would
    // start the fragment and the query and cut the path short. The "%" becomes %25, so that it is
    // not read as the start of an escape.
    const Case cases[] = {
        {"/home/ann/Pictures/Tavrine/2026-03-05/Tavrine_2026-03-05_16-07-31_XTerm.png",
         "file:///home/ann/Pictures/Tavrine/2026-03-05/Tavrine_2026-03-05_16-07-31_XTerm.png"},
        {"/home/ann/My Shots/Écran 📸 (1).png",
         "file:///home/ann/My%20Shots/%C3%89cran%20%F0%9F%93%B8%20%281%29.png"},
        {"/tmp/50% [draft]#2?.png", "file:///tmp/50%25%20%5Bdraft%5D%232%3F.png"},
        {"/home/ann/Снимки/日本語.png",
         "file:///home/ann/%D0%A1%D0%BD%D0%B8%D0%BC%D0%BA%D0%B8/%E6%97%A5%E6%9C%AC%E8%AA%9E.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = shot(QStringLiteral("XTerm"));
        const QString path = QString::fromUtf8(c.path);
        s->setFilePath(path);
        // The file name is set along with the path, so the expected full address also shows that
        // the path wins when a screenshot has both.
        s->setFileName(path.section(QLatin1Char('/'), -1));
        const QString url = QString::fromUtf8(c.url);
        EXPECT_EQ(markdownImageSnippet(*s),
                  QStringLiteral("![Screenshot from XTerm](") + url + QLatin1Char(')'));
        // The closing quote belongs to the compared prefix, so the address is matched to its end;
        // the attributes after it are left to the HtmlImageSnippet test.
        EXPECT_TRUE(htmlImageSnippet(*s).startsWith(QStringLiteral("<img src=\"") + url +
                                                    QLatin1Char('"')));
        // The address leads back to the file.
        EXPECT_EQ(QUrl(url).toLocalFile(), path);
    }
}

TEST(ClipboardSnippets, CitationLine) {
    struct Case {
        std::optional<QString> app;
        std::optional<QString> title;
        QDateTime when;
        QString expected;
    };
    // The times cover the edges of the 12-hour clock: 0:30 prints as 12:30 AM and 12:00 as 12:00
    // PM. Days and hours have no leading zero but minutes do, so 9:05 on the 9th reads "Jan 9,
    // 2027 9:05 AM".
    const Case cases[] = {
        {std::nullopt, std::nullopt, kAfternoon,
         QStringLiteral("*Source: Unknown (Mar 5, 2026 4:07 PM)*")},
        {std::nullopt, QStringLiteral("Doc_1"), kAfternoon,
         QStringLiteral("*Source: Doc\\_1 (Mar 5, 2026 4:07 PM)*")},
        {QStringLiteral("Xcode"), QStringLiteral("main.swift"), kAfternoon,
         QStringLiteral("*Source: Xcode -- main\\.swift (Mar 5, 2026 4:07 PM)*")},
        {QStringLiteral("A\nB"), std::nullopt, QDateTime(QDate(2026, 11, 23), QTime(0, 30)),
         QStringLiteral("*Source: A B (Nov 23, 2026 12:30 AM)*")},
        {QStringLiteral("Mail"), std::nullopt, QDateTime(QDate(2027, 1, 9), QTime(9, 5)),
         QStringLiteral("*Source: Mail (Jan 9, 2027 9:05 AM)*")},
        {QStringLiteral("Mail"), std::nullopt, QDateTime(QDate(2027, 12, 31), QTime(12, 0)),
         QStringLiteral("*Source: Mail (Dec 31, 2027 12:00 PM)*")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(citationLine(*shot(c.app, QString(), c.title, c.when)), c.expected);
    }
    // The same moment given in UTC prints in the local time zone.
    EXPECT_EQ(citationLine(*shot(std::nullopt, QString(), std::nullopt, kAfternoon.toUTC())),
              QStringLiteral("*Source: Unknown (Mar 5, 2026 4:07 PM)*"));
}

TEST(ClipboardSnippets, HtmlImageSnippet) {
    struct Case {
        std::optional<QString> app;
        QString fileName;
        QString expected;
    };
    // Percent-encoding has to come before HTML escaping. In a&b' onerror='x.png the space first
    // becomes %20, then "&" becomes &amp; and each quote &#39;. In the other order the ";" of
    // those entities would itself turn into %3B. A line break in the app name is kept here, where
    // the Markdown snippet turns it into a space.
    const Case cases[] = {
        {QStringLiteral("Tom & Jerry's"), QString(),
         QStringLiteral("<img src=\"screenshot.png\" alt=\"Screenshot from Tom &amp; Jerry&#39;s\" "
                        "width=\"300\" height=\"120\" />")},
        {QStringLiteral("<b>\"x\"</b>\nnext"), QStringLiteral("a.png"),
         QStringLiteral(
             "<img src=\"a.png\" alt=\"Screenshot from &lt;b&gt;&quot;x&quot;&lt;/b&gt;\nnext\" "
             "width=\"300\" height=\"120\" />")},
        {std::nullopt, QStringLiteral("shot (1).png"),
         QStringLiteral(
             "<img src=\"shot%20%281%29.png\" alt=\"Screenshot\" width=\"300\" height=\"120\" />")},
        // The source is escaped too: a file name may keep "&" and "'" through percent-encoding.
        {std::nullopt, QStringLiteral("a&b' onerror='x.png"),
         QStringLiteral("<img src=\"a&amp;b&#39;%20onerror=&#39;x.png\" alt=\"Screenshot\" "
                        "width=\"300\" height=\"120\" />")},
        {std::nullopt, QStringLiteral("a;b (1).png"),
         QStringLiteral("<img src=\"a%3Bb%20%281%29.png\" alt=\"Screenshot\" width=\"300\" "
                        "height=\"120\" />")},
        // Markdown characters are not Markdown-escaped in HTML.
        {QStringLiteral("My_App [beta]"), QStringLiteral("a.png"),
         QStringLiteral("<img src=\"a.png\" alt=\"Screenshot from My_App [beta]\" width=\"300\" "
                        "height=\"120\" />")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(htmlImageSnippet(*shot(c.app, c.fileName)), c.expected);
    }
}

// Runs the six kinds of copy one after another on the same backend. Each comparison covers the
// full contents, so a type left over from the copy before would show up as an extra item.
TEST_F(ClipboardFixture, EachWriteOffersItsTypes) {
    auto s = shot(QStringLiteral("Xcode"), QStringLiteral("shot (1).png"));
    const QByteArray png = s->pngData();
    const QByteArray markdown = "![Screenshot from Xcode](shot%20%281%29.png)";
    // A citation copy is a single text: the image snippet, one line feed, then the citation line.
    const QByteArray citation = markdown + "\n*Source: Xcode (Mar 5, 2026 4:07 PM)*";
    const QByteArray html =
        "<img src=\"shot%20%281%29.png\" alt=\"Screenshot from Xcode\" width=\"300\" "
        "height=\"120\" />";

    manager.copyPNG(png);
    EXPECT_EQ(backend.contents, items({{"image/png", png}}));
    manager.copyMarkdown(*s);
    EXPECT_EQ(backend.contents, items({{"text/plain", markdown}}));
    manager.copyCitation(*s);
    EXPECT_EQ(backend.contents, items({{"text/plain", citation}}));
    manager.copyText(QStringLiteral("recognised ünïcode"));
    EXPECT_EQ(backend.contents,
              items({{"text/plain", QStringLiteral("recognised ünïcode").toUtf8()}}));
    // An image object does not go through the typed items: the backend keeps it in a field of its
    // own, so the contents are empty after this copy.
    manager.copyImage(s->image());
    EXPECT_TRUE(backend.contents.empty());
    EXPECT_EQ(backend.image, s->image());
    test::runToEnd(manager.copyMultiFormat(s), &time);
    EXPECT_EQ(backend.contents,
              items({{"image/png", png}, {"text/plain", markdown}, {"text/html", html}}));
    EXPECT_EQ(backend.clears, 6);  // one clear per write, the multi-format one included
}

// The clipboard is cleared before the write is tried, so a refused write loses what was there
// before. The error carries a word for what was being copied, which is why three cases refuse the
// same text/plain type and still expect different words.
TEST_F(ClipboardFixture, FailedSingleWritesNameWhatFailedAndLeaveTheClipboardCleared) {
    auto s = shot(QStringLiteral("App"));
    struct Case {
        const char* refused;
        const char* word;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"image", "image", [&] { manager.copyImage(s->image()); }},
        {"text/plain", "OCR text", [&] { manager.copyText(QStringLiteral("x")); }},
        {"image/png", "PNG image", [&] { manager.copyPNG(QByteArray("png")); }},
        {"text/plain", "Markdown text", [&] { manager.copyMarkdown(*s); }},
        {"text/plain", "citation text", [&] { manager.copyCitation(*s); }},
    };
    autoClear = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Gives the clipboard something to lose; without it the emptiness checks below would pass
        // even if the failed write had cleared nothing.
        backend.otherProgramCopies("previous");
        backend.refusedTypes = {QString::fromLatin1(c.refused)};
        // All five rounds share one manager and one clock that never advances, so the count of one
        // timer at the end of each round also shows that a new schedule replaces the older one
        // instead of adding to it.
        manager.scheduleAutoClear();  // a clear from an earlier copy is pending
        try {
            c.write();
            ADD_FAILURE() << "expected a failure";
        } catch (const ClipboardManagerError& e) {
            EXPECT_EQ(e, ClipboardManagerError::pasteboardWriteFailed(QString::fromLatin1(c.word)));
            EXPECT_EQ(
                e.localizedDescription(),
                QStringLiteral("Failed to write %1 to the clipboard.").arg(QLatin1String(c.word)));
        }
        EXPECT_TRUE(backend.contents.empty());
        EXPECT_TRUE(backend.image.isNull());
        // The earlier clear is left as it was; none is added for the failed write.
        EXPECT_EQ(time.pendingTimers(), 1);
    }
    // With no type refused any longer, only the publishing step can fail, and that must raise the
    // same error type.
    backend.refusedTypes.clear();
    backend.refusePublish = true;
    EXPECT_THROW(manager.copyMarkdown(*s), ClipboardManagerError);
}

// The order of writing is PNG, Markdown text, HTML. Refusing HTML therefore leaves two items,
// refusing the text leaves one, and refusing the PNG leaves none.
TEST_F(ClipboardFixture, MultiFormatStopsAtTheFirstRefusedTypeAndKeepsWhatCameBefore) {
    auto s = shot(QStringLiteral("App"));
    const QByteArray png = s->pngData();
    // The setting is on so that the check for no pending clear means something: a write that fails
    // halfway schedules none, even though part of it stays on the clipboard.
    autoClear = true;
    backend.refusedTypes = {QStringLiteral("text/html")};
    try {
        test::runToEnd(manager.copyMultiFormat(s), &time);
        FAIL() << "expected a failure";
    } catch (const ClipboardManagerError& e) {
        EXPECT_EQ(e.whatWasWritten(), QStringLiteral("HTML content"));
    }
    EXPECT_EQ(backend.contents,
              items({{"image/png", png},
                     {"text/plain", QByteArray("![Screenshot from App](screenshot.png)")}}));
    EXPECT_FALSE(manager.hasPendingClear());

    // Assigning replaces the earlier refusal, so HTML would be accepted again. It is still missing
    // afterwards because the copy stops at the text before it.
    backend.refusedTypes = {QStringLiteral("text/plain")};
    EXPECT_THROW(test::runToEnd(manager.copyMultiFormat(s), &time), ClipboardManagerError);
    EXPECT_EQ(backend.contents, items({{"image/png", png}}));

    backend.refusedTypes = {QStringLiteral("image/png")};
    try {
        test::runToEnd(manager.copyMultiFormat(s), &time);
        FAIL() << "expected a failure";
    } catch (const ClipboardManagerError& e) {
        EXPECT_EQ(e.whatWasWritten(), QStringLiteral("PNG image"));
    }
    EXPECT_TRUE(backend.contents.empty());
}

TEST_F(ClipboardFixture, MultiFormatEncodesOnceAndWritesNothingWhenEncodingFails) {
    // Atomic because the encoder below may run on a thread of the pool while the test reads and
    // sets these values. They are declared before the screenshot, whose encoder refers to them, so
    // they outlive it.
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    const QImage bitmap = test::busyPicture(QSize(40, 30));
    auto s = std::make_shared<ProcessedScreenshot>(
        QUuid::createUuid(), bitmap,
        CaptureContext{CaptureMode::area, std::nullopt, std::nullopt, kAfternoon}, std::nullopt,
        QImage(), [&](const QImage& image) {
            ++calls;
            if (fail) throw ImageProcessingError::encodingFailed(QStringLiteral("png"));
            return ImageProcessor::pngData(image);
        });
    // This call does the encoding and leaves the bytes cached in the screenshot, so the
    // multi-format copy after it finds them and the count stays at 1.
    const QByteArray viaClipboard = test::runToEnd(ClipboardManager::pngDataForClipboard(s), &time);
    EXPECT_EQ(calls, 1);
    test::runToEnd(manager.copyMultiFormat(s), &time);
    EXPECT_EQ(calls, 1);  // the cached bytes
    EXPECT_EQ(backend.contents.front().second, viaClipboard);

    // Without this the cached bytes would serve the next copy, the encoder would not run and the
    // failure would not happen.
    s->releaseCachedPNGData();
    fail = true;
    backend.otherProgramCopies("kept");
    const int clears = backend.clears;
    // Encoding is finished before the clipboard is touched, so a failure there keeps the other
    // program's text. The encoder's ImageProcessingError reaches the caller as a
    // ProcessedScreenshotEncodingError.
    EXPECT_THROW(test::runToEnd(manager.copyMultiFormat(s), &time),
                 ProcessedScreenshotEncodingError);
    EXPECT_EQ(backend.clears, clears);  // not even cleared
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("kept")}}));
}

TEST_F(ClipboardFixture, MultiFormatRefusesHtmlThatCannotBeEncodedExactly) {
    // A lone surrogate has no UTF-8 form.
    auto s = shot(QStringLiteral("App") + QChar(0xD800));
    // The app name ends up in the alt text and so in the HTML. The copy must fail before its
    // clear, which this earlier text proves by surviving. A plain toUtf8() would swap the
    // surrogate for another character and report nothing.
    backend.otherProgramCopies("kept");
    try {
        test::runToEnd(manager.copyMultiFormat(s), &time);
        FAIL() << "expected a failure";
    } catch (const ClipboardManagerError& e) {
        EXPECT_EQ(e, ClipboardManagerError::htmlEncodingFailed());
        EXPECT_EQ(e.localizedDescription(),
                  QStringLiteral("Failed to encode HTML clipboard content."));
    }
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("kept")}}));
}

// Advancing the fake clock runs the timers that come due, so each part below is a small timeline
// counted from its own copy. The parts share one manager and leave no clear pending for the next.
TEST_F(ClipboardFixture, AutoClearClearsOnlyOurUntouchedContentsAfterSixtySeconds) {
    auto s = shot(QStringLiteral("App"));
    autoClear = true;

    // Nothing else happens: cleared after 60 s, not before.
    manager.copyMarkdown(*s);
    // 59,999 ms and then 1 ms land exactly on the 60 s mark, which pins the delay to the
    // millisecond from both sides.
    time.advance(Milliseconds(59'999));
    EXPECT_FALSE(backend.contents.empty());
    time.advance(Milliseconds(1));
    EXPECT_TRUE(backend.contents.empty());
    EXPECT_FALSE(manager.hasPendingClear());

    // Another program copies within the 60 s: its contents stay.
    manager.copyMarkdown(*s);
    time.advanceSeconds(30);
    backend.otherProgramCopies("theirs");
    // Our clear comes due 30 s into this step, 60 s after our copy, and has to notice that the
    // contents changed in between.
    time.advanceSeconds(60);
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("theirs")}}));

    // Two copies 30 s apart: only the second is cleared, 60 s after it.
    manager.copyMarkdown(*s);
    // With the first copy at 0 s and the second at 30 s, the check at 60 s catches a first clear
    // that was not cancelled, and the one at 90 s catches a second clear that did not run.
    time.advanceSeconds(30);
    manager.copyCitation(*s);
    time.advanceSeconds(30);
    EXPECT_FALSE(backend.contents.empty());
    time.advanceSeconds(30);
    EXPECT_TRUE(backend.contents.empty());

    // The clipboard is no longer ours, though no change was reported: left alone.
    manager.copyMarkdown(*s);
    // No change is counted here, so comparing changes alone would wrongly allow the clear;
    // ownership has to be asked for as well.
    backend.loseOwnershipSilently();
    time.advanceSeconds(60);
    EXPECT_FALSE(backend.contents.empty());
}

// The setting is read when a copy is made, not when the clear comes due, so switching it off
// affects a waiting clear only through the next write.
TEST_F(ClipboardFixture, AutoClearFollowsTheSettingAtEachWrite) {
    auto s = shot(QStringLiteral("App"));
    // Off at the time of a write: nothing is scheduled and a pending clear is cancelled.
    autoClear = true;
    manager.copyMarkdown(*s);
    autoClear = false;
    manager.copyCitation(*s);
    EXPECT_FALSE(manager.hasPendingClear());
    // Long enough for the clear of either copy to have come due, had one been left waiting.
    time.advanceSeconds(120);
    EXPECT_FALSE(backend.contents.empty());

    // A clear scheduled while on still runs when no write follows the change of the setting.
    autoClear = true;
    manager.copyMarkdown(*s);
    autoClear = false;
    time.advanceSeconds(60);
    EXPECT_TRUE(backend.contents.empty());
}

// ---- The capture's copy and its replacement ---------------------------------------------------

// The masked version of a capture: the same id, other pixels, the file the save wrote.
std::shared_ptr<ProcessedScreenshot> maskedVersion(const ProcessedScreenshot& capture) {
    QImage masked = capture.cgImage().copy();
    // One flat colour over the whole picture gives a PNG that differs from the busy original, so
    // the tests can tell which of the two is on the clipboard. Only the copy is painted; the
    // capture keeps its pixels.
    masked.fill(Qt::black);
    return capture.makeDerivedCopy(masked, std::nullopt, QStringLiteral("/pictures/masked.png"),
                                   QStringLiteral("masked.png"));
}

struct ReplaceCase {
    // Ends up as the suffix of the test's name, so it has to be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    CopyMode mode;
    // The expected answer of replaceScreenshotCopy: true for the modes that put a picture on the
    // clipboard, false for those that put only text there.
    bool replaced;
};

class ClipboardReplaceTable : public ClipboardFixture,
                              public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ClipboardReplaceTable, TheCapturesCopyTakesTheMaskedImageInItsOwnRepresentations) {
    const ReplaceCase& c = GetParam();
    auto capture = shot(QStringLiteral("App"), QStringLiteral("shot.png"));
    test::runToEnd(manager.copyScreenshot(capture, c.mode), &time);
    // True in the text modes too: the manager remembers whose copy it wrote, whatever the form. It
    // is the mode that later decides whether there is anything to replace.
    EXPECT_TRUE(manager.holdsCopyOf(capture->id()));
    const std::vector<FakeClipboardBackend::Item> before = backend.contents;
    auto masked = maskedVersion(*capture);

    EXPECT_EQ(test::runToEnd(manager.replaceScreenshotCopy(masked), &time), c.replaced);

    if (!c.replaced) {
        // Text names the file; it shows no pixels to replace.
        EXPECT_EQ(backend.contents, before);
        return;
    }
    // The replacement offers the same types as the first copy and no more: an image copy stays a
    // lone PNG, while a multi-format one gets new snippets as well, which now link the masked file
    // by its full path.
    std::vector<FakeClipboardBackend::Item> expected{{"image/png", masked->pngData()}};
    if (c.mode == CopyMode::multiFormat) {
        expected.emplace_back("text/plain", markdownImageSnippet(*masked).toUtf8());
        expected.emplace_back("text/html", htmlImageSnippet(*masked).toUtf8());
        EXPECT_TRUE(markdownImageSnippet(*masked).contains(QLatin1String("/pictures/masked.png")));
    }
    EXPECT_EQ(backend.contents, expected);
    // Still the capture's copy: a second replacement (after the save) writes again.
    EXPECT_TRUE(manager.holdsCopyOf(capture->id()));
    EXPECT_TRUE(test::runToEnd(manager.replaceScreenshotCopy(masked), &time));
}

INSTANTIATE_TEST_SUITE_P(CopyModes, ClipboardReplaceTable,
                         ::testing::Values(ReplaceCase{"image", CopyMode::image, true},
                                           ReplaceCase{"multiFormat", CopyMode::multiFormat, true},
                                           ReplaceCase{"markdown", CopyMode::markdown, false},
                                           ReplaceCase{"citation", CopyMode::citation, false}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) {
                             return std::string(info.param.name);
                         });

// Each part breaks a different condition for a replacement. In all of them the answer must be
// false, and where the contents are compared they must be just what the later copy left.
TEST_F(ClipboardFixture, OnlyTheCapturesOwnCopyStillOnTheClipboardIsReplaced) {
    auto capture = shot(QStringLiteral("App"));
    auto other = shot(QStringLiteral("Other"));
    // Run again at the start of each later part, because the part before ended with the clipboard
    // changed or lost.
    const auto copyCapture = [&] {
        test::runToEnd(manager.copyScreenshot(capture, CopyMode::image), &time);
    };

    // Another capture's copy.
    test::runToEnd(manager.copyScreenshot(other, CopyMode::image), &time);
    EXPECT_FALSE(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time));
    EXPECT_EQ(backend.contents, items({{"image/png", other->pngData()}}));

    // Another program copied since.
    copyCapture();
    backend.otherProgramCopies("theirs");
    EXPECT_FALSE(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time));
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("theirs")}}));

    // A later copy of ours, of something else.
    copyCapture();
    // The clipboard still belongs to us after this, so ownership alone is not enough: the manager
    // must also know that its latest copy is no longer the capture's.
    manager.copyText(QStringLiteral("text"));
    EXPECT_FALSE(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time));
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("text")}}));

    // The clipboard was taken without a change being reported.
    copyCapture();
    backend.loseOwnershipSilently();
    EXPECT_FALSE(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time));

    // Another program copies while the masked image is being encoded: its copy stays.
    copyCapture();
    // With the pool's threads held, the encoding cannot finish, which fixes the order of events:
    // the replacement begins, the other program copies, and only then can the PNG be ready.
    test::PoolHold encodingWaits;  // every thread of the global pool
    // A QCoro task starts running when it is called, so the capture's copy is still in place at
    // the first look. The manager has to look again after the encoding, or it would overwrite the
    // newer copy.
    QCoro::Task<bool> replacing = manager.replaceScreenshotCopy(maskedVersion(*capture));
    backend.otherProgramCopies("during");
    // Must come before the task is run to its end, which otherwise would wait for a pool that
    // stays blocked.
    encodingWaits.release();
    EXPECT_FALSE(test::runToEnd(std::move(replacing), &time));
    EXPECT_EQ(backend.contents, items({{"text/plain", QByteArray("during")}}));
}

// On the timeline the copy is at 0 s, the replacement at 40 s, the contents are still there at 59
// s and gone at 60 s. A replacement that restarted the delay would keep the masked image until 100
// s.
TEST_F(ClipboardFixture, AReplacementKeepsThePendingClearsTime) {
    autoClear = true;
    auto capture = shot(QStringLiteral("App"));
    test::runToEnd(manager.copyScreenshot(capture, CopyMode::multiFormat), &time);
    time.advanceSeconds(40);
    // An assertion that stops the test, since the times below say nothing about a replacement that
    // did not take place.
    ASSERT_TRUE(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time));
    time.advanceSeconds(19);
    EXPECT_FALSE(backend.contents.empty());
    time.advanceSeconds(1);
    EXPECT_TRUE(backend.contents.empty());
    EXPECT_FALSE(manager.holdsCopyOf(capture->id()));
}

TEST_F(ClipboardFixture, AFailedReplacementLeavesTheClipboardCleared) {
    auto capture = shot(QStringLiteral("App"));
    test::runToEnd(manager.copyScreenshot(capture, CopyMode::image), &time);
    // Set only after the first copy has succeeded, so the refusal hits the replacement alone.
    backend.refusePublish = true;
    EXPECT_THROW(test::runToEnd(manager.replaceScreenshotCopy(maskedVersion(*capture)), &time),
                 ClipboardManagerError);
    // The unmasked picture is not put back when its replacement fails; the clipboard stays empty
    // and the manager forgets the capture.
    EXPECT_TRUE(backend.contents.empty());
    EXPECT_FALSE(manager.holdsCopyOf(capture->id()));
}

TEST(ClipboardManagerError, DescriptionsMentionTheClipboard) {
    for (const ClipboardManagerError& e :
         {ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("image")),
          ClipboardManagerError::htmlEncodingFailed()}) {
        EXPECT_TRUE(e.localizedDescription().contains(QLatin1String("clipboard")));
        // Code that reads only what() gets the same text, as UTF-8.
        EXPECT_EQ(QString::fromUtf8(e.what()), e.localizedDescription());
    }
}
