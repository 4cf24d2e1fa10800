// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef XSERVER_H
#define XSERVER_H

#include <QByteArray>

#include <sys/types.h>

/*
 * An X server of a test's own, for windows shown as a desktop shows them:
 * Xvfb on a display it chooses and reports (-displayfd), so that tests
 * running at once never pick the same one. Started before the
 * QGuiApplication, which connects to DISPLAY as it is made, so without Qt's
 * event loop; it ends with the object.
 */
class XServer
{
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // One screen of width x height, 24 bits deep; sets DISPLAY to it.
    bool start(int width, int height);
    QByteArray display() const { return m_display; }

private:
    pid_t m_pid = 0;
    QByteArray m_display;
};

#endif // XSERVER_H
