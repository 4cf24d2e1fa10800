// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xserver.h"

#include <QtGlobal>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The descriptor on which Xvfb writes its display's number.
const int DisplayFd = 3;

} // namespace

XServer::~XServer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool XServer::start(int width, int height)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        qWarning("XServer: no pipe");
        return false;
    }
    const QByteArray screen = QByteArray::number(width) + 'x' + QByteArray::number(height) + "x24";
    m_pid = ::fork();
    if (m_pid == 0) {
        // dup2 clears close-on-exec on the copy.
        if (::dup2(channel[1], DisplayFd) == DisplayFd)
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.constData(), "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(channel[1]);
    if (m_pid < 0) {
        ::close(channel[0]);
        qWarning("XServer: cannot fork");
        return false;
    }
    // Xvfb writes the number once its screen is up, and closes nothing
    // before it: read up to the newline, for a loaded machine's while.
    QByteArray number;
    pollfd reader = { channel[0], POLLIN, 0 };
    while (!number.endsWith('\n') && ::poll(&reader, 1, 60000) > 0) {
        char buffer[16];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, int(got));
    }
    ::close(channel[0]);
    if (!number.endsWith('\n')) {
        qWarning("XServer: Xvfb reported no display (is the package xvfb installed?)");
        return false;
    }
    m_display = ':' + number.trimmed();
    qputenv("DISPLAY", m_display);
    return true;
}
