// The service while the resource policy manager dies, comes back or hangs,
// while its pipeline or its bus fails, and when a lighting comes to nothing.

#include "systemfixture.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>

#include <csignal>

#include <unistd.h>

using namespace System;

class TestFaults : public QObject
{
    Q_OBJECT

private:
    Fixture *m_system = nullptr;
    QDBusConnection m_client{ QString() };
    QDBusConnection m_probe{ QString() };
    ChangeRecorder m_changes;

    bool start(const QStringList &serviceWrapper = {})
    {
        if (!m_system->startSystem(serviceWrapper))
            return false;
        m_client = m_system->bus.connect(QStringLiteral("settings"));
        m_probe = m_system->bus.connect(QStringLiteral("probe"));
        return m_client.connect(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOnChanged"),
                                &m_changes, SLOT(record(bool)));
    }

    void lightTorch()
    {
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), MaxBrightness);
        QTRY_COMPARE(m_changes.last(), true);
        QCOMPARE(Fixture::flashlightOn(m_client), QVariant(true));
    }

    // With nothing left in flight, torch, property and the last signal agree.
    void checkSettled()
    {
        QVERIFY(Fixture::settle(m_client));
        const QVariant on = Fixture::flashlightOn(m_client);
        QCOMPARE(on, QVariant(m_changes.last()));
        QCOMPARE(m_system->brightness(), on.toBool() ? MaxBrightness : QByteArray("0"));
    }

private Q_SLOTS:
    void init()
    {
        m_system = new Fixture;
        QVERIFY(m_system->init());
        m_changes.values.clear();
    }

    void cleanup()
    {
        m_system->cleanup();
        m_client = m_probe = QDBusConnection(QString());
        delete m_system;
        m_system = nullptr;
    }

    void managerKilledWhileLitAndRestarted()
    {
        QVERIFY(start());
        lightTorch();
        const qint64 servicePid = m_system->service.processId();

        m_system->manager.kill();
        QVERIFY(m_system->manager.waitForFinished());
        QTRY_COMPARE(m_system->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        QCOMPARE(Fixture::flashlightOn(m_client), QVariant(false));
        // Nobody grants the camera now.
        const QDBusMessage refused = Fixture::toggle(m_client);
        QCOMPARE(refused.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(refused.arguments().value(0), QVariant(false));

        QVERIFY(m_system->startManager());
        lightTorch();
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false, true, false }));
        QCOMPARE(m_system->service.processId(), servicePid);
        QCOMPARE(m_system->service.state(), QProcess::Running);
    }

    void managerKilledWhileAnAcquireIsPending()
    {
        QVERIFY(start());
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_changes.last(), true);
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), QByteArray("0"));

        QCOMPARE(::kill(m_system->manager.processId(), SIGSTOP), 0);
        const QDBusMessage pending = Fixture::toggle(m_client);
        QCOMPARE(pending.arguments().value(0), QVariant(true));
        m_system->manager.kill();
        QVERIFY(m_system->manager.waitForFinished());
        QCOMPARE(Fixture::flashlightOn(m_client), QVariant(false));
        QCOMPARE(m_system->brightness(), QByteArray("0"));

        QVERIFY(m_system->startManager());
        lightTorch();
        QCOMPARE(m_system->service.state(), QProcess::Running);
    }

    // A manager that stops answering must not stall the service: every call
    // is answered while it is stopped, and once it goes on the service ends
    // up in one consistent state, still working.
    void stoppedManagerDoesNotStallTheService()
    {
        QVERIFY(start());
        lightTorch();
        QCOMPARE(::kill(m_system->manager.processId(), SIGSTOP), 0);

        const int rounds = 25;
        QList<QDBusPendingCall> toggles;
        QList<QDBusPendingCall> gets;
        for (int i = 0; i < rounds; ++i) {
            toggles.append(m_client.asyncCall(serviceCall(QStringLiteral("toggleFlashlight")), 20000));
            gets.append(m_client.asyncCall(getFlashlightOn(), 20000));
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
        QCOMPARE(::kill(m_system->manager.processId(), SIGCONT), 0);

        checkSettled();
        QVERIFY(Fixture::toggleUntil(m_client, true));
        checkSettled();
        QCOMPARE(m_system->service.state(), QProcess::Running);
        QCOMPARE(m_system->manager.state(), QProcess::Running);
    }

    // The LED is not the service's to write and logind refuses to: the
    // plug-in tells so from its worker after the pipeline has started.
    void pipelineErrorWhileLit()
    {
        TestBus systemBus(TestBus::System);
        QVERIFY(systemBus.start());
        QProcess logind;
        logind.setProcessEnvironment(systemBus.environment());
        logind.start(QStringLiteral(FAKELOGIND), { m_system->dir.filePath(QStringLiteral("led")),
                                                    QStringLiteral("--refuse") });
        QVERIFY(logind.waitForStarted());
        QVERIFY(systemBus.waitForOwner(QStringLiteral("org.freedesktop.login1")));
        systemBus.addTo(m_system->env);
        QVERIFY(QFile::setPermissions(m_system->ledFile("brightness"),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // Root writes any file, unless it lacks the capability to.
        QStringList wrapper;
        if (geteuid() == 0)
            wrapper = QStringList{ "setpriv", "--bounding-set=-dac_override,-dac_read_search" };
        QVERIFY(start(wrapper));

        // Through a worker thread and another bus: slow under load.
        const int timeoutMs = 20000;
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE_WITH_TIMEOUT(m_changes.values, QList<bool>({ true, false }), timeoutMs);
        QCOMPARE(Fixture::flashlightOn(m_client), QVariant(false));
        QVERIFY(Fixture::cameraIsFree(m_probe));
        const QByteArray log = m_system->serviceLog();
        QCOMPARE(log.count("flashlight gstreamer element \"src\" error: "), 1);
        QVERIFY2(log.contains("\"Could not light the torch LED \\\"led\\\": its brightness is not writable"), log);

        // Nothing is left of the failure: the next toggle tries again.
        QCOMPARE(Fixture::toggle(m_client).arguments().value(0), QVariant(true));
        QTRY_COMPARE_WITH_TIMEOUT(m_changes.values, QList<bool>({ true, false, true, false }), timeoutMs);
        QCOMPARE(m_system->brightness(), QByteArray("0"));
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
            const QVariantList arguments{ QString(size, QLatin1Char('x')), QStringLiteral("flashlightOn") };
            const QDBusMessage reply = m_client.call(
                    serviceCall(QStringLiteral("Get"), arguments, PropertiesInterface), QDBus::Block, 60000);
            QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        }
        QVERIFY(m_system->service.waitForFinished(60000));
        QCOMPARE(m_system->service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_system->service.exitCode(), 0);
        QCOMPARE(m_system->brightness(), QByteArray("0"));
        QVERIFY2(m_system->serviceLog().contains("lost the session bus connection"), m_system->serviceLog());
    }

    // A grant whose lighting fails is given back, and the next toggle asks
    // afresh.
    void lightingFailsAfterTheGrant_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("no LED") << "TORCH_LED_PATH" << QByteArray("failed to start flashlight gstreamer pipeline");
        QTest::newRow("no plug-ins")
                << "GST_PLUGIN_PATH" << QByteArray("failed to create flashlight gstreamer source element");
    }

    void lightingFailsAfterTheGrant()
    {
        QFETCH(QString, missing);
        QFETCH(QByteArray, warning);
        m_system->env.insert(missing, m_system->dir.filePath(QStringLiteral("none")));
        QVERIFY(start());

        for (int attempt = 1; attempt <= 2; ++attempt) {
            QVERIFY(attempt == 1 ? Fixture::toggleUntil(m_client, true)
                                 : Fixture::toggle(m_client).arguments().value(0).toBool());
            QTRY_COMPARE(m_system->serviceLog().count(warning), attempt);
            QCOMPARE(Fixture::flashlightOn(m_client), QVariant(false));
            QVERIFY(Fixture::cameraIsFree(m_probe));
        }
        QVERIFY(m_changes.values.isEmpty());
    }

    // On, then off before the manager answers: the late grant finds the
    // torch unwanted and is given back.
    void twoTogglesBeforeTheGrant()
    {
        QVERIFY(start());
        lightTorch();
        QVERIFY(Fixture::toggle(m_client).arguments().value(0).toBool());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));

        QCOMPARE(::kill(m_system->manager.processId(), SIGSTOP), 0);
        QCOMPARE(Fixture::toggle(m_client).arguments().value(0), QVariant(true));
        QCOMPARE(Fixture::toggle(m_client).arguments().value(0), QVariant(false));
        QCOMPARE(::kill(m_system->manager.processId(), SIGCONT), 0);

        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false, false }));
        checkSettled();
        QVERIFY(Fixture::cameraIsFree(m_probe));
        lightTorch();
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
