#include "procstats.h"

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

} // namespace

qint64 rssKb(qint64 pid)
{
    return statusField(readProc(QStringLiteral("/proc/%1/status").arg(pid)), "VmRSS:");
}

qint64 cpuTicksNs(qint64 pid)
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

qint64 cpuExactNs(qint64 pid)
{
    qint64 sum = 0;
    for (const QString &tid : tasks(pid))
        sum += readProc(QStringLiteral("/proc/%1/task/%2/schedstat").arg(pid).arg(tid))
                       .split(' ')
                       .value(0)
                       .toLongLong();
    return sum;
}

QMap<QString, qint64> contextSwitches(qint64 pid)
{
    QMap<QString, qint64> result;
    for (const QString &tid : tasks(pid)) {
        const QString dir = QStringLiteral("/proc/%1/task/%2/").arg(pid).arg(tid);
        const QByteArray status = readProc(dir + QStringLiteral("status"));
        if (status.isEmpty())
            continue;
        const QString name = QString::fromUtf8(readProc(dir + QStringLiteral("comm")).trimmed());
        result.insert(name + QLatin1Char('/') + tid,
                      statusField(status, "voluntary_ctxt_switches:")
                              + statusField(status, "nonvoluntary_ctxt_switches:"));
    }
    return result;
}

qint64 total(const QMap<QString, qint64> &perThread)
{
    qint64 sum = 0;
    for (qint64 count : perThread)
        sum += count;
    return sum;
}

} // namespace ProcStats
