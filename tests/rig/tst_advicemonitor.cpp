// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "advicemonitor.h"
#include "testbus.h"

#include <protocol.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTest>

namespace Protocol = ResourcePolicy::Protocol;

/*
 * The rig's sign that a client has heard from a manager: an Advice from the
 * one to the other, seen as a monitor of a private bus. Each signal below
 * is a real one, sent by a connection of its own.
 */
class TestAdviceMonitor : public QObject
{
    Q_OBJECT

private:
    TestBus m_bus;

    QDBusConnection connection(const QString &name) { return m_bus.connect(name); }

    static QString unique(QDBusConnection connection) { return connection.baseService(); }

    static bool sendTo(QDBusConnection from, const QString &to, const QString &interface, const QString &member)
    {
        QDBusMessage signal = QDBusMessage::createTargetedSignal(to, Protocol::ObjectPath, interface, member);
        signal << 1u << QVariant::fromValue(QList<uint>{ 13 });
        return from.send(signal);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_bus.start()); }

    void seesOnlyAdviceFromTheSenderToTheDestination()
    {
        AdviceMonitor monitor(m_bus.address());
        QVERIFY(monitor.isValid());
        QDBusConnection manager = connection(QStringLiteral("manager")),
                        service = connection(QStringLiteral("service")),
                        stranger = connection(QStringLiteral("stranger"));

        // Not advice, or not to the service, or not from the manager.
        QVERIFY(sendTo(manager, unique(service), Protocol::Interface, Protocol::GrantedSignal));
        QVERIFY(sendTo(manager, unique(service), QStringLiteral("org.example.Other"), Protocol::AdviceSignal));
        QVERIFY(sendTo(manager, unique(stranger), Protocol::Interface, Protocol::AdviceSignal));
        QVERIFY(sendTo(stranger, unique(service), Protocol::Interface, Protocol::AdviceSignal));
        // The bus passes on one sender's messages in order: once this is
        // seen, so have the manager's before it. The stranger's own may
        // still be on the way.
        QVERIFY(sendTo(manager, unique(manager), Protocol::Interface, Protocol::AdviceSignal));
        QTRY_VERIFY(monitor.hasAdvised(unique(manager), unique(manager)));

        QVERIFY(monitor.hasAdvised(unique(manager), unique(stranger)));
        QTRY_VERIFY(monitor.hasAdvised(unique(stranger), unique(service)));
        QVERIFY(!monitor.hasAdvised(unique(manager), unique(service)));

        QVERIFY(sendTo(manager, unique(service), Protocol::Interface, Protocol::AdviceSignal));
        QTRY_VERIFY(monitor.hasAdvised(unique(manager), unique(service)));
    }

    // What came before the monitor is not the manager's answer to a client
    // that registers now.
    void knowsNothingFromBeforeItStarted()
    {
        QDBusConnection manager = connection(QStringLiteral("manager")),
                        service = connection(QStringLiteral("service"));
        QVERIFY(sendTo(manager, unique(service), Protocol::Interface, Protocol::AdviceSignal));
        // Once the bus has answered a later call, it has passed that on.
        QVERIFY(manager.interface()->isServiceRegistered(unique(service)).value());
        AdviceMonitor monitor(m_bus.address());
        QVERIFY(monitor.isValid());
        QVERIFY(sendTo(manager, unique(manager), Protocol::Interface, Protocol::AdviceSignal));
        QTRY_VERIFY(monitor.hasAdvised(unique(manager), unique(manager)));
        QVERIFY(!monitor.hasAdvised(unique(manager), unique(service)));
    }
};

QTEST_GUILESS_MAIN(TestAdviceMonitor)
#include "tst_advicemonitor.moc"
