// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "child.h"
#include "descriptorflood.h"
#include "managersignals.h"
#include "testbus.h"

#include <protocol.h>

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QTest>

#include <memory>

namespace Protocol = ResourcePolicy::Protocol;

namespace {

// Runs the manager program on a private test bus and checks it from the outside through D-Bus: its
// answers and errors, the signals each connection logs, and the order of messages on the wire as
// dbus-monitor prints them. initTestCase starts one shared manager and waits until it owns the
// service name. Each test opens its own named connections, and the helpers build the method calls
// and their argument lists. Test functions run in the order they are declared, so
// stopsCleanlyOnSigterm, which stops the shared manager, has to stay last; two tests start further
// managers of their own.
QDBusMessage managerCall(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call =
            QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath, Protocol::Interface, method);
    call.setArguments(arguments);
    return call;
}

// Register's arguments: the class, the types as an array of unsigned integers, and then two flags
// fixed at true and false.
QVariantList registration(const QString &applicationClass, const QList<uint> &types)
{
    return { applicationClass, QVariant::fromValue(types), true, false };
}

// QueryAdvice takes only the class and the types.
QVariantList question(const QString &applicationClass, const QList<uint> &types)
{
    return { applicationClass, QVariant::fromValue(types) };
}

} // namespace

class TestManager : public QObject
{
    Q_OBJECT

private:
    TestBus bus;
    std::unique_ptr<Child> manager;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(bus.start());
        manager = std::make_unique<Child>(QStringLiteral(MANAGER_PATH), QStringList(), bus.environment());
        QVERIFY(bus.waitForOwner(Protocol::ServiceName));
    }

    void registerIsAnsweredBeforeTheUnicastAdvice()
    {
        // Qt may hand a reply and a later signal to the application in either
        // order, so the order on the wire is read from a bus monitor.
        QDBusConnection owner = bus.connect(QStringLiteral("owner"));
        QDBusConnection other = bus.connect(QStringLiteral("other"));
        ManagerSignals ownerLog(owner);
        ManagerSignals otherLog(other);

        QProcess monitor;
        // With --profile each message becomes one tab-separated line whose first field gives its
        // kind, "mr" for a method return and "sig" for a signal.
        monitor.start(QStringLiteral("dbus-monitor"),
                      { QStringLiteral("--address"), bus.address(), QStringLiteral("--profile") });
        QVERIFY(monitor.waitForStarted());
        // Monitoring has begun once the owner's own traffic shows up.
        const QDBusMessage busPing = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        // Pings the bus daemon until a monitor line names the owner's unique name. A Register sent
        // before the monitor is capturing would leave its reply unseen, and the order check below
        // without data.
        QTRY_VERIFY([&] {
            owner.call(busPing);
            monitor.waitForReadyRead(100);
            while (monitor.canReadLine()) {
                if (QString::fromUtf8(monitor.readLine()).contains(owner.baseService()))
                    return true;
            }
            return false;
        }());

        const QDBusMessage registered =
                owner.call(managerCall(QStringLiteral("Register"), registration(Protocol::CameraClass, { 13 })));
        QCOMPARE(registered.type(), QDBusMessage::ReplyMessage);
        const QString id = registered.arguments().value(0).toString();
        // The Advice is addressed to the owner alone; the check on other at the end shows it
        // wasn't broadcast.
        QTRY_COMPARE(ownerLog.entries, (QStringList{ "Advice " + id + " [13]" }));

        // "mr <time> <serial> <sender> <destination> <reply serial>" and
        // "sig <time> <serial> <sender> <destination> <path> <interface> <member>"
        QStringList toOwner;
        const auto readUntilAdvice = [&] {
            while (monitor.canReadLine()) {
                const QStringList fields = QString::fromUtf8(monitor.readLine()).trimmed().split(QLatin1Char('\t'));
                // Skips partial lines, messages from the bus daemon and messages to anyone but the
                // owner, so only what reaches the owner is counted.
                if (fields.size() < 6 || fields.at(3) == QLatin1String("org.freedesktop.DBus")
                    || fields.at(4) != owner.baseService())
                    continue;
                if (fields.at(0) == QLatin1String("mr"))
                    toOwner.append(QStringLiteral("reply"));
                else if (fields.last() == QLatin1String("Advice"))
                    toOwner.append(QStringLiteral("Advice"));
            }
            // True once the Advice has been read. Until then QTRY_VERIFY calls it again, and it
            // goes on reading where it stopped.
            return toOwner.contains(QStringLiteral("Advice"));
        };
        QTRY_VERIFY(readUntilAdvice());
        // On the wire the Register reply has to come first, and the Advice after it.
        QCOMPARE(toOwner, (QStringList{ "reply", "Advice" }));
        monitor.kill();
        monitor.waitForFinished();

        // Anything broadcast before this answer would have reached the other
        // connection first.
        const QDBusMessage ping =
                QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath,
                                               QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        // The manager answers this ping only after what it sent earlier, so any broadcast Advice
        // would already have reached other. processEvents delivers it to otherLog before the
        // check.
        QCOMPARE(other.call(ping).type(), QDBusMessage::ReplyMessage);
        QCoreApplication::processEvents();
        QCOMPARE(otherLog.entries, QStringList());
    }

    // The first advice comes in the answer, and not again as a signal.
    void registerWithAdviceAnswersWithIt()
    {
        QDBusConnection owner = bus.connect(QStringLiteral("advised"));
        ManagerSignals ownerLog(owner);
        const QDBusMessage registered = owner.call(
                managerCall(QStringLiteral("RegisterWithAdvice"), registration(Protocol::CameraClass, { 13 })));
        // "uau" is the set id and the advised types, here all of them since nothing holds 13.
        QCOMPARE(registered.signature(), QStringLiteral("uau"));
        const uint id = registered.arguments().value(0).toUInt();
        QCOMPARE(qdbus_cast<QList<uint>>(registered.arguments().value(1)), QList<uint>{ 13 });
        // Answered after whatever the manager sent before.
        QCOMPARE(owner.call(managerCall(QStringLiteral("Acquire"), { id })).type(), QDBusMessage::ReplyMessage);
        // The log holds the Granted alone, with no Advice signal for the registration.
        QTRY_COMPARE(ownerLog.entries, QStringList{ QStringLiteral("Granted %1 [13]").arg(id) });

        // Asked without a set, another connection hears what one would be
        // advised, and the holder hears nothing of it.
        QDBusConnection asking = bus.connect(QStringLiteral("asking"));
        // Asked while the set above holds 13 as a Camera. Call outranks it and is advised both
        // types, in ascending order. Camera ties with the holder and gets none. Background asking
        // for 13 as well gets none of its types, not just 2. Background asking for 2 alone gets
        // it.
        const struct
        {
            QString applicationClass;
            QList<uint> types;
            QList<uint> advised;
        } questions[] = {
            { Protocol::CallClass, { 13, 2 }, { 2, 13 } },
            { Protocol::CameraClass, { 13 }, {} },
            { Protocol::BackgroundClass, { 2, 13 }, {} },
            { Protocol::BackgroundClass, { 2 }, { 2 } },
        };
        for (const auto &q : questions) {
            const QDBusMessage answer =
                    asking.call(managerCall(QStringLiteral("QueryAdvice"), question(q.applicationClass, q.types)));
            QCOMPARE(answer.signature(), QStringLiteral("au"));
            QCOMPARE(qdbus_cast<QList<uint>>(answer.arguments().value(0)), q.advised);
        }
        QCOMPARE(owner.call(managerCall(QStringLiteral("Release"), { id })).type(), QDBusMessage::ReplyMessage);
        QCoreApplication::processEvents();
        // Neither QueryAdvice nor Release changed what the owner's set is advised, so no signal
        // followed the Granted.
        QCOMPARE(ownerLog.entries, QStringList{ QStringLiteral("Granted %1 [13]").arg(id) });
        QCOMPARE(owner.call(managerCall(QStringLiteral("Unregister"), { id })).type(), QDBusMessage::ReplyMessage);
    }

    void badInputIsRefusedAndServingGoesOn()
    {
        QDBusConnection owner = bus.connect(QStringLiteral("owner"));
        QDBusConnection stranger = bus.connect(QStringLiteral("stranger"));
        ManagerSignals ownerLog(owner);
        const QDBusMessage registered =
                owner.call(managerCall(QStringLiteral("Register"), registration(Protocol::PlayerClass, { 1 })));
        QCOMPARE(registered.type(), QDBusMessage::ReplyMessage);
        // If another connection touches ownersSet, it gets UnknownSet, the same error as for an id
        // that doesn't exist.
        const uint ownersSet = registered.arguments().value(0).toUInt();

        const QString invalid = Protocol::ErrorInvalidArgs;
        const QString unknown = Protocol::ErrorUnknownSet;
        // An unknown or empty class, an empty type list, or a type of 32 or more gives
        // InvalidArgs. The ids 0 and 99999 name no set.
        const struct
        {
            QString method;
            QVariantList arguments;
            QString error;
        } cases[] = {
            { "Register", registration("radio", { 13 }), invalid },
            { "Register", registration("", { 13 }), invalid },
            { "Register", registration(Protocol::CameraClass, {}), invalid },
            { "Register", registration(Protocol::CameraClass, { 13, 32 }), invalid },
            { "RegisterWithAdvice", registration("radio", { 13 }), invalid },
            { "QueryAdvice", question("radio", { 13 }), invalid },
            { "QueryAdvice", question(Protocol::CameraClass, {}), invalid },
            { "QueryAdvice", question(Protocol::CameraClass, { 32 }), invalid },
            { "Acquire", { 99999u }, unknown },
            { "Release", { 0u }, unknown },
            { "Unregister", { 99999u }, unknown },
            { "Acquire", { ownersSet }, unknown },
            { "Release", { ownersSet }, unknown },
            { "Unregister", { ownersSet }, unknown },
        };
        for (const auto &c : cases) {
            const QDBusMessage reply = stranger.call(managerCall(c.method, c.arguments));
            QVERIFY2(reply.type() == QDBusMessage::ErrorMessage, qPrintable(c.method));
            QCOMPARE(reply.errorName(), c.error);
        }
        // Arguments of the wrong type never reach the manager's logic.
        QCOMPARE(stranger.call(managerCall(QStringLiteral("Acquire"), { QStringLiteral("1") })).type(),
                 QDBusMessage::ErrorMessage);

        // A connection has 1024 sets at most; the others are not affected.
        // Batches stay under the bus daemon's limit of pending calls.
        for (int batch = 0; batch < 16; ++batch) {
            QList<QDBusPendingCall> calls;
            for (int i = 0; i < 64; ++i)
                calls.append(stranger.asyncCall(
                        managerCall(QStringLiteral("Register"), registration(Protocol::BackgroundClass, { 2 }))));
            for (QDBusPendingCall &call : calls) {
                call.waitForFinished();
                QVERIFY2(!call.isError(), qPrintable(call.error().message()));
            }
        }
        const QDBusMessage overLimit =
                stranger.call(managerCall(QStringLiteral("Register"), registration(Protocol::BackgroundClass, { 2 })));
        QCOMPARE(overLimit.errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));

        // The owner is still served on its own connection after the stranger hit the limit. Its
        // log shows the Advice from its registration before this Granted.
        QCOMPARE(owner.call(managerCall(QStringLiteral("Acquire"), { ownersSet })).type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE(ownerLog.entries,
                     (QStringList{ QStringLiteral("Advice %1 [1]").arg(ownersSet),
                                   QStringLiteral("Granted %1 [1]").arg(ownersSet) }));
    }

    void secondManagerOrNoBusExitsWithOne()
    {
        // Started while the shared manager owns the name, this one exits with status 1.
        Child second(QStringLiteral(MANAGER_PATH), QStringList(), bus.environment());
        QVERIFY(second.process.waitForFinished());
        QCOMPARE(second.process.exitCode(), 1);

        QProcessEnvironment noBus = bus.environment();
        // A bus address whose socket doesn't exist, so connecting fails and this manager also
        // exits with 1.
        noBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        Child lonely(QStringLiteral(MANAGER_PATH), QStringList(), noBus);
        QVERIFY(lonely.process.waitForFinished());
        QCOMPARE(lonely.process.exitCode(), 1);
        // Neither failed start touched the shared manager.
        QCOMPARE(manager->process.state(), QProcess::Running);
    }

    // Each on a bus of its own, with nothing else on it.
    void endsWithStatusZero_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("its bus daemon killed") << QStringLiteral("bus killed");
        QTest::newRow("idle with no set") << QStringLiteral("idle");
        QTest::newRow("a call it has no room for") << QStringLiteral("descriptors");
    }

    void endsWithStatusZero()
    {
        QFETCH(QString, ending);
        // A bus of its own, held by pointer so the "bus killed" row can destroy it mid-test.
        auto ownBus = std::make_unique<TestBus>();
        QVERIFY(ownBus->start());
        const bool idle = ending == QLatin1String("idle");
        // Only the idle row gives an idle timeout of 1; the other rows pass 0 and end for their
        // own reason.
        Child manager(QStringLiteral(MANAGER_PATH),
                      { QStringLiteral("--idle-timeout"), idle ? QStringLiteral("1") : QStringLiteral("0") },
                      ownBus->environment());
        QVERIFY(ownBus->waitForOwner(Protocol::ServiceName));

        // That a set keeps it from idling out is seen where the bus starts it.
        if (ending == QLatin1String("bus killed")) {
            ownBus.reset();
        } else if (ending == QLatin1String("descriptors")) {
            // Leaves the manager process few free file descriptors and then sends a Release built
            // by DescriptorFlood::overloaded. The manager must end normally with status 0, not
            // crash.
            QVERIFY(DescriptorFlood::leaveLittleRoom(pid_t(manager.process.processId())));
            const QDBusMessage release = QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath,
                                                                        Protocol::Interface, QStringLiteral("Release"));
            QVERIFY(ownBus->connect(QStringLiteral("sender")).send(DescriptorFlood::overloaded(release)));
        }
        // Waits up to 30 s, which covers the one-second idle timeout.
        QVERIFY(manager.process.waitForFinished(30000));
        QCOMPARE(manager.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(manager.process.exitCode(), 0);
    }

    void stopsCleanlyOnSigterm()
    {
        // terminate() sends SIGTERM. The manager must end with status 0 and give up its name.
        manager->process.terminate();
        QVERIFY(manager->process.waitForFinished());
        QCOMPARE(manager->process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(manager->process.exitCode(), 0);
        QVERIFY(bus.waitForOwner(Protocol::ServiceName, false));
    }
};

// QTEST_GUILESS_MAIN makes a QCoreApplication, whose event loop processEvents and QTRY use to
// deliver D-Bus messages.
QTEST_GUILESS_MAIN(TestManager)
#include "tst_manager.moc"
