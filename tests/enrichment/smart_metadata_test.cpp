// Smart metadata: the request written to the model, the reply parser, the time limit and the
// quiet failures, and the on-device model answering through the generator.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <stdexcept>

#include "FakeTime.h"
#include "LogCapture.h"
#include "enrichment/SmartMetadataGenerator.h"
#include "fakes/FakeLanguageModelSession.h"
#include "platform/foundation/Scheduler.h"
#include "platform/language/LanguageModelSession.h"
#include "platform/language/MetadataModel.h"

using namespace tavrine;
using namespace std::chrono_literals;

namespace {

using Metadata = std::optional<ScreenshotMetadata>;

// Builds an expected value in the field order file name, summary, tags. A field passed as nullopt
// must be absent from the result, which is not the same as present but empty.
ScreenshotMetadata metadata(std::optional<QString> name, std::optional<QString> summary,
                            QStringList tags) {
    return ScreenshotMetadata{std::move(name), std::move(summary), std::move(tags)};
}

}  // namespace

// Each row compares the whole optional, so it pins the fields that must stay unset as well as
// those that are filled. An expected nullopt means the reply gave no metadata at all, not metadata
// with empty fields.
TEST(SmartMetadataParser, ReadsTheReplyLines) {
    // At 250 characters this is 50 over the summary limit, so the expected value is its first 200.
    const QString longSummary(250, QLatin1Char('s'));
    // This character takes two UTF-16 units in a QString. After 199 letters, one emoji makes 200
    // characters but 201 units, so the summary row expects the first emoji whole and the second
    // gone. A cut at 200 units would leave half a surrogate pair.
    const QString emoji = QStringLiteral("\U0001F600");
    const struct {
        const char* name;
        QString reply;
        Metadata expected;
    } cases[] = {
        {"file name through the sanitiser", "FILENAME: Quarterly Report.pdf",
         metadata("QuarterlyReportpdf", std::nullopt, {})},
        {"summary trimmed, blanks before the prefix",
         " \t SUMMARY:   Sales by region for the third quarter.  \t",
         metadata(std::nullopt, "Sales by region for the third quarter.", {})},
        {"summary cut to 200 characters", "SUMMARY: " + longSummary,
         metadata(std::nullopt, longSummary.left(200), {})},
        {"summary cut between whole characters",
         "SUMMARY: " + QString(199, QLatin1Char('a')) + emoji + emoji,
         metadata(std::nullopt, QString(199, QLatin1Char('a')) + emoji, {})},
        {"tags: empty pieces dropped before the first five are taken",
         "TAGS: Chart, , Sales,  Q3, a, b, c",
         metadata(std::nullopt, std::nullopt, {"chart", "sales", "q3", "a", "b"})},
        {"prefixes are case-sensitive", "filename: report\nSummary: A report\ntags: x, y",
         std::nullopt},
        {"only an empty tags line", "TAGS:", std::nullopt},
        {"file name alone", "FILENAME: budget-2024", metadata("budget-2024", std::nullopt, {})},
        {"the later file name wins", "FILENAME: first\nFILENAME: second",
         metadata("second", std::nullopt, {})},
        {"unless it sanitises to Unknown", "FILENAME: first\nFILENAME: ...!",
         metadata("first", std::nullopt, {})},
        {"a model that says Unknown", "FILENAME: Unknown\nSUMMARY: A dialog.\nTAGS: ui",
         metadata(std::nullopt, "A dialog.", {"ui"})},
        {"a later tags line replaces, even when empty",
         "SUMMARY: S\nTAGS: a, b\nTAGS:", metadata(std::nullopt, "S", {})},
        {"an empty summary is ignored", "SUMMARY: first\nSUMMARY:  \t",
         metadata(std::nullopt, "first", {})},
        {"carriage returns stay (only blanks and tabs are trimmed)",
         "FILENAME: notes\r\nSUMMARY: Notes.\r\nTAGS: a, b\r",
         metadata("notes", "Notes.\r", {"a", "b\r"})},
        {"space separators of every script are blanks",
         QStringLiteral("\u00a0SUMMARY:\u3000Hello\u2003\nTAGS:\u2002X\u00a0,\u2009Y"),
         metadata(std::nullopt, "Hello", {"x", "y"})},
        {"letters of every script stay in the file name", "FILENAME: Отчёт за май",
         metadata("Отчётзамай", std::nullopt, {})},
        {"other lines are ignored", "Sure! Here you go:\nFILENAME: plan\nHope this helps.",
         metadata("plan", std::nullopt, {})},
        {"nothing usable", "I cannot help with that.", std::nullopt},
        {"empty reply", "", std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which reply failed. In the tags row the order of steps matters: dropping the blank
    // piece first leaves chart, sales, q3, a, b as the first five, while taking five pieces first
    // would leave only four tags.
    for (const auto& c : cases)
        EXPECT_EQ(SmartMetadataGenerator::parseResponse(c.reply), c.expected) << c.name;
}

// Absent and empty are different inputs here: a nullopt part is left out together with its label,
// while an empty string keeps the label, so two empty strings give "from , window: ".
TEST(SmartMetadataPrompt, ContextJoinsWhatIsKnown) {
    const struct {
        std::optional<QString> app;
        std::optional<QString> title;
        QString expected;
    } cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"Firefox", std::nullopt, "from Firefox"},
        {std::nullopt, "Inbox", "window: Inbox"},
        {"Files", "Downloads", "from Files, window: Downloads"},
        {"", std::nullopt, "from "},
        {"", "", "from , window: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmartMetadataGenerator::context(c.app, c.title), c.expected)
            << qPrintable(c.expected);
}

// The request is compared word for word. The labels it asks for must match the prefixes that
// parseResponse looks for, which are case-sensitive, so a change to one side needs the same change
// on the other.
TEST(SmartMetadataPrompt, IsTheFixedRequestAroundContextAndText) {
    EXPECT_EQ(
        SmartMetadataGenerator::prompt("line 1\nline 2", "from Files, window: Downloads"),
        QStringLiteral("Analyze this screenshot text and provide:\n"
                       "1. FILENAME: A concise descriptive filename (max 50 chars, lowercase, "
                       "hyphens for spaces, no extension)\n"
                       "2. SUMMARY: One sentence describing what this screenshot shows\n"
                       "3. TAGS: 3-5 short topic tags, comma-separated\n"
                       "\n"
                       "Context: from Files, window: Downloads\n"
                       "Screenshot text:\n"
                       "line 1\nline 2\n"
                       "\n"
                       "Respond in exactly this format:\n"
                       "FILENAME: <filename>\n"
                       "SUMMARY: <summary>\n"
                       "TAGS: <tag1>, <tag2>, <tag3>"));
    // With no context the line stays, ending in the blank after the colon, so the layout of the
    // request is the same for every screenshot.
    EXPECT_TRUE(SmartMetadataGenerator::prompt("x", "").contains(
        QStringLiteral("\nContext: \nScreenshot text:\nx\n")));
}

namespace {

// Runs a generator against a fake model session and a clock that moves only when a test advances
// it, so time limits are checked to the millisecond without waiting. The session, clock and
// captured logs are shared by every generator made within one test.
class SmartMetadataGeneratorTest : public ::testing::Test {
protected:
    // The body of a destructor runs before the members are destroyed, so the clock, logs and
    // session still exist while leftover requests finish.
    ~SmartMetadataGeneratorTest() override {
        // Every request ends before the test does.
        time.advance(1h);
        time.runPending();
    }

    // Filled in by the coroutine that start() launches. The separate flag is needed because an
    // empty value means either that the request is still running or that it ended with nothing.
    struct Outcome {
        bool done = false;
        Metadata value;
    };

    // The generator is given the address of the fixture's clock, so it must not outlive the
    // fixture.
    SmartMetadataGenerator generator(bool runningTests = false) {
        return SmartMetadataGenerator({session, &time, runningTests});
    }

    // Launches a request without waiting for it and returns the place where its result will
    // appear. The generator is passed by reference, so the caller keeps it alive until the outcome
    // is done.
    std::shared_ptr<Outcome> start(const SmartMetadataGenerator& g, QString text,
                                   std::optional<QString> app = std::nullopt,
                                   std::optional<QString> title = std::nullopt) {
        auto outcome = std::make_shared<Outcome>();
        // Everything is passed as a parameter, not captured, because the lambda object is gone at
        // the end of this statement while the coroutine may still be suspended. Parameters live in
        // the coroutine's own frame. The returned task is dropped, and the shared pointer keeps
        // the outcome alive for both sides.
        [](const SmartMetadataGenerator& gen, QString t, std::optional<QString> a,
           std::optional<QString> w, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
            QCoro::Task<Metadata> request = gen.generate(std::move(t), std::move(a), std::move(w));
            out->value = co_await request;
            // Set last, so a test that sees the flag can rely on the value being final.
            out->done = true;
        }(g, std::move(text), std::move(app), std::move(title), outcome);
        // Lets a reply that has no delay arrive before returning, so such tests can check the
        // outcome without advancing the clock.
        time.runPending();
        return outcome;
    }

    // No log line holds any of the texts a request carried.
    void expectNothingLogged(const QStringList& secrets) {
        // Looks at records of every category, not just the generator's. The search is
        // case-sensitive, and an empty string would match every record, so pass only real text.
        for (const LogRecord& r : logs.records())
            for (const QString& secret : secrets)
                EXPECT_FALSE(r.fullMessage.contains(secret)) << qPrintable(r.fullMessage);
    }

    test::FakeTime time;
    test::LogCapture logs;
    // The session is built from the clock, so the clock has to be declared above it.
    std::shared_ptr<test::FakeLanguageModelSession> session =
        std::make_shared<test::FakeLanguageModelSession>(time);
};

}  // namespace

TEST_F(SmartMetadataGeneratorTest, RepliesBecomeMetadataAndOnlyTheFirst1000CharactersAreSent) {
    session->reply = QStringLiteral("FILENAME: sales-chart\nSUMMARY: A sales chart.\nTAGS: Sales");
    // The letter changes exactly at the limit: of 1500 characters the first 1000 are "a", so a
    // single "b" in the prompt would show that the cut came too late.
    const QString text = QString(1000, QLatin1Char('a')) + QString(500, QLatin1Char('b'));
    const SmartMetadataGenerator g = generator();
    const auto out = start(g, text, QStringLiteral("Calc"), QStringLiteral("sales.ods"));
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, metadata("sales-chart", "A sales chart.", {"sales"}));
    ASSERT_EQ(session->prompts.size(), 1);
    EXPECT_EQ(session->prompts.front(),
              SmartMetadataGenerator::prompt(QString(1000, QLatin1Char('a')),
                                             QStringLiteral("from Calc, window: sales.ods")));
}

TEST_F(SmartMetadataGeneratorTest, NoRequestUnderTheHarnessOrForEmptyText) {
    // A usable reply is ready, so a request that did slip through would produce a value and fail
    // the checks below.
    session->reply = QStringLiteral("SUMMARY: never asked");
    const struct {
        const char* name;
        bool runningTests;
        QString text;
    } cases[] = {
        {"under the test harness", true, QStringLiteral("some text")},
        {"empty text", false, QString()},
    };
    for (const auto& c : cases) {
        const SmartMetadataGenerator g = generator(c.runningTests);
        const auto out = start(g, c.text, QStringLiteral("Files"));
        EXPECT_TRUE(out->done) << c.name;
        EXPECT_FALSE(out->value) << c.name;
    }
    // Both rows share one session, so this one check after the loop covers them together.
    EXPECT_TRUE(session->prompts.isEmpty());
}

TEST_F(SmartMetadataGeneratorTest, AnswerWithinTwoSecondsIsUsed) {
    session->reply = QStringLiteral("SUMMARY: Just in time.");
    // One millisecond inside the limit; the next test covers the other side of it.
    session->delay = 1999ms;
    const SmartMetadataGenerator g = generator();
    const auto out = start(g, QStringLiteral("text"));
    time.advance(1999ms);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, metadata(std::nullopt, "Just in time.", {}));
}

TEST_F(SmartMetadataGeneratorTest, SlowModelIsCancelledAfterTwoSecondsAndGivesNothing) {
    session->reply = QStringLiteral("SUMMARY: Too late.");
    session->delay = 5s;
    const SmartMetadataGenerator g = generator();
    const auto out = start(g, QStringLiteral("private words"));
    time.advance(1999ms);
    // Still waiting at 1999 ms. The next millisecond reaches the limit of 2000 ms, so the two
    // steps together fix the exact moment of giving up.
    EXPECT_FALSE(out->done);
    time.advance(1ms);
    time.runPending();
    ASSERT_TRUE(out->done);
    EXPECT_FALSE(out->value);
    // The model's work must be stopped, not just ignored: one cancellation and no answer, although
    // the reply was due at 5 s.
    EXPECT_EQ(session->cancelled, 1);
    EXPECT_EQ(session->answered, 0);
    const auto records = logs.records();
    // Comparing the full list also proves that the timeout is reported once and with no second
    // line.
    ASSERT_EQ(logs.messages(QStringLiteral("SmartMetadata")),
              QStringList{QStringLiteral("Metadata generation timed out")});
    for (const LogRecord& r : records) {
        if (r.category == QLatin1String("SmartMetadata")) {
            EXPECT_EQ(r.level, LogLevel::Debug);
        }
    }
    expectNothingLogged({QStringLiteral("private words"), QStringLiteral("Too late")});
}

// Every failure ends the request normally with an empty value; no exception reaches the caller.
// The second row's error carries the request's text in its own message, so the expected line holds
// a general sentence in place of it.
TEST_F(SmartMetadataGeneratorTest, FailuresGiveNothingAndOneDebugLineWithoutTheText) {
    const struct {
        const char* name;
        std::exception_ptr error;
        QString line;
    } cases[] = {
        {"model unavailable",
         std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::unavailable)),
         "Metadata generation failed: The metadata model is not available."},
        {"another model's error quoting the request",
         std::make_exception_ptr(std::runtime_error("cannot answer: private words")),
         "Metadata generation failed: The metadata model failed."},
    };
    for (const auto& c : cases) {
        // The log capture lasts for the whole test, so without this the second row would also find
        // the first row's line.
        logs.clear();
        session->error = c.error;
        const SmartMetadataGenerator g = generator();
        const auto out = start(g, QStringLiteral("private words"));
        ASSERT_TRUE(out->done) << c.name;
        EXPECT_FALSE(out->value) << c.name;
        EXPECT_EQ(logs.messages(QStringLiteral("SmartMetadata")), QStringList{c.line}) << c.name;
        expectNothingLogged({QStringLiteral("private words")});
    }
}

// The on-device model behind the generator, on the real event loop: its reply reads back as
// metadata, and one screenshot's text never reaches another's metadata.
TEST(SmartMetadataOnDevice, EachScreenshotGetsMetadataOfItsOwnTextOnly) {
    // One session serves all three requests below, so anything it kept from one text would have a
    // chance to show up in the next.
    auto shared =
        std::make_shared<SharedLanguageModelSession>(OnDeviceMetadataSession::factory(nullptr));
    const SmartMetadataGenerator generator({shared, &Scheduler::main(), false});
    // The repeated word occurs three times here and never in the second text, which makes it both
    // a likely tag for this one and a clear sign of a leak in the other.
    const QString first = QStringLiteral(
        "Zanzibar shipment delayed\nZanzibar customs hold the Zanzibar shipment until Monday");
    const QString second = QStringLiteral(
        "anna@laptop:~/src$ git status\nOn branch main\nnothing to commit, working tree clean\n");

    // Asked before the session has seen the first text, this gives the baseline. The same request
    // is repeated after the first text, and the two answers must be equal.
    const Metadata alone =
        QCoro::waitFor(generator.generate(second, QStringLiteral("Konsole"), std::nullopt));
    const Metadata earlier =
        QCoro::waitFor(generator.generate(first, QStringLiteral("Slack"), std::nullopt));
    const Metadata after =
        QCoro::waitFor(generator.generate(second, QStringLiteral("Konsole"), std::nullopt));

    ASSERT_TRUE(earlier);
    EXPECT_TRUE(earlier->tags.contains(QStringLiteral("zanzibar")))
        << qPrintable(earlier->tags.join(','));
    // Needed before the comparison, since two empty results would be equal too.
    ASSERT_TRUE(after);
    EXPECT_EQ(after, alone);
    ASSERT_TRUE(after->smartFileName && after->summary);
    EXPECT_TRUE(after->smartFileName->startsWith(QLatin1String("terminal")));
    // Joins both inputs: the application's name comes from the context and the command from the
    // screenshot's text.
    EXPECT_EQ(*after->summary, QStringLiteral("A terminal session in Konsole running git."));
    EXPECT_EQ(after->tags.value(0), QStringLiteral("terminal"));
    // Searches all three fields for words of the first request, including its application name,
    // which reached the model through the context and not the text. Case is ignored because tags
    // are lowercased.
    for (const QString& field :
         QStringList{*after->smartFileName, *after->summary, after->tags.join(QLatin1Char(' '))})
        for (const char* word : {"zanzibar", "shipment", "slack", "customs"})
            EXPECT_FALSE(field.contains(QLatin1String(word), Qt::CaseInsensitive)) << word;
}
