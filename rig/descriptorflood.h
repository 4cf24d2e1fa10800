// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef DESCRIPTORFLOOD_H
#define DESCRIPTORFLOOD_H

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QSet>
#include <QVariant>

#include <sys/resource.h>
#include <unistd.h>

/*
 * The one message a program on the bus cannot read: one that carries more
 * file descriptors than the program may still open. The kernel hands over
 * those that fit and drops the rest, and libdbus, which cannot tell which
 * message lost them, drops the connection.
 */
namespace DescriptorFlood {

// Lowers the process's limit of open files to leave room for four more.
inline bool leaveLittleRoom(pid_t pid)
{
    QSet<int> open;
    for (const QString &fd : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot))
        open.insert(fd.toInt());
    rlimit files = {};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &files) != 0)
        return false;
    files.rlim_cur = 0;
    for (int room = 0; room < 4; ++files.rlim_cur)
        room += open.contains(int(files.rlim_cur)) ? 0 : 1;
    return ::prlimit(pid, RLIMIT_NOFILE, &files, nullptr) == 0;
}

// The call with sixteen descriptors, the most the bus daemon lets through.
inline QDBusMessage overloaded(QDBusMessage call)
{
    for (int i = 0; i < 16; ++i)
        call << QVariant::fromValue(QDBusUnixFileDescriptor(STDIN_FILENO));
    return call;
}

} // namespace DescriptorFlood

#endif // DESCRIPTORFLOOD_H
