// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "procstats.h"

#include "guardsockets.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace ProcStats {

namespace {

QByteArray readProc(const QString &path)
{
    QFile file(path);
    // /proc files report no size: read until the end.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number after "key:" in a /proc status file, or -1.
qint64 statusField(const QByteArray &status, const QByteArray &key)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList tasks(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// The process and every live descendant: a helper that the service or its
// plug-ins spawn counts as part of its cost, and so do the torch LED guards
// of its elements, which are nobody's children.
QList<qint64> family(qint64 pid)
{
    QList<qint64> result{ pid };
    for (int i = 0; i < result.size(); ++i) {
        for (const QString &tid : tasks(result.at(i))) {
            const QByteArray children =
                    readProc(QStringLiteral("/proc/%1/task/%2/children").arg(result.at(i)).arg(tid));
            for (const QByteArray &child : children.split(' ')) {
                if (!child.trimmed().isEmpty())
                    result.append(child.trimmed().toLongLong());
            }
        }
        for (const pid_t guard : LedGuards::of(result.at(i))) {
            if (!result.contains(guard))
                result.append(guard);
        }
    }
    return result;
}

qint64 processTicksNs(qint64 pid)
{
    const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name may hold spaces and parentheses; the fields follow
    // the last ')'. utime and stime are fields 14 and 15 of the line.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000000000 / sysconf(_SC_CLK_TCK);
}

} // namespace

qint64 rssKb(qint64 pid)
{
    return statusField(readProc(QStringLiteral("/proc/%1/status").arg(pid)), "VmRSS:");
}

qint64 peakRssKb(qint64 pid)
{
    return statusField(readProc(QStringLiteral("/proc/%1/status").arg(pid)), "VmHWM:");
}

qint64 descendantsRssKb(qint64 pid)
{
    qint64 sum = 0;
    for (qint64 member : family(pid).mid(1))
        sum += qMax<qint64>(rssKb(member), 0);
    return sum;
}

qint64 cpuTicksNs(qint64 pid)
{
    qint64 sum = 0;
    for (qint64 member : family(pid)) {
        const qint64 ns = processTicksNs(member);
        if (ns < 0 && member == pid)
            return -1;
        sum += qMax<qint64>(ns, 0);
    }
    return sum;
}


qint64 cpuExactNs(qint64 pid)
{
    qint64 sum = 0;
    for (qint64 member : family(pid)) {
        for (const QString &tid : tasks(member))
            sum += readProc(QStringLiteral("/proc/%1/task/%2/schedstat").arg(member).arg(tid))
                           .split(' ')
                           .value(0)
                           .toLongLong();
    }
    return sum;
}

QMap<QString, qint64> contextSwitches(qint64 pid)
{
    QMap<QString, qint64> result;
    for (qint64 member : family(pid)) {
        for (const QString &tid : tasks(member)) {
            const QString dir = QStringLiteral("/proc/%1/task/%2/").arg(member).arg(tid);
            const QByteArray status = readProc(dir + QStringLiteral("status"));
            if (status.isEmpty())
                continue;
            const QString name = QString::fromUtf8(readProc(dir + QStringLiteral("comm")).trimmed());
            result.insert(name + QLatin1Char('/') + tid,
                          statusField(status, "voluntary_ctxt_switches:")
                                  + statusField(status, "nonvoluntary_ctxt_switches:"));
        }
    }
    return result;
}

qint64 switchesBetween(const QMap<QString, qint64> &before, const QMap<QString, qint64> &after)
{
    qint64 sum = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        sum += it.value() - before.value(it.key(), 0);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            ++sum;
    }
    return sum;
}

} // namespace ProcStats
