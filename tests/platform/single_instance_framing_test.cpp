// The framing of the single-instance socket: one line of at most maxMessageBytes bytes, answered
// by one line of at most kMaxAnswerBytes bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstring>

#include "SocketExchange.h"
#include "TestEnvironment.h"
#include "platform/system/SingleInstance.h"

using namespace tavrine;

namespace {

using Status = SingleInstance::Frame::Status;
constexpr int kMax = SingleInstance::maxMessageBytes;

}  // namespace

TEST(SingleInstanceFraming, ALineOfAtMostTheLimitIsOneMessage) {
    struct Case {
        QByteArray received;
        Status status;
        QString message;
    };
    // The limit leaves out the newline: kMax bytes and a newline make a message, kMax bytes alone
    // may still get theirs and stay incomplete, and one byte more is refused without waiting for a
    // newline. Bytes after the first newline are left out of the message.
    const Case cases[] = {
        {"", Status::incomplete, {}},
        {"\n", Status::complete, {}},
        {"tavrine://settings\n", Status::complete, QStringLiteral("tavrine://settings")},
        {"tavrine://settings\nmore", Status::complete, QStringLiteral("tavrine://settings")},
        {"tavrine://sett", Status::incomplete, {}},
        {QByteArray(kMax, 'a'), Status::incomplete, {}},
        {QByteArray(kMax, 'a') + '\n', Status::complete, QString(kMax, QLatin1Char('a'))},
        {QByteArray(kMax + 1, 'a'), Status::refused, {}},
        {QByteArray(kMax + 1, 'a') + '\n', Status::refused, {}},
        {QByteArray(3 * kMax, 'a'), Status::refused, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received.size());
        const SingleInstance::Frame frame = SingleInstance::parseFrame(c.received);
        EXPECT_EQ(frame.status, c.status);
        EXPECT_EQ(frame.message, c.message);
    }
}

TEST(SingleInstanceFraming, TheRunningCopyRefusesALineOneByteOverTheLimit) {
    // A folder of its own keeps the socket apart from that of a copy really running.
    const QString dir = test::makeTempFolder(QStringLiteral("run")) + QStringLiteral("/tavrine");
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    struct Case {
        QByteArray line;
        QByteArray answer;
    };
    // The refused line comes first, so the second case also shows that the running copy still
    // answers after a refusal.
    const Case cases[] = {
        {QByteArray(kMax + 1, 'A') + '\n', "refused the message is longer than 4096 bytes"},
        {QByteArray(kMax, 'A') + '\n', "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size());
        const QString path = primary.socketPath();
        const QByteArray line = c.line;
        // The exchange runs on a pool thread, which leaves this thread free to turn its event loop
        // in qWaitFor for the running copy that lives here; done in place, each side could wait
        // for the other.
        auto answer = QtConcurrent::run([path, line] { return test::exchange(path, line); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.isFinished(); }, test::kEventWaitMs));
        EXPECT_EQ(answer.result().trimmed(), c.answer);
    }
    // Two lines were answered, yet only the one within the limit may reach messageReceived.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString().size(), kMax);
}

namespace {

using Answer = instance::Answer;

bool isWellFormedUTF8WithoutControls(const std::string& text) {
    const QByteArray bytes = QByteArray::fromStdString(text);
    const QString decoded = QString::fromUtf8(bytes);
    // fromUtf8 puts U+FFFD in place of malformed bytes, so encoding again gives other bytes; the
    // second test also rejects a U+FFFD that was in the text itself.
    if (decoded.toUtf8() != bytes || decoded.contains(QChar::ReplacementCharacter)) return false;
    // Control characters are those below 0x20, 0x7f itself and 0x80 to 0x9f.
    for (const QChar c : decoded)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0)) return false;
    return true;
}

}  // namespace

TEST(SingleInstanceAnswers, EachAnswerIsOneBoundedLineThatReadsBackTheSame) {
    const std::string long4 = "\xe2\x82\xac";  // three bytes
    std::string overlong;
    while (overlong.size() < 3 * instance::kMaxAnswerBytes) overlong += long4;
    const struct {
        const char* name;
        Answer answer;
        // The line is what encoding gives, readBack what decoding makes of it. They differ from
        // the answer where the text is cleaned: the two bytes c2 9b are one control character and
        // give one space, each malformed byte gives a question mark, and reading back drops the
        // space at the end.
        std::string line;
        Answer readBack;
    } cases[] = {
        {"taken", Answer::accepted(), "ok\n", Answer::accepted()},
        {"in part", Answer::partlyAccepted("no preset 'x'"), "partly no preset 'x'\n",
         Answer::partlyAccepted("no preset 'x'")},
        {"refused", Answer::refused("a capture runs"), "refused a capture runs\n",
         Answer::refused("a capture runs")},
        {"controls become spaces",
         Answer::refused("a\nb\x1b[2Jc\xc2\x9b"
                         "d\x7f"),
         "refused a b [2Jc d \n", Answer::refused("a b [2Jc d")},
        {"malformed UTF-8 becomes ?", Answer::refused("x\xffy\xc3"), "refused x?y?\n",
         Answer::refused("x?y?")},
        {"a reason of its own when none is given", Answer::refused(""), "refused \n",
         Answer::refused("the running copy refused the message")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = instance::encodeAnswer(c.answer);
        EXPECT_EQ(line, c.line);
        // decodeAnswer is given the line without its newline.
        const auto read = instance::decodeAnswer(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.readBack);
    }

    // Cut at the limit, between two characters.
    const std::string line = instance::encodeAnswer(Answer::partlyAccepted(overlong));
    EXPECT_LE(line.size(), static_cast<size_t>(instance::kMaxAnswerBytes));
    // Cutting between three-byte characters wastes at most two bytes, so a line that fell short by
    // more would have lost a whole character too many.
    EXPECT_GT(line.size(), static_cast<size_t>(instance::kMaxAnswerBytes) - 4);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(isWellFormedUTF8WithoutControls(line.substr(0, line.size() - 1)));

    // What older copies answered, and what is no answer.
    EXPECT_EQ(instance::decodeAnswer("ok\r"), Answer::accepted());
    EXPECT_EQ(instance::decodeAnswer("refused"),
              Answer::refused("the running copy refused the message"));
    // A keyword counts only as a whole word in lower case.
    for (const char* none : {"", "okay", "refusedX", "OK", "yes"})
        EXPECT_FALSE(instance::decodeAnswer(none).has_value()) << none;
}

// What the command prints of an answer it was given cannot drive the terminal.
TEST(SingleInstanceAnswers, PrintableTextKeepsNoControlOrReorderingCharacter) {
    // Each unwanted character becomes one question mark whatever its length: c2 9b is two bytes,
    // e2 80 ae three. Malformed bytes count singly, so the overlong c0 af gives two. Unlike
    // encodeAnswer, which turns controls into spaces, the replacement stays visible.
    const struct {
        std::string text;
        std::string printed;
    } cases[] = {
        {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},
        {"\x1b]0;title\x07", "?]0;title?"},
        {"csi\xc2\x9b"
         "2J",
         "csi?2J"},
        {"line\nbreak\r", "line?break?"},
        {"bidi\xe2\x80\xae"
         "evil\xe2\x81\xa6",
         "bidi?evil?"},
        {"sep\xe2\x80\xa8", "sep?"},
        {"bad\xff\xc3", "bad??"},
        {"overlong \xc0\xaf", "overlong ??"},
    };
    for (const auto& c : cases) EXPECT_EQ(instance::printable(c.text), c.printed) << c.text;
}
