// The on-device metadata model: what kind of content a screenshot's text is, which phrases it is
// about, and the reply it writes for a metadata request.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QRegularExpression>
#include <memory>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "platform/language/ContentClassifier.h"
#include "platform/language/KeyPhraseExtractor.h"
#include "platform/language/LanguageModelSession.h"
#include "platform/language/MetadataModel.h"
#include "platform/language/WordVectors.h"
#include "platform/language/WordVectorsBuilder.h"

using namespace tavrine;

namespace {

// A metadata request as the generator writes it.
QString request(const QString& context, const QString& text) {
    // The fixed sentences around the context and the text are what MetadataModel::readRequest()
    // has to recognise, so a change of wording must be made on both sides. An empty context still
    // leaves the "Context: " label in place.
    return QStringLiteral(
               "Analyze this screenshot text and provide:\n"
               "1. FILENAME: A concise descriptive filename (max 50 chars, lowercase, hyphens for "
               "spaces, no extension)\n"
               "2. SUMMARY: One sentence describing what this screenshot shows\n"
               "3. TAGS: 3-5 short topic tags, comma-separated\n\nContext: ") +
           context + QStringLiteral("\nScreenshot text:\n") + text +
           QStringLiteral(
               "\n\nRespond in exactly this format:\nFILENAME: <filename>\nSUMMARY: "
               "<summary>\nTAGS: <tag1>, <tag2>, <tag3>");
}

// A small word-vectors file: "car" and "automobile" point the same way, "vehicle" nearly so,
// "banana" elsewhere.
std::shared_ptr<const WordVectors> smallVectors() {
    word_vectors::WordVectorsBuilder builder;
    QString error;
    // The fatal ASSERT macros work only in functions that return void, so this helper uses EXPECT
    // and carries on after a failure.
    EXPECT_TRUE(builder.setDimension(4, &error));
    // Direction is what counts. "car" and "automobile" have a cosine of about 0.999, "car" and
    // "insurance" only about 0.1, and "banana" is at right angles to "car". That leaves a wide gap
    // between the pair to be merged and the words to be kept.
    const std::vector<std::pair<std::string, std::vector<double>>> words = {
        {"car", {1.0, 0.1, 0.0, 0.0}},       {"automobile", {0.95, 0.12, 0.02, 0.0}},
        {"insurance", {0.0, 1.0, 0.2, 0.0}}, {"banana", {0.0, 0.0, 0.0, 1.0}},
        {"policy", {0.0, 0.1, 1.0, 0.1}},
    };
    // The rank follows the order of the list above, so "car" ranks ahead of "automobile".
    std::vector<std::string> order;
    for (const auto& [word, values] : words) {
        order.push_back(word);
        builder.addVector(word, values.data());
    }
    builder.setRankOrder(order);
    const QByteArray bytes = builder.build(&error);
    EXPECT_FALSE(bytes.isEmpty()) << qPrintable(error);
    const QString path = test::makeTempFolder() + QStringLiteral("/word-vectors.bin");
    QFile file(path);
    // The write is tried only if the file opened, and a short write counts as a failure too.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    // The file is closed before WordVectors opens it, so no bytes are left in the write buffer.
    file.close();
    auto vectors = std::make_shared<const WordVectors>(path);
    EXPECT_TRUE(vectors->isAvailable()) << qPrintable(vectors->unavailableReason());
    return vectors;
}

// Keeps the extractor's order, because tests read front() as the best phrase.
QStringList phraseTexts(const std::vector<KeyPhrase>& phrases) {
    QStringList out;
    for (const KeyPhrase& p : phrases) out << p.text;
    return out;
}

const char* kindName(ContentKind kind) {
    // The names are looked up by the enum's numeric value, so their order must follow ContentKind,
    // and a new kind needs its name at the same place. They appear only in failure messages.
    static const char* const names[] = {"sourceCode", "terminal", "errorMessage", "email",
                                        "chat",       "document", "table",        "webPage",
                                        "receipt",    "settings", "calendar",     "general"};
    return names[static_cast<int>(kind)];
}

// The reply, or the code of the model's error. QCoro::waitFor cannot carry an exception out of
// the awaited task, so the task catches it itself.
struct Outcome {
    std::optional<QString> reply;
    std::optional<LanguageModelError::Code> error;
};
// Runs one request to its end and returns either the reply or the error code. Errors of another
// type than LanguageModelError are not caught here.
Outcome respondAndWait(LanguageModelSession& session, QString prompt, CancelToken token = {}) {
    Outcome outcome;
    // The lambda captures nothing on purpose. Parameters are kept in the coroutine's frame, while
    // captures would live in the closure object. The session and the outcome are passed by
    // reference and pointer, which holds because this function does not return before the task is
    // done.
    auto ask = [](LanguageModelSession& s, QString p, CancelToken t,
                  Outcome* out) -> QCoro::Task<void> {
        try {
            QCoro::Task<QString> reply = s.respond(std::move(p), std::move(t));
            out->reply = co_await reply;
        } catch (const LanguageModelError& e) {
            out->error = e.code();
        }
    };
    // waitFor() runs an event loop until the task ends, so a reply that is worked out on another
    // thread can be delivered back to this one.
    QCoro::waitFor(ask(session, std::move(prompt), std::move(token), &outcome));
    return outcome;
}

struct Reply {
    QString fileName;
    QString summary;
    QStringList tags;
};

// The three lines of a reply, in order, or a failed expectation.
Reply readReply(const QString& reply) {
    const QStringList lines = reply.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), 3) << qPrintable(reply);
    // The expectation above does not stop the function, so this return keeps the indexing below in
    // range; the caller then sees empty fields.
    if (lines.size() != 3) return {};
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("FILENAME: ")));
    EXPECT_TRUE(lines[1].startsWith(QLatin1String("SUMMARY: ")));
    EXPECT_TRUE(lines[2].startsWith(QLatin1String("TAGS: ")));
    // The offsets are the lengths of the labels with their trailing blank: 10 for "FILENAME: ", 9
    // for "SUMMARY: " and 6 for "TAGS: ". Skipping empty parts turns an empty tag line into no
    // tags instead of one empty tag.
    return {lines[0].mid(10), lines[1].mid(9),
            lines[2].mid(6).split(QStringLiteral(", "), Qt::SkipEmptyParts)};
}

}  // namespace

// Realistic texts of every kind, some with the program they were captured from.
TEST(ContentClassifier, TellsEachKindOfContent) {
    // Many kinds appear twice, with the program they came from and without it, so the text alone
    // must be enough to decide. Some rows set the two against each other: a compiler error in a
    // terminal is still an error message, and mail in a browser is still mail. Very short texts
    // fall back to the general kind. When a scoring weight changes, this table shows which
    // neighbouring kinds begin to swallow each other.
    const struct {
        const char* name;
        const char* application;
        const char* windowTitle;
        const char* text;
        ContentKind expected;
    } cases[] = {
        {"python in an unknown program", "", "",
         "import os\nimport sys\n\ndef load_config(path):\n    with open(path) as f:\n"
         "        return json.load(f)\n\nclass Settings:\n    def __init__(self, values):\n"
         "        self.values = values\n",
         ContentKind::sourceCode},
        {"c++ in an editor", "Code", "main.cpp - tavrine - Visual Studio Code",
         "#include <vector>\nint main() {\n    std::vector<int> v{1, 2, 3};\n"
         "    for (auto x : v) total += x;\n    return 0;\n}\n",
         ContentKind::sourceCode},
        {"javascript without a program", "", "",
         "const express = require('express');\nconst app = express();\n"
         "app.get('/', (req, res) => {\n  res.send('ok');\n});\napp.listen(3000);\n",
         ContentKind::sourceCode},
        {"shell session", "Konsole", "anna@laptop: ~/src",
         "anna@laptop:~/src$ git status\nOn branch main\nYour branch is up to date with "
         "'origin/main'.\nnothing to commit, working tree clean\nanna@laptop:~/src$ ls\n"
         "build  docs  src  tests\nanna@laptop:~/src$ ",
         ContentKind::terminal},
        {"dollar prompts without a program", "", "",
         "$ sudo apt-get update\nHit:1 http://deb.debian.org/debian bookworm InRelease\n"
         "Reading package lists... Done\n$ df -h\nFilesystem Size Used Avail Use% Mounted on\n"
         "/dev/sda1 234G 120G 102G 55% /\n",
         ContentKind::terminal},
        {"python traceback", "", "",
         "Traceback (most recent call last):\n  File \"app.py\", line 42, in <module>\n"
         "    main()\n  File \"app.py\", line 17, in main\n    value = data['key']\n"
         "KeyError: 'key'\n",
         ContentKind::errorMessage},
        {"compiler error in a terminal", "Terminal", "",
         "[3/12] Building CXX object src/CMakeFiles/core.dir/Parser.cpp.o\n"
         "FAILED: src/CMakeFiles/core.dir/Parser.cpp.o\n"
         "src/Parser.cpp:88:5: error: 'tokens' was not declared in this scope\n"
         "src/Parser.cpp:91:12: error: expected ';' before 'return'\n"
         "ninja: build stopped: subcommand failed.\n",
         ContentKind::errorMessage},
        {"error dialog", "", "",
         "Unable to open file\nThe file \"report.odt\" could not be opened because access was "
         "denied.\nError code: 0x80070005\nOK",
         ContentKind::errorMessage},
        {"mail in a mail program", "Thunderbird", "Inbox - Thunderbird",
         "From: Maria Lopez <maria@example.org>\nTo: team@example.org\n"
         "Subject: Quarterly report draft\nDate: Tue, 12 Mar 2024 09:14\n\nHi all,\n"
         "please find the draft of the quarterly report attached. Comments by Friday.\n"
         "Best regards,\nMaria",
         ContentKind::email},
        {"mail in a browser", "Firefox", "Inbox (3) - mail - Mozilla Firefox",
         "Inbox\nStarred\nSent\nDrafts\nSubject: Invitation to review\nFrom: editor@journal.org\n"
         "Dear Dr. Smith,\nWe would like to invite you to review a manuscript.\n"
         "Kind regards,\nThe editorial office\nReply  Forward",
         ContentKind::email},
        {"chat in a chat program", "Slack", "general - Acme - Slack",
         "Tom Baker  10:42 AM\nhas anyone seen the deploy logs?\nPriya  10:43 AM\n"
         "yes, the staging deploy failed on the migration step\nTom Baker  10:44 AM\n"
         "thanks, looking now\nReply in thread",
         ContentKind::chat},
        {"chat without a program", "", "",
         "[09:12] alice: morning! is the standup moved?\n[09:13] bob: yes, to 10:30\n"
         "[09:13] alice: ok thanks\n[09:15] carol: I'll be a bit late\n",
         ContentKind::chat},
        {"document", "LibreOffice Writer", "thesis.odt - LibreOffice Writer",
         "Chapter 2: Related Work\nEarly approaches to text recognition relied on template "
         "matching, which compared each glyph with a stored set of shapes.\nLater systems used "
         "statistical models trained on large collections of scanned pages, which improved "
         "accuracy considerably.\nIn this chapter we review these approaches and discuss their "
         "limits for screen text.",
         ContentKind::document},
        {"prose without a program", "", "",
         "The committee met on Tuesday to discuss the budget for the coming year. Members "
         "agreed that the library renovation should be the first priority.\nA final decision "
         "on the sports hall was postponed until the spring meeting, when new cost estimates "
         "will be available.",
         ContentKind::document},
        {"spreadsheet", "LibreOffice Calc", "sales.ods - LibreOffice Calc",
         "Region\tQ1\tQ2\tQ3\tQ4\nNorth\t1200\t1350\t1410\t1600\nSouth\t980\t1020\t1100\t1180\n"
         "East\t1500\t1480\t1620\t1700\nWest\t870\t910\t950\t1010\n",
         ContentKind::table},
        {"table without a program", "", "",
         "Name          Size     Modified\nreport.pdf    2.4 MB   12 Mar\nphoto.jpg     "
         "3.1 MB   10 Mar\nnotes.txt     4 KB     09 Mar\nbackup.tar    1.2 GB   01 Mar\n",
         ContentKind::table},
        {"web page", "Firefox", "Release notes - Example Project - Mozilla Firefox",
         "Home  Docs  Blog  Download  About\nExample Project 4.2 released\n"
         "Read more about the new plugin system and the faster start-up.\n"
         "https://example.org/blog/release-4-2\nSubscribe to our newsletter\n"
         "Privacy Policy  Terms of Use  © 2024 Example Project",
         ContentKind::webPage},
        {"receipt", "", "",
         "CORNER BAKERY\n12 Market Street\nReceipt #20931\n2x Croissant     $5.00\n"
         "1x Latte         $4.25\nSubtotal         $9.25\nTax              $0.74\n"
         "Total            $9.99\nVisa ending 4242\nThank you for your purchase!",
         ContentKind::receipt},
        {"invoice in a document viewer", "Document Viewer", "invoice-0420.pdf",
         "Invoice No. 0420\nBill to: Northwind Traders\nDue date: 30 April 2024\n"
         "Item               Qty   Unit price   Amount\nConsulting hours   12    €80.00       "
         "€960.00\nTravel             1     €120.00      €120.00\nSubtotal €1,080.00\n"
         "VAT 19% €205.20\nTotal due €1,285.20",
         ContentKind::receipt},
        // Labelled fields ("Card: ...") are not the lines of a conversation.
        {"short invoice with labelled fields", "", "",
         "Invoice number 4471\nAmount payable 1,250.00 EUR within 30 days\n"
         "Contact: jane.doe@example.com\nCard: 4111 111111111111",
         ContentKind::receipt},
        {"settings dialog", "Settings", "Power",
         "Power\nPower Mode\nBalanced\nPower Saver\nAutomatic Screen Blank\nOn\n"
         "Automatic Suspend\nOff\nShow Battery Percentage\nPower Button Behavior\nSuspend",
         ContentKind::settingsDialog},
        {"preferences without a program", "", "",
         "Preferences\nGeneral\nAppearance\nTheme: Dark\nLanguage: English\n"
         "Enable notifications\nPlay sound on capture\nStart automatically at login\n"
         "Restore Defaults\nCancel\nApply",
         ContentKind::settingsDialog},
        {"calendar", "GNOME Calendar", "Calendar",
         "March 2024\nMon Tue Wed Thu Fri Sat Sun\n4 5 6 7 8 9 10\n11 12 13 14 15 16 17\n"
         "9:00 AM Team standup\n11:30 AM Design review\n2:00 PM Dentist appointment\n"
         "All day Sprint planning",
         ContentKind::calendar},
        {"calendar without a program", "", "",
         "Today\nWednesday, 13 March\n09:00 Weekly sync meeting\n12:30 Lunch with Sam\n"
         "15:00 Quarterly planning\nTomorrow\nThursday, 14 March\nAll day Conference",
         ContentKind::calendar},
        {"a few words", "", "", "Loading", ContentKind::general},
        {"a photo caption", "Image Viewer", "IMG_2041.jpg", "Sunset over the harbour",
         ContentKind::general},
    };
    for (const auto& c : cases) {
        // The program is first reduced to a category, and only that category reaches classify().
        // Empty names give the unknown category. The literals are read as UTF-8 because some hold
        // characters such as the euro sign.
        const ApplicationCategory category = ContentClassifier::categoryOf(
            QString::fromUtf8(c.application), QString::fromUtf8(c.windowTitle));
        const ContentKind kind = ContentClassifier::classify(QString::fromUtf8(c.text), category);
        // A non-fatal check, so one wrong row does not hide the rows after it.
        EXPECT_EQ(kind, c.expected) << c.name << ": got " << kindName(kind);
    }
}

// A row of a month view (three or more day numbers and nothing else) is evidence of a calendar;
// nothing else that is made of digits is.
TEST(ContentClassifier, RowsOfDayNumbersAreCalendarEvidence) {
    // Counts 1, 2, 3 and so on, going back to 1 after 31, until the text reaches the wanted
    // length. The trailing blank is trimmed so the row ends in a digit.
    auto row = [](qsizetype length) {
        QString text;
        for (int day = 1; text.size() < length; day = day % 31 + 1)
            text += QString::number(day) + QLatin1Char(' ');
        return text.trimmed();
    };
    // The rows mark the borders of the rule. At least three numbers are needed, each from 1 to 31,
    // without a leading zero, in ASCII digits, separated by blanks or tabs only. A single foreign
    // word at the end spoils the row. The two generated rows check that the answer does not depend
    // on the length, for a match as well as for a near match that fails only at its last word.
    const struct {
        const char* name;
        QString line;
        bool dayRow;
    } cases[] = {
        {"three days", "1 2 3", true},
        {"a week", "4 5 6 7 8 9 10", true},
        {"the month's end", "29 30 31", true},
        {"tabs and runs of blanks", "25\t26  27\t 28", true},
        {"two days", "1 2", false},
        {"leading zeros", "01 02 03", false},
        {"a zero", "0 1 2", false},
        {"past the 31st", "30 31 32", false},
        {"three digits", "1 2 100", false},
        {"a word after them", "1 2 3 x", false},
        {"commas", "1,2,3", false},
        {"no-break spaces", "1\u00a02\u00a03", false},
        {"other digits", "\u0661 \u0662 \u0663", false},
        {"a whole month on one line", row(20'000), true},
        {"a long row that ends in a word", row(1'000) + QStringLiteral(" x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // scores() gives one number per kind, indexed by the enum's value. The unknown category is
        // passed so that no program adds evidence of its own.
        const double calendar = ContentClassifier::scores(
            c.line, ApplicationCategory::unknown)[static_cast<std::size_t>(ContentKind::calendar)];
        // The exact weight is pinned: a day row alone gives 0.75 and the other lines give exactly
        // 0. Retuning the weight means changing it here too.
        EXPECT_DOUBLE_EQ(calendar, c.dayRow ? 0.75 : 0.0);
    }
}

TEST(ContentClassifier, ProgramCategoryFromNameThenTitle) {
    // Names come in several styles: plain, as a reversed domain ("org.gnome.Terminal"), with a
    // suffix ("firefox-esr"), or with different capitals. "Kcalc" guards against loose matching,
    // since it contains "calc" but is no spreadsheet. Where the name is empty, the window title
    // decides. No row has a name and a title that point to different categories.
    const struct {
        const char* application;
        const char* windowTitle;
        ApplicationCategory expected;
    } cases[] = {
        {"Code", "", ApplicationCategory::codeEditor},
        {"org.gnome.Terminal", "", ApplicationCategory::terminal},
        {"Konsole", "", ApplicationCategory::terminal},
        {"firefox-esr", "", ApplicationCategory::browser},
        {"Google-chrome", "", ApplicationCategory::browser},
        {"Thunderbird", "", ApplicationCategory::mail},
        {"Slack", "", ApplicationCategory::chat},
        {"LibreOffice Calc", "", ApplicationCategory::spreadsheet},
        {"LibreOffice Writer", "", ApplicationCategory::office},
        {"gnome-control-center", "", ApplicationCategory::settings},
        {"GNOME Calendar", "", ApplicationCategory::calendar},
        {"", "main.rs - Visual Studio Code", ApplicationCategory::codeEditor},
        {"", "Inbox - Mozilla Thunderbird", ApplicationCategory::mail},
        {"Kcalc", "", ApplicationCategory::unknown},
        {"Image Viewer", "IMG_2041.jpg", ApplicationCategory::unknown},
        {"", "", ApplicationCategory::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentClassifier::categoryOf(QString::fromUtf8(c.application),
                                                QString::fromUtf8(c.windowTitle)),
                  c.expected)
            << c.application << " / " << c.windowTitle;
}

TEST(ContentClassifier, LanguageOfSourceCode) {
    // Prose must give no value at all, so a caller can tell "no language" from a guess. Each code
    // sample carries several marks of its language, such as "let mut" together with "println!" for
    // Rust.
    const struct {
        const char* text;
        std::optional<QString> expected;
    } cases[] = {
        {"def main():\n    print('hi')\nif __name__ == '__main__':\n    main()\n", "python"},
        {"#include <string>\nstd::string name = \"x\";\nauto n = name.size();\n", "c++"},
        {"fn main() {\n    let mut v = Vec::new();\n    println!(\"{}\", v.len());\n}\n", "rust"},
        {"package main\nfunc main() {\n\tx := 1\n\tfmt.Println(x)\n}\n", "go"},
        {"The meeting is on Tuesday.", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentClassifier::codeLanguage(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(KeyPhraseExtractor, FrequentEarlyAndCapitalisedWordsWinStopWordsNever) {
    // Without word vectors the ranking rests on the text alone, which keeps this test independent
    // of any vector file.
    const KeyPhraseExtractor extractor(nullptr);
    const QString text = QStringLiteral(
        "Migration guide\n"
        "The database migration moves every table to the new schema.\n"
        "Run the migration after the backup; the backup keeps the old schema.\n"
        "Ask Kubernetes operators before you start.");
    // "migration" occurs three times and also opens the text; "backup" and "schema" occur twice
    // each. "the" occurs six times, so a ranking by plain frequency would put a stop word first.
    const QStringList phrases = phraseTexts(extractor.extract(text, 4));
    ASSERT_FALSE(phrases.isEmpty());
    // The comparison is case-sensitive, so this also fixes the lower-case spelling, although the
    // text's first word is capitalised.
    EXPECT_EQ(phrases.front(), QStringLiteral("migration"));
    EXPECT_TRUE(phrases.contains(QStringLiteral("backup")));
    EXPECT_TRUE(phrases.contains(QStringLiteral("schema")));
    // Phrases are split into words, so a stop word hidden inside a longer phrase is found too. The
    // lookup gets lower-case words because a phrase may keep its capitals.
    for (const QString& p : phrases)
        for (const QString& word : p.split(QLatin1Char(' ')))
            EXPECT_FALSE(KeyPhraseExtractor::isStopWord(word.toLower())) << qPrintable(p);
}

TEST(KeyPhraseExtractor, WordsThatGoTogetherBecomeOnePhrase) {
    const KeyPhraseExtractor extractor(nullptr);
    const QString text = QStringLiteral(
        "Quarterly Report\nThe quarterly report covers revenue.\nSend the quarterly report to "
        "finance by Friday.");
    const QStringList phrases = phraseTexts(extractor.extract(text, 3));
    ASSERT_FALSE(phrases.isEmpty());
    // The two words stand side by side in all three places. The phrase is expected in the
    // capitalised spelling of the heading, although the lower-case spelling is more frequent.
    EXPECT_EQ(phrases.front(), QStringLiteral("Quarterly Report"));
    // Once joined, the single words must not take up further places in the result.
    EXPECT_FALSE(phrases.contains(QStringLiteral("quarterly")));
    EXPECT_FALSE(phrases.contains(QStringLiteral("report")));
}

TEST(KeyPhraseExtractor, FormsAndNearSynonymsAreMerged) {
    const auto vectors = smallVectors();
    // The text offers two sorts of pairs: word forms ("Errors", "errors", "error"), which can be
    // merged by spelling, and "car" with "automobile", which share no spelling and need the
    // vectors.
    const QString text = QStringLiteral(
        "car insurance quote\nYour car is covered. The automobile policy starts today.\n"
        "Errors: two errors found in the error log.\nbanana");
    // The limit of 20 is more than the number of different words in the text, so a word missing
    // from the result was merged or rejected, not cut off.
    const QStringList withVectors =
        phraseTexts(KeyPhraseExtractor(vectors.get()).extract(text, 20));
    const QStringList withoutVectors = phraseTexts(KeyPhraseExtractor(nullptr).extract(text, 20));
    // "errors" and "error" are one word either way.
    EXPECT_EQ(withVectors
                  .filter(QRegularExpression(QStringLiteral("^errors?$"),
                                             QRegularExpression::CaseInsensitiveOption))
                  .size(),
              1);
    EXPECT_EQ(withoutVectors
                  .filter(QRegularExpression(QStringLiteral("^errors?$"),
                                             QRegularExpression::CaseInsensitiveOption))
                  .size(),
              1);
    // The vectors fold "automobile" into "car"; without them both stay.
    EXPECT_TRUE(withVectors.contains(QStringLiteral("car")));
    EXPECT_FALSE(withVectors.contains(QStringLiteral("automobile")));
    EXPECT_TRUE(withoutVectors.contains(QStringLiteral("automobile")));
    // "banana" has a vector too, but it points elsewhere. It must survive, which shows that only
    // near neighbours are folded together.
    EXPECT_TRUE(withVectors.contains(QStringLiteral("banana")))
        << qPrintable(withVectors.join('|'));
}

TEST(KeyPhraseExtractor, AddressesPathsAndNumbersAreNeverKeyPhrases) {
    const KeyPhraseExtractor extractor(nullptr);
    // "renewal" stands twice as an ordinary word and is also part of both file names. "jane" and
    // "example" occur only inside addresses and paths, so finding either would mean an address or
    // a path had been split into words.
    const QStringList phrases = phraseTexts(extractor.extract(
        QStringLiteral(
            "Contact jane.doe@example.com or https://example.com/account?id=42\n"
            "Call 555 0134 5678 about the renewal, renewal deadline 2024\n"
            "Saved to /home/jane/documents/renewal.pdf and C:\\Users\\jane\\renewal.pdf"),
        10));
    EXPECT_TRUE(phrases.contains(QStringLiteral("renewal")));
    for (const QString& p : phrases) {
        EXPECT_FALSE(p.contains(QLatin1String("jane")) || p.contains(QLatin1String("example")))
            << qPrintable(p);
        // At least one letter is required, so neither the phone number nor the year can be a
        // phrase by itself.
        EXPECT_TRUE(p.contains(QRegularExpression(QStringLiteral("\\p{L}")))) << qPrintable(p);
    }
}

TEST(MetadataModel, ReadsContextAndTextOfARequest) {
    // The context may hold the program, the window, both or neither. The title "Budget, 2024"
    // contains a comma, so the reader cannot simply split at commas; "from " without a name must
    // give an empty name.
    const struct {
        QString context;
        QString application;
        QString window;
    } cases[] = {
        {"", "", ""},
        {"from Firefox", "Firefox", ""},
        {"window: Budget, 2024", "", "Budget, 2024"},
        {"from Files, window: Downloads", "Files", "Downloads"},
        {"from ", "", ""},
    };
    // The text holds a copy of the line that closes a request. A reader that stopped at its first
    // occurrence would return only "line one"; the real closing line is the one request() adds
    // after the text.
    const QString text = QStringLiteral("line one\n\nRespond in exactly this format:\nline three");
    for (const auto& c : cases) {
        const auto read = MetadataModel::readRequest(request(c.context, text));
        ASSERT_TRUE(read) << qPrintable(c.context);
        EXPECT_EQ(read->applicationName, c.application);
        EXPECT_EQ(read->windowTitle, c.window);
        EXPECT_EQ(read->text, text);  // its own lines, even ones that look like the request's
    }
    // A prompt without the request's fixed sentences gives no value instead of a request with
    // empty fields.
    EXPECT_FALSE(MetadataModel::readRequest(QStringLiteral("What is the weather?")));
}

TEST(MetadataModel, AnswersInTheReplyFormat) {
    const MetadataModel model(nullptr);
    // An empty kindTag means that the row makes no claim about the first tag. The last three rows
    // are the difficult input: one word of 1200 letters that has to be shortened, Greek text that
    // must keep its letters, and punctuation without a single word, which still needs a file name
    // and a summary.
    const struct {
        QString context;
        QString text;
        QString kindTag;
    } cases[] = {
        {"from Konsole", "anna@laptop:~$ git push origin main\nEverything up-to-date\n",
         "terminal"},
        {"", "Traceback (most recent call last):\n  File \"a.py\", line 3\nValueError: bad value",
         "error"},
        {"from Thunderbird",
         "From: Ops <ops@example.com>\nSubject: Disk usage alert, server db-2\n\nHi,\nDisk at 91%.",
         "email"},
        {"", QString(1200, QLatin1Char('x')), ""},
        {"", QStringLiteral("Ωμέγα λογισμικό\nΗ ενημέρωση λογισμικού ολοκληρώθηκε"), ""},
        {"", "@@@ ### !!!", ""},
    };
    for (const auto& c : cases) {
        // Asking through request() and reading back through readReply() checks both ends of the
        // format, as the caller of the model would see it.
        const std::optional<QString> answer = model.answer(request(c.context, c.text));
        ASSERT_TRUE(answer) << qPrintable(c.text);
        const Reply reply = readReply(*answer);
        SCOPED_TRACE(qPrintable(*answer));
        EXPECT_FALSE(reply.fileName.isEmpty());
        EXPECT_LE(reply.fileName.size(), MetadataModel::maximumFileNameLength);
        // Groups of letters, marks and digits are joined by single hyphens: "git-push" passes,
        // while "Git-push", "git--push", "-git" and "a/b" fail. Letters without case are allowed
        // for other scripts, and path separators and dots cannot occur.
        EXPECT_TRUE(reply.fileName.contains(QRegularExpression(
            QStringLiteral("^[\\p{Ll}\\p{Lo}\\p{M}\\d]+(-[\\p{Ll}\\p{Lo}\\p{M}\\d]+)*$"))));
        EXPECT_FALSE(reply.summary.isEmpty());
        EXPECT_LE(reply.summary.size(), MetadataModel::maximumSummaryLength);
        // Only the upper limit is checked, because a text without words may leave no tags.
        EXPECT_LE(reply.tags.size(), MetadataModel::maximumTags);
        for (const QString& tag : reply.tags) {
            EXPECT_EQ(tag, tag.toLower());
            // The line was split at a comma with a blank after it, so what this can still find is
            // a comma directly followed by text.
            EXPECT_FALSE(tag.contains(QLatin1Char(',')));
        }
        // The kind of content must come first among the tags; the assertion keeps front() from
        // being called on an empty list.
        if (!c.kindTag.isEmpty()) {
            ASSERT_FALSE(reply.tags.isEmpty());
            EXPECT_EQ(reply.tags.front(), c.kindTag);
        }
    }
}

TEST(MetadataModel, SummariesNameWhatTheTextShows) {
    const MetadataModel model(nullptr);
    const QString mail = *model.answer(request(
        QStringLiteral("from Thunderbird"),
        QStringLiteral("From: Maria <maria@example.org>\nSubject: Quarterly report draft\n\n"
                       "Hi all,\nthe draft is attached.\nBest regards,\nMaria")));
    // The program's name comes from the request's context, and the subject is quoted from the
    // mail's own header line.
    EXPECT_TRUE(mail.contains(QStringLiteral(
        "SUMMARY: An e-mail in Thunderbird with the subject \"Quarterly report draft\".")))
        << qPrintable(mail);
    // The whole reply is searched, so the sender's address may not turn up in the file name or the
    // tags either.
    EXPECT_FALSE(mail.contains(QLatin1String("maria@example.org")));

    // The amounts are chosen to mislead: "Subtotal" contains "total" and comes first, so a loose
    // match would report $9.25. The right answer is the $9.99 of the "Total" line.
    const QString receipt = *model.answer(request(
        QString(), QStringLiteral("CORNER BAKERY\nReceipt #20931\nLatte $4.25\nSubtotal $9.25\n"
                                  "Tax $0.74\nTotal $9.99\nThank you for your purchase!")));
    EXPECT_TRUE(receipt.contains(
        QStringLiteral("SUMMARY: A receipt or invoice from CORNER BAKERY with a total of $9.99.")))
        << qPrintable(receipt);
    // A labelled contact or an amount is no merchant, and no address goes into a summary.
    const QString invoice = *model.answer(
        request(QString(), QStringLiteral("Invoice number 4471\nContact: jane.doe@example.com\n"
                                          "Amount payable 1,250.00 EUR within 30 days")));
    // Only the beginning of the summary is fixed here, as the rest depends on what the model could
    // find.
    EXPECT_TRUE(invoice.contains(QStringLiteral("SUMMARY: A receipt or invoice")))
        << qPrintable(invoice);
    EXPECT_FALSE(invoice.contains(QLatin1String("jane.doe@example.com"))) << qPrintable(invoice);
    // The context is empty and the text has no " from " of its own, so these letters could come
    // only from a merchant clause in the summary.
    EXPECT_FALSE(invoice.contains(QLatin1String(" from "))) << qPrintable(invoice);

    // Only what follows a prompt is a command, and only its first word is named: "git status"
    // becomes "git". The output line "nothing to commit" must not be listed.
    const QString shell = *model.answer(request(
        QStringLiteral("from Konsole"),
        QStringLiteral(
            "anna@laptop:~/src$ git status\nnothing to commit\nanna@laptop:~/src$ make\n")));
    EXPECT_TRUE(shell.contains(
        QStringLiteral("SUMMARY: A terminal session in Konsole running git and make.")))
        << qPrintable(shell);
}

// Each answer comes from its own request alone: an earlier request changes nothing.
TEST(MetadataModel, NothingCarriesOverBetweenRequests) {
    const auto vectors = smallVectors();
    // The first request is made to leave strong traces: "Zanzibar" three times, "shipment" twice
    // and a program name. None of them occurs in the second request.
    const QString first = request(QStringLiteral("from Slack"),
                                  QStringLiteral("Zanzibar shipment delayed\nZanzibar customs "
                                                 "hold the Zanzibar shipment until Monday"));
    const QString second = request(QString(), QStringLiteral("car insurance renewal\nThe car "
                                                             "insurance renewal is due."));
    // This answer is taken before the first request is ever asked, so it shows the second request
    // on its own. State kept in the shared vectors or in statics would also make the later answer
    // differ.
    const MetadataModel fresh(vectors);
    const QString alone = *fresh.answer(second);

    const MetadataModel used(vectors);
    (void)used.answer(first);
    // The same model object has already answered the first request, so anything it remembered
    // could enter here.
    const QString after = *used.answer(second);
    EXPECT_EQ(after, alone);
    // The equality above already covers these three; they name the leaked word when the test
    // fails.
    EXPECT_FALSE(after.contains(QLatin1String("zanzibar"), Qt::CaseInsensitive));
    EXPECT_FALSE(after.contains(QLatin1String("slack"), Qt::CaseInsensitive));
    EXPECT_FALSE(after.contains(QLatin1String("shipment"), Qt::CaseInsensitive));
}

// Through the session layer: every request gets a session of its own, answered off this thread.
TEST(OnDeviceMetadataSession, EachRequestIsAnsweredByItsOwnSession) {
    // Declared before the session that refers to it, so the counter outlives the lambda that
    // increments it.
    int made = 0;
    auto factory = OnDeviceMetadataSession::factory(nullptr);
    // The wrapper counts the calls and hands on the real factory's session. The inner factory is
    // captured by value.
    SharedLanguageModelSession shared([&made, factory] {
        ++made;
        return factory();
    });
    const QString prompt =
        request(QStringLiteral("from Konsole"), QStringLiteral("anna@laptop:~$ git log\n"));
    // The expected reply comes straight from the model on this thread, so the test compares the
    // session layer with the model and does not depend on the model's wording.
    const QString expected = *MetadataModel(nullptr).answer(prompt);
    EXPECT_EQ(respondAndWait(shared, prompt).reply, expected);
    EXPECT_EQ(respondAndWait(shared, prompt).reply, expected);
    // Exactly one session per request: a session kept for reuse would give 1, and one made already
    // at construction would give 3.
    EXPECT_EQ(made, 2);
}

TEST(OnDeviceMetadataSession, FailuresAreLanguageModelErrors) {
    // Each row fails at a different point: the factory yields no session, the prompt is not a
    // metadata request, or the token is cancelled before the call. All three must arrive as a
    // LanguageModelError with its own code.
    const struct {
        const char* name;
        SharedLanguageModelSession::SessionFactory factory;
        QString prompt;
        bool cancel;
        LanguageModelError::Code expected;
    } cases[] = {
        {"no model", [] { return std::shared_ptr<LanguageModelSession>(); },
         request({}, QStringLiteral("text")), false, LanguageModelError::Code::unavailable},
        {"not a metadata request", OnDeviceMetadataSession::factory(nullptr),
         QStringLiteral("Write a poem."), false, LanguageModelError::Code::unreadablePrompt},
        {"cancelled before it starts", OnDeviceMetadataSession::factory(nullptr),
         request({}, QStringLiteral("text")), true, LanguageModelError::Code::cancelled},
    };
    for (const auto& c : cases) {
        SharedLanguageModelSession shared(c.factory);
        CancelSource source;
        // The source is cancelled before its token is handed over, so the outcome does not depend
        // on how fast the work starts. Each row has its own source, so a cancellation cannot reach
        // the next row.
        if (c.cancel) source.cancel();
        const Outcome outcome = respondAndWait(shared, c.prompt, source.token());
        EXPECT_FALSE(outcome.reply) << c.name;
        // An outcome without an error compares unequal to any code, so a request that ended
        // silently fails here as well.
        EXPECT_EQ(outcome.error, c.expected) << c.name;
    }
}
