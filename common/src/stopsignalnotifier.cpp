// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <velto/stopsignalnotifier.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace Velto {

namespace {

// The signals caught, in the order they are installed; previousActions uses the same index, and
// release() walks it backwards.
constexpr int StopSignals[] = { SIGINT, SIGTERM };

// Shared by the handler and the one live notifier: the handler writes to index 1 and the
// QSocketNotifier watches index 0. A value of -1 at index 0 means that no instance holds the
// signals, which the constructor checks.
int signalSocket[2] = { -1, -1 };
// previousActions[i] is the action that StopSignals[i] had before; installedActions counts how
// many were replaced, so release() restores just those, even after a partial install.
struct sigaction previousActions[std::size(StopSignals)];
size_t installedActions = 0;

// Runs in signal context, so it only calls write() and restores errno for the interrupted code. A
// failed write, such as on a full non-blocking socket, is ignored: a byte already waiting wakes
// the notifier just as well.
void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(signalSocket[1], &byte, 1);
    errno = savedErrno;
}

void release()
{
    // The handlers are restored before the socket is closed, so a signal that arrives in between
    // never writes to a closed or reused descriptor.
    while (installedActions > 0) {
        --installedActions;
        ::sigaction(StopSignals[installedActions], &previousActions[installedActions], nullptr);
    }
    for (int &fd : signalSocket) {
        if (fd >= 0)
            ::close(fd);
        // Resetting to -1 frees the pair for the next StopSignalNotifier, whose check at its start
        // reads index 0.
        fd = -1;
    }
}

} // namespace

StopSignalNotifier::StopSignalNotifier(QObject *parent)
    : QObject(parent)
{
    // The handler and socket are process-wide, so a second instance is refused with m_error set,
    // and it touches nothing of the first.
    if (signalSocket[0] >= 0) {
        m_error = QStringLiteral("another StopSignalNotifier has SIGINT and SIGTERM");
        return;
    }
    // Non-blocking: a burst of signals may fill the socket, but never stops
    // the handler; one byte is all the notifier needs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) != 0) {
        fail("cannot make the signal socket");
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART has system calls that the signal interrupts resumed, not failed with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : StopSignals) {
        // The old action is stored before the count grows, so if SIGTERM fails, release() still
        // restores SIGINT.
        if (::sigaction(signal, &action, &previousActions[installedActions]) != 0) {
            fail("cannot catch SIGINT and SIGTERM");
            return;
        }
        ++installedActions;
    }
    m_notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        // The byte is never read, so the read notifier would fire again and again; disabling it
        // emits activated() once per instance.
        m_notifier->setEnabled(false);
        Q_EMIT activated();
    });
}

StopSignalNotifier::~StopSignalNotifier()
{
    // Only a fully built instance releases: a failed one has already done so in fail(), and one
    // refused at the start must not take the signals from the instance that holds them.
    if (m_notifier)
        release();
}

bool StopSignalNotifier::isActive() const
{
    return m_notifier != nullptr;
}

QString StopSignalNotifier::errorString() const
{
    return m_error;
}

void StopSignalNotifier::fail(const char *what)
{
    // errno is read before release(), whose close() and sigaction() calls may change it.
    m_error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
    release();
}

} // namespace Velto
