// The service while the resource policy manager dies, comes back or hangs.

#include "systemfixture.h"

#include <QDBusPendingCall>

#include <csignal>

using namespace System;

// Each test gets a new Fixture from init. m_client carries the calls and feeds flashlightOnChanged
// into m_changes, and cleanup disposes of both.
class TestFaults : public QObject
{
    Q_OBJECT

private:
    Fixture *m_system = nullptr;
    // An unnamed, unconnected connection until init replaces it.
    QDBusConnection m_client{ QString() };
    ChangeRecorder m_changes;

    void lightTorch()
    {
        // Retries because the service answers false until the manager's availability report has
        // reached it.
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), MaxBrightness);
        QTRY_COMPARE(m_changes.last(), true);
        QCOMPARE(Fixture::flashlightOn(m_client), QVariant(true));
    }

    // With nothing left in flight, torch, property and the last signal agree.
    void checkSettled()
    {
        // Once settle returns true, nothing is in flight, so the property read next is the final
        // one.
        QVERIFY(Fixture::settle(m_client));
        const QVariant on = Fixture::flashlightOn(m_client);
        // last() is false when no signal came, which matches a torch that never lit.
        QCOMPARE(on, QVariant(m_changes.last()));
        QCOMPARE(m_system->brightness(), on.toBool() ? MaxBrightness : QByteArray("0"));
    }

private Q_SLOTS:
    void init()
    {
        m_system = new Fixture;
        QVERIFY(m_system->init());
        QVERIFY(m_system->startSystem());
        m_client = m_system->bus.connect(QStringLiteral("settings"));
        QVERIFY(m_client.connect(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOnChanged"),
                                 &m_changes, SLOT(record(bool))));
        // Cleared so a test counts only the signals that follow its own steps.
        m_changes.values.clear();
    }

    void cleanup()
    {
        // A failed check inside Fixture::cleanup returns only from that function, so the
        // connection and the fixture are still released below.
        m_system->cleanup();
        // Dropped before the fixture that owns its bus is deleted.
        m_client = QDBusConnection(QString());
        delete m_system;
        m_system = nullptr;
    }

    void managerKilledWhileLitAndRestarted()
    {
        lightTorch();
        // Kept to show that the service survives the manager's death rather than being restarted.
        const qint64 servicePid = m_system->service.processId();

        // SIGKILL gives the manager no chance to release anything; the service must notice the
        // loss and put the torch out itself.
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
        // After the restart, lighting works again and the next toggle (answered true) puts the
        // torch out, giving the four-value sequence.
        lightTorch();
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false, true, false }));
        QCOMPARE(m_system->service.processId(), servicePid);
        QCOMPARE(m_system->service.state(), QProcess::Running);
    }

    void managerKilledWhileAnAcquireIsPending()
    {
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_changes.last(), true);
        QVERIFY(Fixture::toggleUntil(m_client, true));
        QTRY_COMPARE(m_system->brightness(), QByteArray("0"));

        // Freezes the manager so the service's acquire stays unanswered.
        QCOMPARE(::kill(m_system->manager.processId(), SIGSTOP), 0);
        const QDBusMessage pending = Fixture::toggle(m_client);
        // The service accepts the toggle at once, without waiting for the grant.
        QCOMPARE(pending.arguments().value(0), QVariant(true));
        m_system->manager.kill();
        QVERIFY(m_system->manager.waitForFinished());
        // No grant ever came, so the property and the LED stay off.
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
        lightTorch();
        QCOMPARE(::kill(m_system->manager.processId(), SIGSTOP), 0);

        // 25 rounds send 50 calls, each with a 20 s timeout; every toggle must still get a boolean
        // reply ("b") while the manager is frozen.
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
        // Resuming lets the manager handle every queued request; checkSettled then checks that
        // they all agree in the end.
        QCOMPARE(::kill(m_system->manager.processId(), SIGCONT), 0);

        checkSettled();
        QVERIFY(Fixture::toggleUntil(m_client, true));
        checkSettled();
        QCOMPARE(m_system->service.state(), QProcess::Running);
        QCOMPARE(m_system->manager.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
