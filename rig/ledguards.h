// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef LEDGUARDS_H
#define LEDGUARDS_H

#include "guardsockets.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTest>

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/*
 * The torch-led-guard processes that droidcamsrc starts, seen from a test
 * that runs the element's process as its child (of() is in guardsockets.h).
 */
namespace LedGuards {

// The descriptors a process holds, by number.
inline QStringList descriptors(pid_t pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
}

// What the descriptors of a process numbered from on refer to, as /proc
// shows it ("pipe:[1234]", a path).
inline QStringList targets(pid_t pid, int from = 0)
{
    QStringList found;
    for (const QString &fd : descriptors(pid)) {
        char target[PATH_MAX];
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/fd/").arg(pid) + fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (fd.toInt() >= from && n > 0)
            found << QFile::decodeName(QByteArray(target, int(n)));
    }
    return found;
}

// For each descriptor of the process that refers to target, as /proc shows
// it ("pipe:[1234]"), whether it is close-on-exec.
inline QList<bool> closeOnExec(pid_t pid, const QByteArray &target)
{
    QList<bool> found;
    for (const QString &fd : descriptors(pid)) {
        const QString proc = QStringLiteral("/proc/%1/").arg(pid);
        QFile info(proc + QStringLiteral("fdinfo/") + fd);
        if (!QFileInfo(proc + QStringLiteral("fd/") + fd).symLinkTarget().endsWith('/' + target)
            || !info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("flags:"))
                found << ((line.mid(6).trimmed().toUInt(nullptr, 8) & O_CLOEXEC) != 0);
        }
    }
    return found;
}

// Orphans below this process come to it instead of to init, so that a
// guard outliving its owner can be waited for and reaped.
inline bool adoptOrphans()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Waits for an adopted guard to end and reaps it; its wait status goes to
// status.
inline bool reap(pid_t pid, int *status, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const pid_t reaped = waitpid(pid, status, WNOHANG);
        // Not ours yet while its dying parent still has it.
        if (reaped == pid || (reaped < 0 && errno != ECHILD))
            return reaped == pid;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
}

// Ends the guard's session, as a logout does, by removing its runtime
// folder: the guard ends once it serves nobody and all is out, and is
// reaped.
inline bool endSession(pid_t guard, int *status)
{
    const QString folder = listensIn(guard);
    return !folder.isEmpty() && QDir(folder).removeRecursively() && reap(guard, status);
}

} // namespace LedGuards

#endif // LEDGUARDS_H
