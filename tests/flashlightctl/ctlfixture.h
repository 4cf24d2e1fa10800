// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef CTLFIXTURE_H
#define CTLFIXTURE_H

#include "rig.h"

#include <QTest>

#include <csignal>
#include <memory>

struct CtlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// flashlightctl run as a process in the rig's world. With activatable, the
// bus starts the service and the manager on demand, as once installed.
class CtlFixture : public Rig
{
public:
    explicit CtlFixture(bool activatable = false)
        : Rig(activatable ? Rig::BuiltPrograms : Rig::NoActivation)
    {
    }

    CtlRun ctl(const QStringList &arguments, const QStringList &wrapper = {})
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        QStringList command = wrapper + QStringList { QStringLiteral(CTL_BINARY) } + arguments;
        process.start(command.takeFirst(), command);
        CtlRun run;
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
            run = { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
        return run;
    }

    // One flashlightctl toggle, which must succeed on a cold session too.
    bool toggle() { return ctl({ QStringLiteral("toggle") }).exitCode == 0; }
};

#endif // CTLFIXTURE_H
