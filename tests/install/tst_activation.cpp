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

    // Toggling changes nothing until the manager's advice has reached the
    // service, then starts the change and answers true.
    bool toggle()
    {
        const QDBusReply<bool> reply = Rig::toggle(m_client);
        if (!reply.isValid())
            qWarning("toggleFlashlight: %s", qPrintable(reply.error().message()));
        return reply.isValid() && reply.value();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // What a session passes on to the programs it starts goes with it.
        QVERIFY(m_rig.start());
        m_client = m_rig.client();
        QVERIFY(m_client.isConnected());
    }

    void bothNamesAreActivatable()
    {
        QDBusReply<QStringList> names = m_client.interface()->activatableServiceNames();
        QVERIFY(names.isValid());
        QVERIFY(names.value().contains(ServiceName));
        QVERIFY(names.value().contains(ManagerName));
        QVERIFY(!m_client.interface()->isServiceRegistered(ServiceName).value());
        QVERIFY(!m_client.interface()->isServiceRegistered(ManagerName).value());
    }

    // Nothing is started by hand: the toggle has the bus start the service,
    // whose resource set has it start the manager, as on a session without
    // systemd.
    void toggleStartsTheServiceAndLightsTheTorch()
    {
        // QTRY_* evaluates its condition again after success: toggle once only.
        bool toggled = false;
        QTRY_VERIFY_WITH_TIMEOUT(toggled || (toggled = toggle()), 30000);
        QVERIFY(m_client.interface()->isServiceRegistered(ServiceName).value());
        QVERIFY(m_client.interface()->isServiceRegistered(ManagerName).value());
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.brightness(), m_rig.maxBrightness(), 30000);
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(true));

        QVERIFY(toggle());
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.brightness(), QByteArray("0"), 30000);
    }

    // Both end on SIGTERM and give their names back.
    void cleanupTestCase()
    {
        for (const QString &name : { ServiceName, ManagerName }) {
            if (!m_client.interface()->isServiceRegistered(name).value())
                continue;
            QDBusReply<uint> pid = m_client.interface()->servicePid(name);
            QVERIFY2(pid.isValid(), qPrintable(name));
            QCOMPARE(::kill(pid.value(), SIGTERM), 0);
            QVERIFY(m_rig.bus().waitForOwner(name, false));
        }
    }
};

QTEST_GUILESS_MAIN(TestActivation)
#include "tst_activation.moc"
