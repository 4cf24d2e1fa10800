// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The service while the resource policy manager dies, comes back or hangs,
// while its pipeline or its bus fails, when the phone sleeps under the lit
// torch, and when a lighting comes to nothing.

#include "descriptorflood.h"
#include "emulation.h"
#include "ledguards.h"
#include "rig.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QTest>

#include <cerrno>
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

    // The locks that the logind stand-in granted and has not seen released.
    int locksHeld() const
    {
        int held = 0;
        for (const QByteArray &line : m_rig->logindLog().split('\n'))
            held += int(line.startsWith("inhibit ")) - int(line.startsWith("released "));
        return held;
    }

    // With nothing left in flight, torch, property, the last signal and a
    // client's cache agree.
    void checkSettled()
    {
        QVERIFY(Rig::settle(m_client));
        const QVariant on = Rig::flashlightOn(m_client);
        QCOMPARE(on, QVariant(m_rig->lastChange()));
        // The guard writes a moment after the element reports.
        QTRY_COMPARE(m_rig->brightness(), on.toBool() ? m_rig->maxBrightness() : QByteArray("0"));
        QTRY_COMPARE(m_rig->cachedFlashlightOn(), on);
    }

private Q_SLOTS:
    void init()
    {
        m_rig = new Rig;
        QVERIFY(m_rig->start());
    }

    void cleanup()
    {
        // PropertiesChanged came with each change of the torch, and only
        // then: judged once the rig is down, so that a failure leaves nothing
        // running.
        const bool agreed = QTest::qWaitFor([this] { return m_rig->propertyChanges() == m_rig->transitions(); });
        const QList<bool> propertyChanges = m_rig->propertyChanges();
        const QList<bool> changes = m_rig->transitions();
        const bool managerEnded = m_rig->stop();
        m_client = m_probe = QDBusConnection(QString());
        delete m_rig;
        m_rig = nullptr;
        QVERIFY2(managerEnded, "the manager did not end cleanly on SIGTERM");
        if (!agreed)
            QCOMPARE(propertyChanges, changes);
    }

    void managerKilledWhileLitAndRestarted()
    {
        QVERIFY(start());
        QVERIFY(m_rig->lightTorch());
        const qint64 servicePid = m_rig->service().processId();

        m_rig->manager().kill();
        QVERIFY(m_rig->manager().waitForFinished());
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        // Nobody grants the camera now.
        const QDBusReply<bool> refused = Rig::toggle(m_client);
        QVERIFY(refused.isValid());
        QCOMPARE(refused.value(), false);

        // A manager that logs nothing: that the service found it shows on
        // the bus alone, and one toggle lights.
        m_rig->insertEnvironment(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*=false"));
        QVERIFY(m_rig->startManager());
        QVERIFY(m_rig->lightTorch());
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false, true, false }));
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
        QVERIFY(m_rig->lightTorch());
        QCOMPARE(m_rig->service().state(), QProcess::Running);
    }

    // A manager that stops answering must not stall the service: every call
    // is answered while it is stopped, and once it goes on the service ends
    // up in one consistent state, still working.
    void stoppedManagerDoesNotStallTheService()
    {
        QVERIFY(start());
        QVERIFY(m_rig->lightTorch());
        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);

        const int rounds = 25;
        FlashlightProxy torch(Flashlight::ServiceName, Flashlight::ObjectPath, m_client);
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

    // A manager that never answers holds the service's start up for 2 s
    // at most: the service takes its name while the manager is stopped,
    // refuses until the manager's advice comes, and lights on the first
    // toggle after it.
    void managerStoppedAtTheServiceStart()
    {
        QVERIFY(m_rig->startManager());
        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);
        QVERIFY(m_rig->startService());
        m_client = m_rig->client();
        const QDBusReply<bool> refused = Rig::toggle(m_client);
        QVERIFY(refused.isValid());
        QCOMPARE(refused.value(), false);

        QCOMPARE(::kill(m_rig->manager().processId(), SIGCONT), 0);
        QVERIFY(Rig::settle(m_client));
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->brightness(), m_rig->maxBrightness());
    }

    // The LED is not the service's to write and logind refuses to: the
    // plug-in tells so from its worker after the pipeline has started.
    void pipelineErrorWhileLit()
    {
        QVERIFY(m_rig->startLogind({ QStringLiteral("--refuse") }));
        QVERIFY(QFile::setPermissions(m_rig->led().file(QStringLiteral("brightness")),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // Root writes any file, unless it lacks the capability to.
        QStringList wrapper;
        if (geteuid() == 0)
            wrapper = QStringList{ "setpriv", "--bounding-set=-dac_override,-dac_read_search" };
        QVERIFY(start(wrapper));

        // Through a worker thread and another bus: slow under load.
        const int timeoutMs = 20000;
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->changes(), QList<bool>({ true, false }), timeoutMs);
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        QVERIFY(Rig::cameraIsFree(m_probe));
        const QByteArray log = m_rig->serviceLog();
        QCOMPARE(log.count("flashlight gstreamer element \"src\" error: "), 1);
        QVERIFY2(log.contains("\"Could not light the torch LED \\\"led\\\": its brightness is not writable"), log);

        // Nothing is left of the failure: the next toggle tries again.
        QCOMPARE(Rig::toggle(m_client).value(), true);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->changes(), QList<bool>({ true, false, true, false }), timeoutMs);
        QCOMPARE(m_rig->brightness(), QByteArray("0"));
    }

    // While lit the service's guard holds logind's locks, and only then. A
    // sleep that comes anyway puts the torch out as a failure does; the
    // locks outlive the service until its guard has put the torch out.
    void sleepWhileLit()
    {
        QVERIFY(start());
        QVERIFY(m_rig->lightTorch());
        QTRY_COMPARE(locksHeld(), 2);
        const QByteArray log = m_rig->logindLog();
        QVERIFY2(log.contains("inhibit block sleep:idle \"Torch\" \"The torch is lit\" pipe:["), log);
        const pid_t service = pid_t(m_rig->service().processId());
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(service)).size(), 1);
        // logind writes its line before the descriptor reaches the guard.
        for (const QByteArray &line : log.split('\n')) {
            if (line.startsWith("inhibit "))
                QTRY_COMPARE(LedGuards::closeOnExec(guards.first(), line.mid(line.indexOf("pipe:["))),
                             QList<bool>{ true });
        }
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(locksHeld(), 0);

        QVERIFY(m_rig->lightTorch());
        QTRY_COMPARE(locksHeld(), 2);
        m_rig->logind().write("sleep\n");
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false, true, false }));
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        QCOMPARE(m_rig->brightness(), QByteArray("0"));
        QVERIFY(Rig::cameraIsFree(m_probe));
        QVERIFY2(m_rig->serviceLog().contains("error: \"The phone is going to sleep: the torch was put out.\""),
                 m_rig->serviceLog());
        QTRY_COMPARE(locksHeld(), 0);

        // A grant that lands while the phone goes to sleep lights nothing:
        // the new element's guard hears of the sleep before its first write,
        // and the service reports the torch off once the element says so.
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false, true, false, true, false }));
        QTRY_VERIFY(Rig::cameraIsFree(m_probe));
        QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
        QCOMPARE(m_rig->serviceLog().count("error: \"The phone is going to sleep: the torch was put out.\""), 2);
        QCOMPARE(m_rig->brightness(), QByteArray("0"));
        QCOMPARE(locksHeld(), 0);

        m_rig->logind().write("wake\n");
        // Until then nothing lights.
        QTRY_VERIFY(m_rig->logindLog().contains("preparing for sleep false"));

        // After resume the next toggle lights it again.
        QVERIFY(m_rig->lightTorch());
        QTRY_COMPARE(locksHeld(), 2);
        QTRY_COMPARE((guards = LedGuards::of(service)).size(), 1);
        QCOMPARE(::kill(guards.first(), SIGSTOP), 0);
        QCOMPARE(::kill(service, SIGKILL), 0);
        QVERIFY(m_rig->service().waitForFinished());
        QCOMPARE(locksHeld(), 2);
        QCOMPARE(::kill(guards.first(), SIGCONT), 0);
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(locksHeld(), 0);
    }

    // A camera holds the flash as the torch goes out: the guard puts it out
    // once it can and puts its trigger back, and is done with it. The
    // trigger that the user clears since stays cleared, and the torch
    // stays lit while on, however often it goes on and off.
    void refusedPutOutIsCarriedOutOnce()
    {
        const LedTestBed &phone = m_rig->usePhone({ { "white:flash", "platform/led-controller", 255, true } });
        m_rig->insertEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(WRITEFAULT " libumockdev-preload.so.0"));
        QVERIFY(phone.write("white:flash", "trigger", "none [timer]\n"));
        QVERIFY(start());
        QVERIFY(Rig::toggleUntil(m_client, true));
        QTRY_COMPARE(phone.read("white:flash", "brightness"), QByteArray("255"));
        phone.failWrites("white:flash", "brightness", EBUSY);
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        // The element is gone by the time the guard fails: the guard says so.
        QTRY_VERIFY(m_rig->serviceLog().contains("torch LED \"white:flash\": cannot put it out, retrying"));
        phone.clearFaults();
        QTRY_COMPARE(phone.read("white:flash", "trigger"), QByteArray("timer"));
        QCOMPARE(phone.read("white:flash", "brightness"), QByteArray("0"));

        QVERIFY(phone.write("white:flash", "trigger", "[none] timer\n"));
        for (int i = 0; i < 10; ++i) {
            QVERIFY(Rig::toggleUntil(m_client, true));
            QTRY_COMPARE(m_rig->changes().size(), 3 + 2 * i);
            QTRY_COMPARE(phone.read("white:flash", "brightness"), QByteArray("255"));
            QVERIFY(Rig::toggleUntil(m_client, true));
            QTRY_COMPARE(m_rig->changes().size(), 4 + 2 * i);
            QTRY_COMPARE(phone.read("white:flash", "brightness"), QByteArray("0"));
            // Once out, the guard has nothing more to write back.
            QTest::qWait(50);
            QCOMPARE(phone.read("white:flash", "trigger"), QByteArray("[none] timer"));
        }
        QCOMPARE(m_rig->lastChange(), false);
    }

    // Without its bus nobody could put the torch out: the service puts it
    // out and ends, whether the bus daemon died or libdbus dropped the
    // connection for a message it could not read at all.
    void busLostWhileLit_data()
    {
        QTest::addColumn<bool>("killBus");
        QTest::newRow("bus daemon killed") << true;
        QTest::newRow("descriptors the service has no room for") << false;
    }

    void busLostWhileLit()
    {
        QFETCH(bool, killBus);
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers read memory they are unsure of through a pipe of
        // their own, which needs descriptors too: with none left they report
        // a bad object where there is none.
        if (!killBus)
            QSKIP("the sanitizers' runtime shares the service's limit of descriptors");
#endif
        QVERIFY(start());
        const QString emulator = Emulation::emulatorOf(m_rig->service().processId());
        if (!killBus && !emulator.isEmpty())
            QSKIP(qPrintable(emulator + QStringLiteral(" runs the service: its own descriptors share the limit")));
        QVERIFY(m_rig->lightTorch());
        if (killBus) {
            const QDBusReply<uint> daemon = m_client.interface()->servicePid(QStringLiteral("org.freedesktop.DBus"));
            QVERIFY(daemon.isValid());
            QCOMPARE(::kill(pid_t(daemon.value()), SIGKILL), 0);
        } else {
            QVERIFY(DescriptorFlood::leaveLittleRoom(pid_t(m_rig->service().processId())));
            QVERIFY(m_client.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
            const QDBusMessage call =
                    QDBusMessage::createMethodCall(Flashlight::ServiceName, Flashlight::ObjectPath,
                                                   Flashlight::Interface, QStringLiteral("toggleFlashlight"));
            QCOMPARE(m_client.call(DescriptorFlood::overloaded(call)).type(), QDBusMessage::ErrorMessage);
        }
        QVERIFY(m_rig->service().waitForFinished(60000));
        QCOMPARE(m_rig->service().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_rig->service().exitCode(), 0);
        // Its guard puts the torch out a moment after.
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QVERIFY2(m_rig->serviceLog().contains("lost the session bus connection"), m_rig->serviceLog());
        // The manager ends on its own as well: a SIGTERM from the rig would
        // catch it on its way out.
        if (killBus) {
            // It may have ended while the service was still on its way out.
            QVERIFY(m_rig->manager().state() == QProcess::NotRunning || m_rig->manager().waitForFinished(60000));
            QCOMPARE(m_rig->manager().exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_rig->manager().exitCode(), 0);
        }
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
        m_rig->insertEnvironment(missing, m_rig->path(QStringLiteral("none")));
        QVERIFY(start());

        for (int attempt = 1; attempt <= 2; ++attempt) {
            QVERIFY(attempt == 1 ? Rig::toggleUntil(m_client, true) : Rig::toggle(m_client).value());
            QTRY_COMPARE(m_rig->serviceLog().count(warning), attempt);
            QCOMPARE(Rig::flashlightOn(m_client), QVariant(false));
            QVERIFY(Rig::cameraIsFree(m_probe));
        }
        QVERIFY(m_rig->changes().isEmpty());
    }

    // On, then off before the manager answers, once or in a storm: each
    // late grant finds the torch unwanted and is given back. Each also
    // brings flashlightOnChanged(false), as ever; PropertiesChanged tells
    // of the one change alone.
    void togglesBeforeTheGrant_data()
    {
        QTest::addColumn<int>("pairs");
        QTest::newRow("once") << 1;
        QTest::newRow("100 pairs") << 100;
    }

    void togglesBeforeTheGrant()
    {
        QFETCH(int, pairs);
        QVERIFY(start());
        QVERIFY(m_rig->lightTorch());
        QVERIFY(Rig::toggle(m_client).value());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));

        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);
        for (int i = 0; i < pairs; ++i) {
            QCOMPARE(Rig::toggle(m_client).value(), true);
            const QDBusReply<bool> second = Rig::toggle(m_client);
            QVERIFY(second.isValid());
            QCOMPARE(second.value(), false);
        }
        QCOMPARE(::kill(m_rig->manager().processId(), SIGCONT), 0);

        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }) + QVector<bool>(pairs, false).toList());
        checkSettled();
        QVERIFY(m_rig->catchUpPropertyChanges());
        QCOMPARE(m_rig->propertyChanges(), QList<bool>({ true, false }));
        QVERIFY(Rig::cameraIsFree(m_probe));
        QVERIFY(m_rig->lightTorch());
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
