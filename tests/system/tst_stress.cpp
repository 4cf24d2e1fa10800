// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Many clients toggling the torch at once, each with several calls in
// flight: every call is answered with a boolean, and the property always
// agrees with the last change signal.

#include "rig.h"

#include <QDBusPendingCallWatcher>
#include <QTest>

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
        : m_torch(Flashlight::ServiceName, Flashlight::ObjectPath, connection)
    {
        m_torch.setTimeout(60000);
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

private:
    void send()
    {
        ++m_sent;
        auto *call = new QDBusPendingCallWatcher(m_torch.toggleFlashlight(), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            if (call->isError())
                problems.append(call->error().name() + QStringLiteral(": ") + call->error().message());
            else if (reply.signature() != QLatin1String("b"))
                problems.append(QStringLiteral("reply of signature \"%1\"").arg(reply.signature()));
            done();
        });
    }

    void done()
    {
        ++answered;
        if (m_sent < CallsPerClient)
            send();
        emit replied();
    }

    FlashlightProxy m_torch;
    int m_sent = 0;
};

/*
 * Receives the change signals and, now and then, asks for the property on
 * the same connection. The service sends signals and answers in order, and
 * Qt delivers a callback's answer in its place among the signals (a
 * pending-call watcher made after the answer came may deliver it late), so
 * each answer must equal the last signal before it.
 */
class Observer : public QObject
{
    Q_OBJECT

public:
    explicit Observer(QDBusConnection connection)
        : m_connection(connection)
        , m_torch(Flashlight::ServiceName, Flashlight::ObjectPath, connection)
    {
        // Qt 6 finds a reply slot's argument type by its name, which only
        // registering gives it: unregistered, the first answer is dropped.
        qRegisterMetaType<QDBusVariant>();
        connect(&m_torch, &FlashlightProxy::flashlightOnChanged, this, [this](bool newOn) { changes.append(newOn); });
    }

    void sample()
    {
        ++requested;
        QDBusMessage get = QDBusMessage::createMethodCall(Flashlight::ServiceName, Flashlight::ObjectPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << Flashlight::Interface << Flashlight::OnProperty;
        if (!m_connection.callWithCallback(get, this, SLOT(answered(QDBusVariant)),
                                           SLOT(failed(QDBusError, QDBusMessage)), 60000))
            problems.append(QStringLiteral("Get not sent: ") + m_connection.lastError().message());
    }

    QList<bool> changes;
    bool last() const { return changes.isEmpty() ? false : changes.constLast(); }
    int requested = 0;
    int sampled = 0;
    QStringList problems;

private Q_SLOTS:
    void answered(const QDBusVariant &value)
    {
        ++sampled;
        const bool on = value.variant().toBool();
        if (on != last())
            problems.append(QStringLiteral("flashlightOn %1 after flashlightOnChanged(%2), sample %3")
                                    .arg(on)
                                    .arg(last())
                                    .arg(sampled));
    }

    void failed(const QDBusError &error, const QDBusMessage &)
    {
        ++sampled;
        problems.append(error.name() + QStringLiteral(": ") + error.message());
    }

private:
    QDBusConnection m_connection;
    FlashlightProxy m_torch;
};

class TestStress : public QObject
{
    Q_OBJECT

private:
    Rig *m_rig = nullptr;

private Q_SLOTS:
    void init()
    {
        m_rig = new Rig;
        QVERIFY(m_rig->start());
        QVERIFY(m_rig->startSystem());
    }

    void cleanup()
    {
        const bool managerEnded = m_rig->stop();
        delete m_rig;
        m_rig = nullptr;
        QVERIFY2(managerEnded, "the manager did not end cleanly on SIGTERM");
    }

    void concurrentTogglesStayConsistent()
    {
        Rig &system = *m_rig;
        QDBusConnection settings = system.bus().connect(QStringLiteral("settings"));
        QDBusConnection observed = system.bus().connect(QStringLiteral("observer"));
        Observer observer(observed);
        // Toggling only starts once the service has heard from the manager.
        QVERIFY(Rig::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), system.maxBrightness());

        QList<Toggler *> togglers;
        int replies = 0;
        for (int i = 0; i < Clients; ++i) {
            auto *toggler = new Toggler(system.bus().connect(QStringLiteral("client%1").arg(i)));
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
        qInfo("%d changes signalled, %d samples taken", int(observer.changes.size()), observer.sampled);
        // The first toggle alone puts the torch out.
        QVERIFY(!observer.changes.isEmpty());

        // With nothing left in flight, torch, property and the last signal
        // agree.
        QVERIFY(Rig::settle(observed));
        const QVariant on = Rig::flashlightOn(observed);
        QCoreApplication::processEvents();
        QCOMPARE(on, QVariant(observer.last()));
        // The guard writes a moment after the element reports.
        QTRY_COMPARE(system.brightness(), on.toBool() ? system.maxBrightness() : QByteArray("0"));

        // The torch still works, and gives the camera back when put out.
        if (!observer.last())
            QVERIFY(Rig::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), system.maxBrightness());
        QVERIFY(Rig::toggleUntil(settings, true));
        QTRY_COMPARE(system.brightness(), QByteArray("0"));
        QVERIFY(Rig::cameraIsFree(system.bus().connect(QStringLiteral("camera"))));
        QCOMPARE(system.service().state(), QProcess::Running);
        QCOMPARE(system.manager().state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestStress)
#include "tst_stress.moc"
