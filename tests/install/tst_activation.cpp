// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"

#include <QDBusConnectionInterface>
#include <QTest>

#include <csignal>

/*
 * The bus starts the built programs from the build tree's activation files,
 * as a session bus starts the installed ones from
 * /usr/share/dbus-1/services.
 */
class TestActivation : public QObject
{
    Q_OBJECT

private:
    Rig m_rig{ Rig::BuildTree };
    QDBusConnection m_client{ QString() };

    bool toggle()
    {
        const QDBusReply<bool> reply = Rig::toggle(m_client);
        if (!reply.isValid())
            qWarning("toggleFlashlight: %s", qPrintable(reply.error().message()));
        return reply.isValid() && reply.value();
    }

    // Each ends on SIGTERM and gives its name back.
    void stop(const QString &name)
    {
        if (!m_client.interface()->isServiceRegistered(name).value())
            return;
        const QDBusReply<uint> pid = m_client.interface()->servicePid(name);
        QVERIFY2(pid.isValid(), qPrintable(name));
        QCOMPARE(::kill(pid_t(pid.value()), SIGTERM), 0);
        QVERIFY(m_rig.bus().waitForOwner(name, false));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // What a session passes on to the programs it starts goes with it,
        // but for the plug-ins' folder: the activation files name it, as
        // installed ones do outside GStreamer's prefix.
        QVERIFY(m_rig.start());
        m_rig.insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), QString());
        QVERIFY(m_rig.setActivationEnvironment());
        m_client = m_rig.client();
        QVERIFY(m_client.isConnected());
    }

    void bothNamesAreActivatable()
    {
        QDBusReply<QStringList> names = m_client.interface()->activatableServiceNames();
        QVERIFY(names.isValid());
        QVERIFY(names.value().contains(Flashlight::ServiceName));
        QVERIFY(names.value().contains(Protocol::ServiceName));
        QVERIFY(!m_client.interface()->isServiceRegistered(Flashlight::ServiceName).value());
        QVERIFY(!m_client.interface()->isServiceRegistered(Protocol::ServiceName).value());
    }

    // One plain call on a session where the service is not running, as a
    // settings page makes it: the bus starts the service, whose resource set
    // has it start the manager (or finds it running), and the service knows
    // what it may have before it takes its name. Three times over, each
    // from a cold start.
    void firstToggleLightsTheTorch_data()
    {
        QTest::addColumn<bool>("managerRunning");
        QTest::newRow("nothing running") << false;
        QTest::newRow("the manager running") << true;
    }

    void firstToggleLightsTheTorch()
    {
        QFETCH(bool, managerRunning);
        if (managerRunning)
            QVERIFY(m_rig.startManager());
        for (int round = 0; round < 3; ++round) {
            QVERIFY(!m_client.interface()->isServiceRegistered(Flashlight::ServiceName).value());
            QCOMPARE(m_client.interface()->isServiceRegistered(Protocol::ServiceName).value(), managerRunning);
            QVERIFY(toggle());
            QTRY_COMPARE_WITH_TIMEOUT(m_rig.brightness(), m_rig.maxBrightness(), 30000);
            QVERIFY(toggle());
            QTRY_COMPARE_WITH_TIMEOUT(m_rig.brightness(), QByteArray("0"), 30000);
            stop(Flashlight::ServiceName);
            if (!managerRunning)
                stop(Protocol::ServiceName);
        }
    }

    void cleanupTestCase()
    {
        stop(Flashlight::ServiceName);
        stop(Protocol::ServiceName);
    }
};

QTEST_GUILESS_MAIN(TestActivation)
#include "tst_activation.moc"
