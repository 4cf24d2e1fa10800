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

#include <sys/types.h>
#include <unistd.h>

/*
 * The torch-led-guard processes that serve a process's droidcamsrc
 * elements. A guard is nobody's child: it is known by the folder it
 * listens in, its session's, which the process's environment names. (The
 * kernel's socket diagnostics would name the connections themselves, but
 * an emulator does not pass them through.)
 */
namespace LedGuards {

// The inode of a "socket:[N]" link of /proc, or 0.
inline quint32 socketInode(const QString &link)
{
    const QString target = QFileInfo(link).symLinkTarget();
    const QString name = target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
    if (!name.startsWith(QLatin1String("socket:[")) || !name.endsWith(QLatin1Char(']')))
        return 0;
    return name.mid(8, name.size() - 9).toUInt();
}

// The folder of the socket the guard listens on, its session's runtime
// folder, from the path it was bound to (/proc/net/unix).
inline QString listensIn(pid_t guard)
{
    const quint32 listening = socketInode(QStringLiteral("/proc/%1/fd/0").arg(guard));
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!listening || !table.open(QIODevice::ReadOnly))
        return QString();
    // "Num RefCount Protocol Flags Type St Inode Path", the path as bound,
    // spaces and all.
    for (const QByteArray &line : table.readAll().split('\n')) {
        int at = 0;
        QByteArray inode;
        for (int field = 0; field < 7 && at >= 0; ++field) {
            while (at < line.size() && line.at(at) == ' ')
                ++at;
            const int end = line.indexOf(' ', at);
            inode = line.mid(at, end - at);
            at = end;
        }
        if (at >= 0 && inode.toUInt() == listening)
            return QFileInfo(QFile::decodeName(line.mid(at + 1))).path();
    }
    return QString();
}

// Where the given process's guard listens: its runtime folder where that
// is its user's alone, else the folder in its cache folder that stands in
// for one.
inline QString sessionOf(qint64 owner)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(owner);
    QFile environ(proc + QStringLiteral("environ"));
    QHash<QByteArray, QString> env;
    if (environ.open(QIODevice::ReadOnly)) {
        for (const QByteArray &entry : environ.readAll().split('\0')) {
            const int equals = entry.indexOf('=');
            if (equals > 0)
                env.insert(entry.left(equals), QFile::decodeName(entry.mid(equals + 1)));
        }
    }
    const QFileInfo runtime(env.value("XDG_RUNTIME_DIR"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (runtime.isAbsolute() && runtime.isDir() && !runtime.isSymLink()
        && runtime.ownerId() == QFileInfo(proc).ownerId() && !(runtime.permissions() & others))
        return QDir::cleanPath(runtime.filePath());
    const QString cache = env.contains("XDG_CACHE_HOME") ? env.value("XDG_CACHE_HOME")
                                                         : env.value("HOME") + QStringLiteral("/.cache");
    return QDir::cleanPath(cache + QStringLiteral("/velto-torch-leds"));
}

// The guards of the given process's session, from /proc; not a guard's
// first process, which the owner reaps once it has left.
inline QList<pid_t> of(qint64 owner)
{
    const QString session = sessionOf(owner);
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
        const QString folder = listensIn(pid);
        if (!folder.isEmpty() && QDir::cleanPath(folder) == session)
            guards << pid;
    }
    return guards;
}

} // namespace LedGuards

#endif // GUARDSOCKETS_H
