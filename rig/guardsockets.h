// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GUARDSOCKETS_H
#define GUARDSOCKETS_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

/*
 * The torch-led-guard processes that a process's droidcamsrc elements ask.
 * A guard is nobody's child: it is known by the connections it serves,
 * whose other ends the element's process holds.
 */
namespace LedGuards {

// Each Unix socket's inode to its peer's, from the kernel's socket
// diagnostics.
inline QHash<quint32, quint32> unixPeers()
{
    QHash<quint32, quint32> peers;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return peers;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_PEER;
    bool done = ::send(fd, &message, sizeof message, 0) != sizeof message;
    alignas(nlmsghdr) char buffer[32768];
    while (!done) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        done = n <= 0;
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); !done && NLMSG_OK(header, n);
             header = NLMSG_NEXT(header, n)) {
            done = header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR;
            const auto *diag = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
            int length = int(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            for (auto *attribute = reinterpret_cast<const rtattr *>(diag + 1); !done && RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == UNIX_DIAG_PEER)
                    peers.insert(diag->udiag_ino, *static_cast<const quint32 *>(RTA_DATA(attribute)));
            }
        }
    }
    ::close(fd);
    return peers;
}

// The inode of a "socket:[N]" link of /proc, or 0.
inline quint32 socketInode(const QString &link)
{
    const QString target = QFileInfo(link).symLinkTarget();
    const QString name = target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
    if (!name.startsWith(QLatin1String("socket:[")) || !name.endsWith(QLatin1Char(']')))
        return 0;
    return name.mid(8, name.size() - 9).toUInt();
}

// The guards one of whose connections the given process holds, from /proc;
// not a guard's first process, which the owner reaps once it has left.
inline QList<pid_t> of(qint64 owner)
{
    QSet<quint32> held;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(owner));
    const QStringList fds = fdDir.entryList(QDir::NoDotAndDotDot | QDir::System);
    for (const QString &fd : fds) {
        if (const quint32 inode = socketInode(QStringLiteral("/proc/%1/fd/%2").arg(owner).arg(fd)))
            held << inode;
    }
    const QHash<quint32, quint32> peers = unixPeers();
    QList<pid_t> guards;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!isPid || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...", where comm may hold anything.
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (open < 0 || close < open || rest.size() < 2 || line.mid(open + 1, close - open - 1) != "torch-led-guard"
            || rest.at(1).toLongLong() == owner)
            continue;
        const QDir guardFds(QStringLiteral("/proc/%1/fd").arg(entry));
        for (const QString &fd : guardFds.entryList(QDir::NoDotAndDotDot | QDir::System)) {
            const quint32 socket = socketInode(guardFds.filePath(fd));
            if (socket && peers.contains(socket) && held.contains(peers.value(socket))) {
                guards << pid;
                break;
            }
        }
    }
    return guards;
}

} // namespace LedGuards

#endif // GUARDSOCKETS_H
