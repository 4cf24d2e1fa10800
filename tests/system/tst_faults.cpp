// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The service while the resource policy manager dies, comes back or hangs,
// while its pipeline or its bus fails, and when a lighting comes to nothing.

#include "rig.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QTest>

#include <csignal>

#include <unistd.h>

class TestFaults : public QObject
{
    Q_OBJECT

private:
    Rig *m_rig = nullptr;
    QDBusConnection m_client{ QString() };
    QDBusConnection m_probe{ QString() };

    bool start(const QStringList &serviceWrapper = {})
    {
        if (!m_rig->startSystem(serviceWrapper))
            return false;
        m_client = m_rig->client();
        m_probe = m_rig->bus().connect(QStringLiteral("probe"));
        return m_client.isConnected();
    }

    void lightTorch()
    {
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE(m_rig->brightness(), m_rig->maxBrightness());
        QTRY_COMPARE(m_rig->lastChange(), true);
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(true));
    }

    // With nothing left in flight, torch, property and the last signal agree.
    void checkSettled()
    {
        QVERIFY(Rig::settle(m_client));
        const QVariant on = Rig::flashlightOn(m_client);
        QCOMPARE(on, QVariant(m_rig->lastChange()));
        QCOMPARE(m_rig->brightness(), on.toBool() ? m_rig->maxBrightness() : QByteArray("0"));
    }

private Q_SLOTS:
    void init()
    {
        m_rig = new Rig;
        QVERIFY(m_rig->start());
    }

    void cleanup()
    {
        const bool managerEnded = m_rig->stop();
        m_client = m_probe = QDBusConnection(QString());
        delete m_rig;
        m_rig = nullptr;
        QVERIFY2(managerEnded, "the manager did not end cleanly on SIGTERM");
    }

    void managerKilledWhileLitAndRestarted()
    {
        QVERIFY(start());
        lightTorch();
        const qint64 servicePid = m_rig->service().processId();

        m_rig->manager().kill();
        QVERIFY(m_rig->manager().waitForFinished());
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes, QList<bool>({ true, false }));
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        // Nobody grants the camera now.
        const QDBusReply<bool> refused = Rig::toggle(m_client);
        QVERIFY(refused.isValid());
        QCOMPARE(refused.value(), false);

        QVERIFY(m_rig->startManager());
        lightTorch();
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes, QList<bool>({ true, false, true, false }));
        QCOMPARE(m_rig->service().processId(), servicePid);
        QCOMPARE(m_rig->service().state(), QProcess::Running);
    }

    void managerKilledWhileAnAcquireIsPending()
    {
        QVERIFY(start());
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE(m_rig->lastChange(), true);
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));

        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);
        const QDBusReply<bool> pending = Rig::toggle(m_client);
        QVERIFY(pending.isValid());
        QCOMPARE(pending.value(), true);
        m_rig->manager().kill();
        QVERIFY(m_rig->manager().waitForFinished());
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        QCOMPARE(m_rig->brightness(), QByteArray("0"));

        QVERIFY(m_rig->startManager());
        lightTorch();
        QCOMPARE(m_rig->service().state(), QProcess::Running);
    }

    // A manager that stops answering must not stall the service: every call
    // is answered while it is stopped, and once it goes on the service ends
    // up in one consistent state, still working.
    void stoppedManagerDoesNotStallTheService()
    {
        QVERIFY(start());
        lightTorch();
        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);

        const int rounds = 25;
        FlashlightProxy torch(ServiceName, ObjectPath, m_client);
        torch.setTimeout(20000);
        QList<QDBusPendingCall> toggles;
        QList<QDBusPendingCall> gets;
        for (int i = 0; i < rounds; ++i) {
            toggles.append(torch.toggleFlashlight());
            gets.append(Rig::askFlashlightOn(m_client, 20000));
        }
        for (int i = 0; i < rounds; ++i) {
            QDBusPendingCall toggled = toggles.at(i);
            toggled.waitForFinished();
            QCOMPARE(toggled.reply().type(), QDBusMessage::ReplyMessage);
            QCOMPARE(toggled.reply().signature(), QStringLiteral("b"));
            QDBusPendingCall got = gets.at(i);
            got.waitForFinished();
            QCOMPARE(got.reply().type(), QDBusMessage::ReplyMessage);
        }
        QCOMPARE(::kill(m_rig->manager().processId(), SIGCONT), 0);

        checkSettled();
        QVERIFY(Rig::toggleUntil(m_client, true));
        checkSettled();
        QCOMPARE(m_rig->service().state(), QProcess::Running);
        QCOMPARE(m_rig->manager().state(), QProcess::Running);
    }

    // The LED is not the service's to write and logind refuses to: the
    // plug-in tells so from its worker after the pipeline has started.
    void pipelineErrorWhileLit()
    {
        TestBus systemBus(TestBus::System);
        QVERIFY(systemBus.start());
        QProcess logind;
        logind.setProcessEnvironment(systemBus.environment());
        logind.start(QStringLiteral(FAKELOGIND), { m_rig->path(QStringLiteral("led")), QStringLiteral("--refuse") });
        QVERIFY(logind.waitForStarted());
        QVERIFY(systemBus.waitForOwner(QStringLiteral("org.freedesktop.login1")));
        systemBus.addTo(m_rig->env);
        QVERIFY(QFile::setPermissions(m_rig->ledFile("brightness"),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // Root writes any file, unless it lacks the capability to.
        QStringList wrapper;
        if (geteuid() == 0)
            wrapper = QStringList{ "setpriv", "--bounding-set=-dac_override,-dac_read_search" };
        QVERIFY(start(wrapper));

        // Through a worker thread and another bus: slow under load.
        const int timeoutMs = 20000;
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->changes, QList<bool>({ true, false }), timeoutMs);
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        QVERIFY(Rig::cameraIsFree(m_probe));
        const QByteArray log = m_rig->serviceLog();
        QCOMPARE(log.count("flashlight gstreamer element \"src\" error: "), 1);
        QVERIFY2(log.contains("\"Could not light the torch LED \\\"led\\\": its brightness is not writable"), log);

        // Nothing is left of the failure: the next toggle tries again.
        QCOMPARE(Rig::toggle(m_client).value(), true);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->changes, QList<bool>({ true, false, true, false }), timeoutMs);
        QCOMPARE(m_rig->brightness(), QByteArray("0"));
        logind.kill();
        logind.waitForFinished();
    }

    // Without its bus nobody could put the torch out: the service puts it
    // out and ends, whether the bus daemon died or libdbus dropped the
    // connection for one message over what the service takes.
    void busLostWhileLit_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("bus daemon killed") << 0;
        QTest::newRow("Get with 70 MB of interface name") << 70000000;
        QTest::newRow("Get with 64 KiB of interface name") << 64 * 1024;
    }

    void busLostWhileLit()
    {
        QFETCH(int, size);
        QVERIFY(start());
        lightTorch();
        if (size == 0) {
            const QDBusReply<uint> daemon = m_client.interface()->servicePid(QStringLiteral("org.freedesktop.DBus"));
            QVERIFY(daemon.isValid());
            QCOMPARE(::kill(pid_t(daemon.value()), SIGKILL), 0);
        } else {
            PropertiesProxy properties(ServiceName, ObjectPath, m_client);
            properties.setTimeout(60000);
            const QDBusReply<QDBusVariant> reply =
                    properties.Get(QString(size, QLatin1Char('x')), QStringLiteral("flashlightOn"));
            QVERIFY(!reply.isValid());
        }
        QVERIFY(m_rig->service().waitForFinished(60000));
        QCOMPARE(m_rig->service().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_rig->service().exitCode(), 0);
        QCOMPARE(m_rig->brightness(), QByteArray("0"));
        QVERIFY2(m_rig->serviceLog().contains("lost the session bus connection"), m_rig->serviceLog());
    }

    // A grant whose lighting fails is given back, and the next toggle asks
    // afresh.
    void lightingFailsAfterTheGrant_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("no LED") << "TORCH_LED_PATH" << QByteArray("failed to start flashlight gstreamer pipeline");
        QTest::newRow("no plug-ins") << "GST_PLUGIN_PATH"
                                     << QByteArray("failed to create flashlight gstreamer source element");
    }

    void lightingFailsAfterTheGrant()
    {
        QFETCH(QString, missing);
        QFETCH(QByteArray, warning);
        m_rig->env.insert(missing, m_rig->path(QStringLiteral("none")));
        QVERIFY(start());

        for (int attempt = 1; attempt <= 2; ++attempt) {
            QVERIFY(attempt == 1 ? Rig::toggleUntil(m_client, true) : Rig::toggle(m_client).value());
            QTRY_COMPARE(m_rig->serviceLog().count(warning), attempt);
            QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
            QVERIFY(Rig::cameraIsFree(m_probe));
        }
        QVERIFY(m_rig->changes.isEmpty());
    }

    // On, then off before the manager answers: the late grant finds the
    // torch unwanted and is given back.
    void twoTogglesBeforeTheGrant()
    {
        QVERIFY(start());
        lightTorch();
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->changes, QList<bool>({ true, false }));

        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);
        QCOMPARE(Rig::toggle(m_client).value(), true);
        const QDBusReply<bool> second = Rig::toggle(m_client);
        QVERIFY(second.isValid());
        QCOMPARE(second.value(), false);
        QCOMPARE(::kill(m_rig->manager().processId(), SIGCONT), 0);

        QTRY_COMPARE(m_rig->changes, QList<bool>({ true, false, false }));
        checkSettled();
        QVERIFY(Rig::cameraIsFree(m_probe));
        lightTorch();
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
