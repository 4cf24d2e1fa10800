// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef EMULATION_H
#define EMULATION_H

#include <QFileInfo>
#include <QString>

/*
 * A program of another architecture runs through a user-mode emulator
 * (qemu-user, started by binfmt): its /proc/PID/exe names the emulator, not
 * the program, and the emulator's own descriptors count against the
 * program's limit of open files. Inside, the emulator answers for
 * /proc/self, so a process can only be seen emulated from the outside.
 */
namespace Emulation {

// The emulator running the process pid, or an empty string.
inline QString emulatorOf(qint64 pid)
{
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    return QFileInfo(exe).fileName().startsWith(QLatin1String("qemu-")) ? exe : QString();
}

} // namespace Emulation

#endif // EMULATION_H
