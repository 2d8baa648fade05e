#pragma once

// A raw client of a local (Unix) stream socket, for the tests of what a listener makes of bytes a
// well-behaved client would never send.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstring>

#include "TestEnvironment.h"

namespace tavrine::test {

// Sends the bytes over a fresh connection to the socket and returns all the listener answers
// until it closes the connection (or says nothing more for test::kEventWaitMs); "no connect" when
// no connection could be made.
inline QByteArray exchange(const QString& socketPath, const QByteArray& bytes) {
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
    while (::poll(&p, 1, kEventWaitMs) > 0) {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, n);
    }
    ::close(fd);
    return reply;
}

}  // namespace tavrine::test
