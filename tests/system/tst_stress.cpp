// Many clients toggling the torch at once, each with several calls in
// flight: every call is answered with a boolean, and the property always
// agrees with the last change signal.

#include "systemfixture.h"

using namespace System;

namespace {

const int Clients = 8;
const int CallsPerClient = 1000;
const int InFlight = 4;
const int RepliesPerSample = 50;

} // namespace

// One client connection working through its calls, a few at a time.
class Toggler : public QObject
{
    Q_OBJECT

public:
    explicit Toggler(QDBusConnection connection)
        : m_connection(connection)
    {
    }

    void start()
    {
        for (int i = 0; i < InFlight; ++i)
            send();
    }

    int answered = 0;
    QStringList problems;

Q_SIGNALS:
    void replied();

private Q_SLOTS:
    void onReply(const QDBusMessage &reply)
    {
        if (reply.signature() != QLatin1String("b"))
            problems.append(QStringLiteral("reply of signature \"%1\"").arg(reply.signature()));
        done();
    }

    void onError(const QDBusError &error)
    {
        problems.append(error.name() + QStringLiteral(": ") + error.message());
        done();
    }

private:
    void send()
    {
        ++m_sent;
        m_connection.callWithCallback(serviceCall(QStringLiteral("toggleFlashlight")), this,
                                      SLOT(onReply(QDBusMessage)), SLOT(onError(QDBusError)), 60000);
    }

    void done()
    {
        ++answered;
        if (m_sent < CallsPerClient)
            send();
        emit replied();
    }

    QDBusConnection m_connection;
    int m_sent = 0;
};

/*
 * Receives the change signals and, now and then, asks for the property on
 * the same connection. Signals and answers are delivered in the order the
 * service sent them, so each answer must equal the last signal before it.
 */
class Observer : public QObject
{
    Q_OBJECT

public:
    explicit Observer(QDBusConnection connection)
        : m_connection(connection)
    {
        connection.connect(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOnChanged"), this,
                           SLOT(record(bool)));
    }

    void sample()
    {
        ++requested;
        m_connection.callWithCallback(getFlashlightOn(), this, SLOT(onValue(QDBusMessage)),
                                      SLOT(onError(QDBusError)), 60000);
    }

    ChangeRecorder changes;
    int requested = 0;
    int sampled = 0;
    QStringList problems;

private Q_SLOTS:
    void record(bool newOn) { changes.record(newOn); }

    void onValue(const QDBusMessage &reply)
    {
        ++sampled;
        const bool on = qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
        if (on != changes.last())
            problems.append(QStringLiteral("flashlightOn %1 after flashlightOnChanged(%2), sample %3")
                                .arg(on)
                                .arg(changes.last())
                                .arg(sampled));
    }

    void onError(const QDBusError &error)
    {
        ++sampled;
        problems.append(error.name() + QStringLiteral(": ") + error.message());
    }

private:
    QDBusConnection m_connection;
};

class TestStress : public QObject
{
    Q_OBJECT

private:
    Fixture *m_system = nullptr;

private Q_SLOTS:
    void init()
    {
        m_system = new Fixture;
        QVERIFY(m_system->init());
        QVERIFY(m_system->startSystem());
    }

    void cleanup()
    {
        m_system->cleanup();
        delete m_system;
        m_system = nullptr;
    }

    void concurrentTogglesStayConsistent()
    {
        Fixture &system = *m_system;
        QDBusConnection settings = system.bus.connect(QStringLiteral("settings"));
        QDBusConnection observed = system.bus.connect(QStringLiteral("observer"));
        Observer observer(observed);
        // Toggling only starts once the service has heard from the manager.
        QVERIFY(Fixture::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), MaxBrightness);

        QList<Toggler *> togglers;
        int replies = 0;
        for (int i = 0; i < Clients; ++i) {
            auto *toggler = new Toggler(system.bus.connect(QStringLiteral("client%1").arg(i)));
            toggler->setParent(&observer);
            togglers.append(toggler);
            connect(toggler, &Toggler::replied, &observer, [&] {
                if (++replies % RepliesPerSample == 0)
                    observer.sample();
            });
        }
        for (Toggler *toggler : qAsConst(togglers))
            toggler->start();

        QTRY_VERIFY_WITH_TIMEOUT(replies == Clients * CallsPerClient, 240000);
        QTRY_COMPARE(observer.sampled, observer.requested);
        for (Toggler *toggler : qAsConst(togglers)) {
            QCOMPARE(toggler->answered, CallsPerClient);
            QVERIFY2(toggler->problems.isEmpty(), qPrintable(toggler->problems.join('\n')));
        }
        QCOMPARE(observer.requested, Clients * CallsPerClient / RepliesPerSample);
        QVERIFY2(observer.problems.isEmpty(), qPrintable(observer.problems.join('\n')));
        qInfo("%d changes signalled, %d samples taken", int(observer.changes.values.size()), observer.sampled);
        // The first toggle alone puts the torch out.
        QVERIFY(!observer.changes.values.isEmpty());

        // With nothing left in flight, torch, property and the last signal
        // agree.
        QVERIFY(Fixture::settle(observed));
        const QVariant on = Fixture::flashlightOn(observed);
        QCoreApplication::processEvents();
        QCOMPARE(on, QVariant(observer.changes.last()));
        QCOMPARE(system.brightness(), on.toBool() ? MaxBrightness : QByteArray("0"));

        // The torch still works, and gives the camera back when put out.
        if (!observer.changes.last())
            QVERIFY(Fixture::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), MaxBrightness);
        QVERIFY(Fixture::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), QByteArray("0"));
        QDBusConnection camera = system.bus.connect(QStringLiteral("camera"));
        ManagerSignals cameraSignals(camera);
        const QDBusMessage registered = camera.call(managerCall(
            QStringLiteral("Register"),
            { QStringLiteral("background"), QVariant::fromValue(QList<uint>{ 13 }), true, false }));
        QCOMPARE(registered.type(), QDBusMessage::ReplyMessage);
        const uint set = registered.arguments().value(0).toUInt();
        QCOMPARE(camera.call(managerCall(QStringLiteral("Acquire"), { set })).type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY(cameraSignals.entries.contains(QStringLiteral("Granted %1 [13]").arg(set)));
        QCOMPARE(system.service.state(), QProcess::Running);
        QCOMPARE(system.manager.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestStress)
#include "tst_stress.moc"
