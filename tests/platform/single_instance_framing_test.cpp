// The framing of the single-instance socket: one line of at most maxMessageBytes bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>
#include <cstring>

#include "TestEnvironment.h"
#include "platform/system/SingleInstance.h"

using namespace tavrine;

namespace {

using Status = SingleInstance::Frame::Status;
constexpr int kMax = SingleInstance::maxMessageBytes;

// Sends the bytes over a raw connection and returns the running copy's answer.
QByteArray exchange(const QString& socketPath, const QByteArray& bytes) {
    const QByteArray path = QFile::encodeName(socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no connect";
    }
    ::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
    QByteArray reply;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, test::kEventWaitMs) > 0) {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, n);
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST(SingleInstanceFraming, ALineOfAtMostTheLimitIsOneMessage) {
    struct Case {
        QByteArray received;
        Status status;
        QString message;
    };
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
    const QString dir = test::makeTempFolder(QStringLiteral("run")) + QStringLiteral("/tavrine");
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    struct Case {
        QByteArray line;
        QByteArray answer;
    };
    const Case cases[] = {
        {QByteArray(kMax + 1, 'A') + '\n', "refused"},
        {QByteArray(kMax, 'A') + '\n', "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size());
        const QString path = primary.socketPath();
        const QByteArray line = c.line;
        auto answer = QtConcurrent::run([path, line] { return exchange(path, line); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.isFinished(); }, test::kEventWaitMs));
        EXPECT_EQ(answer.result().trimmed(), c.answer);
    }
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString().size(), kMax);
}
