/*
 * Carries a Unix signal out of its handler, where very little may be called, into the Qt event
 * loop. The handler writes the signal's number as one byte to g_fds[0]; the notifier watching
 * g_fds[1] then runs readSignals, which emits terminationRequested. Nothing is emitted until the
 * event loop runs.
 */
#include "platform/system/TerminationSignals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace tavrine {

namespace {

int g_fds[2] = {-1, -1};

void onSignal(int signalNumber) {
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals& TerminationSignals::install() {
    static TerminationSignals* instance = new TerminationSignals();
    return *instance;
}

TerminationSignals::TerminationSignals() : QObject(QCoreApplication::instance()) {
    // Without the pair no handler is installed, and the three signals keep their earlier effect.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_fds) != 0) return;
    ::fcntl(g_fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_fds[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Handlers come last, once both ends exist and do not block: a full buffer then loses a byte
    // instead of hanging the handler.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

void TerminationSignals::readSignals() {
    unsigned char byte = 0;
    while (::read(g_fds[1], &byte, 1) == 1) Q_EMIT terminationRequested(byte);
}

}  // namespace tavrine
