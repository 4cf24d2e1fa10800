// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"

#include <QEventLoop>
#include <QTest>

/*
 * libvelto-flashlight-1 driven from Python through its typelib, as built:
 * flashlight.py against the service that the bus starts from the build
 * tree's activation files, on the rig's buses, LED and logind stand-in.
 */
class TestGObject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fromPython()
    {
        Rig rig(Rig::BuildTree);
        QVERIFY(rig.start());
        rig.insertEnvironment(QStringLiteral("GI_TYPELIB_PATH"), QStringLiteral(LIBRARY_DIR));
        rig.insertEnvironment(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(LIBRARY_DIR));
        QProcess *script = rig.startProcess(QStringLiteral(PYTHON), { QStringLiteral(SCRIPT), Rig::clientProgram() },
                                            QProcess::ForwardedChannels);
        // The rig reads its programs' output on this thread's event loop.
        QEventLoop loop;
        connect(script, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        if (script->state() != QProcess::NotRunning)
            loop.exec();
        QCOMPARE(script->exitStatus(), QProcess::NormalExit);
        QCOMPARE(script->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestGObject)
#include "tst_gobject.moc"
