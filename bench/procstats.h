// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef PROCSTATS_H
#define PROCSTATS_H

#include <QMap>
#include <QString>
#include <QtGlobal>

// What /proc tells about another process. CPU and context switches are
// summed over all threads of the process, of its live descendants and of
// its elements' torch LED guards.
namespace ProcStats {

// VmRSS in KiB, or -1 when the process is gone.
qint64 rssKb(qint64 pid);

// VmHWM, the peak of VmRSS so far, in KiB, or -1 when the process is gone.
qint64 peakRssKb(qint64 pid);

// VmRSS of the live descendants and guards alone, summed.
qint64 descendantsRssKb(qint64 pid);

// utime + stime from /proc/<pid>/stat, in nanoseconds (clock-tick grain).
qint64 cpuTicksNs(qint64 pid);

// Time on the CPU from /proc/<pid>/task/*/schedstat, in nanoseconds.
// Exact, but it forgets threads that have ended.
qint64 cpuExactNs(qint64 pid);

// Voluntary plus involuntary context switches per thread, keyed by
// "name/tid".
QMap<QString, qint64> contextSwitches(qint64 pid);

// The context switches between two readings of contextSwitches(). Threads
// and processes come and go (the LED guard, GLib's pool threads): a new one
// counts in full, and one that ended counts once, for the switch in which
// it ended; what it did before that is gone with it.
qint64 switchesBetween(const QMap<QString, qint64> &before, const QMap<QString, qint64> &after);

} // namespace ProcStats

#endif // PROCSTATS_H
