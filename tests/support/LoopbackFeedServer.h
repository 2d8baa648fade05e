/*
 * Plays a release feed over plain HTTP on a port the system picks, with faults a test can choose.
 * Once the blank line that ends a request's head has arrived, the request is counted and answered
 * from the mode, body, status and redirect target held at that moment, so a test sets these before
 * its client asks. Sockets are served through Qt signals, so an event loop has to run for an
 * answer to come.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace tavrine::test {

// A release-feed server on 127.0.0.1 for the updater's tests. Each request gets the answer of
// the current mode; it never reaches beyond the loopback interface.
class LoopbackFeedServer {
public:
    enum class Mode {
        answer,     // status and body as set
        truncated,  // announces the whole body, sends half of it and closes
        silent,     // accepts the connection and never answers
        oversized,  // sends more than 1 MB without announcing a length
        redirect,   // 302 to redirectTo
    };

    LoopbackFeedServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { accept(); });
    }
    ~LoopbackFeedServer() {
        // A pointer turns null once its socket is deleted, so only sockets that still exist are
        // aborted.
        for (const QPointer<QTcpSocket>& s : m_sockets)
            if (s) s->abort();
    }

    QUrl url(const QString& path = QStringLiteral("/feed.json")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    void serve(QByteArray body, int status = 200) {
        mode = Mode::answer;
        m_body = std::move(body);
        m_status = status;
    }
    static QByteArray feed(const QString& version, const QString& extra = QString()) {
        // Both values go in at one pass, so a %1 inside extra stays as it is. extra directly
        // follows the notes value and must bring its own leading comma.
        return QStringLiteral(
                   "{\"version\": \"%1\", \"releasePage\": "
                   "\"https://tavrine.example/releases/%1\", \"notes\": \"Faster captures.\"%2}")
            .arg(version, extra)
            .toUtf8();
    }

    Mode mode = Mode::answer;
    QUrl redirectTo;
    int requests = 0;

private:
    void accept() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_sockets.append(socket);
            // Shared with the handler below, so a head that arrives in pieces is gathered across
            // its calls.
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n")) return;
                request->clear();
                ++requests;
                respond(socket);
            });
        }
    }
    void respond(QTcpSocket* socket) {
        switch (mode) {
            // Returns before the disconnect at the end, so the client waits on an open connection;
            // the request still counts.
            case Mode::silent:
                return;
            case Mode::answer:
                socket->write("HTTP/1.1 " + QByteArray::number(m_status) +
                              " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                              m_body);
                break;
            case Mode::truncated:
                // For a body of 101 bytes the header says 101 but 50 follow.
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                    m_body.left(m_body.size() / 2));
                break;
            case Mode::oversized:
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\n\r\n");
                // These 1,052,672 bytes are 4096 more than 1 MiB; with no length announced, the
                // close marks their end.
                socket->write(QByteArray(1024 * 1024 + 4096, ' '));
                break;
            case Mode::redirect:
                socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirectTo.toEncoded() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
        }
        // Closes after the written bytes have gone out, where abort would discard them.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_sockets;
    QByteArray m_body;
    int m_status = 200;
};

}  // namespace tavrine::test
