// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Malformed and hostile bus traffic against the service and the resource
// policy manager, while the torch is lit and another application holds a
// resource of its own: every call is refused, nothing changes, and both go
// on answering.

#include "rig.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QTest>

#include <velto/busguard.h>

#include <unistd.h>

namespace {

const QString &InvalidArgs = Protocol::ErrorInvalidArgs;
const QString &UnknownSet = Protocol::ErrorUnknownSet;
const QString LimitsExceeded = QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");
const QString BusInterface = QStringLiteral("org.freedesktop.DBus");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Set for a copy of this program that floods and leaves: "<witness> <set> <set>".
const char LeaverVariable[] = "TST_HOSTILE_LEAVER";

QVariantList registration(const QString &applicationClass, const QList<uint> &types, bool alwaysReply = true)
{
    return { applicationClass, QVariant::fromValue(types), alwaysReply, false };
}

// Calls made by hand: the proxy would send only what the interface allows.
QDBusMessage callAt(const QString &path, const QString &interface, const QString &member,
                    const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(Flashlight::ServiceName, path, interface, member);
    call.setArguments(arguments);
    return call;
}

QDBusMessage serviceCall(const QString &member, const QVariantList &arguments = {},
                         const QString &interface = Flashlight::Interface)
{
    return callAt(Flashlight::ObjectPath, interface, member, arguments);
}

QDBusMessage managerCall(const QString &member, const QVariantList &arguments = {})
{
    return Rig::managerCall(member, arguments);
}

QList<uint> repeated(uint type, int count)
{
    return QVector<uint>(count, type).toList();
}

struct HostileCall
{
    HostileCall(const char *what, const QDBusMessage &message, const QString &error = QString())
        : what(what)
        , message(message)
        , error(error)
    {
    }
    const char *what;
    QDBusMessage message;
    QString error; // empty: any error
};

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

public:
    // A client process that floods the manager and the service, then goes
    // with every answer still to come. Exits with 0 once all has been sent.
    [[noreturn]] static void floodAndLeave(const QByteArray &sets)
    {
        const QList<QByteArray> fields = sets.split(' ');
        TestHostile test;
        test.m_witnessName = QString::fromLatin1(fields.value(0));
        test.m_witnessSet = fields.value(1).toUInt();
        test.m_probeSet = fields.value(2).toUInt();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !flood(bus, test.floodCalls(), nullptr))
            ::_exit(1);
        // A round trip: what went before it is on the bus.
        bus.interface()->isServiceRegistered(Flashlight::ServiceName);
        ::_exit(0);
    }

private:
    Rig *m_rig = nullptr;
    QDBusConnection m_settings{ QString() };
    QDBusConnection m_witness{ QString() };
    QDBusConnection m_probe{ QString() };
    QDBusConnection m_stranger{ QString() };
    ManagerSignals *m_witnessSignals = nullptr;
    ManagerSignals *m_probeSignals = nullptr;
    uint m_witnessSet = 0;
    uint m_probeSet = 0;
    QString m_witnessName;

    static uint registerSet(QDBusConnection connection, const QString &applicationClass, uint type,
                            bool alwaysReply = true)
    {
        const QDBusMessage reply = connection.call(
                managerCall(Protocol::RegisterMethod, registration(applicationClass, { type }, alwaysReply)));
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toUInt() : 0;
    }

    // The torch is lit and says so, no change was signalled, the witness
    // still holds its grant, and the service still holds the camera (a
    // probe set of the same class is not advised it).
    void checkUnchanged(const char *after)
    {
        QCoreApplication::processEvents();
        QVERIFY2(m_rig->brightness() == m_rig->maxBrightness(), after);
        QVERIFY2(Rig::flashlightOn(m_settings) == QVariant(true), after);
        QVERIFY2(m_rig->changes() == QList<bool>{ true }, after);
        QVERIFY2(m_rig->propertyChanges() == QList<bool>{ true }, after);
        QVERIFY2(m_rig->cachedFlashlightOn() == QVariant(true), after);

        const QString granted = QStringLiteral("Granted %1 [1]").arg(m_witnessSet);
        const int grantsBefore = m_witnessSignals->count(granted);
        const QDBusMessage acquired = m_witness.call(managerCall(Protocol::AcquireMethod, { m_witnessSet }));
        QVERIFY2(acquired.type() == QDBusMessage::ReplyMessage, after);
        QTRY_VERIFY2(m_witnessSignals->count(granted) == grantsBefore + 1, after);
        QVERIFY2(!m_witnessSignals->entries.contains(QStringLiteral("Lost %1").arg(m_witnessSet)), after);
        QVERIFY2(m_probeSignals->entries == QStringList{ QStringLiteral("Advice %1 []").arg(m_probeSet) },
                 qPrintable(QStringLiteral("%1: %2").arg(after, m_probeSignals->entries.join(", "))));
        QVERIFY2(m_rig->service().state() == QProcess::Running, after);
        QVERIFY2(m_rig->manager().state() == QProcess::Running, after);
    }

    void expectRefused(QDBusConnection connection, const QList<HostileCall> &calls)
    {
        for (const HostileCall &c : calls) {
            // Megabytes take a while through a loaded bus.
            const QDBusMessage reply = connection.call(c.message, QDBus::Block, 60000);
            QVERIFY2(reply.type() == QDBusMessage::ErrorMessage, c.what);
            if (!c.error.isEmpty()) {
                QVERIFY2(reply.errorName() == c.error,
                         qPrintable(QStringLiteral("%1: %2").arg(c.what, reply.errorName())));
                // The manager's own errors do not echo huge input.
                QVERIFY2(reply.errorMessage().size() < 1000, c.what);
            }
            checkUnchanged(c.what);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The rows of long texts would only slow a flood down.
    enum Rows { WithLong, WithoutLong };

    QList<HostileCall> serviceCalls(Rows rows = WithLong) const
    {
        const QString toggle = QStringLiteral("toggleFlashlight");
        const QString other = QStringLiteral("com.velto.settings.system.flashlight.Other");
        const QString on = Flashlight::OnProperty;
        const auto properties = [](const char *member, const QVariantList &arguments) {
            return serviceCall(QLatin1String(member), arguments, PropertiesInterface);
        };
        const auto value = [](const QVariant &v) { return QVariant::fromValue(QDBusVariant(v)); };
        QList<HostileCall> calls = {
            { "toggleFlashlight(s)", serviceCall(toggle, { QStringLiteral("on") }) },
            { "toggleFlashlight(b)", serviceCall(toggle, { true }) },
            { "toggleFlashlight on another interface", serviceCall(toggle, {}, other) },
            { "toggleFlashlight at /", callAt(QStringLiteral("/"), Flashlight::Interface, toggle) },
            { "toggleFlashlight below the object",
              callAt(Flashlight::ObjectPath + QStringLiteral("/torch"), Flashlight::Interface, toggle) },
            { "unknown member", serviceCall(QStringLiteral("setFlashlightOn"), { true }) },
            { "Set flashlightOn", properties("Set", { Flashlight::Interface, on, value(false) }) },
            { "Set flashlightOn to a string",
              properties("Set", { Flashlight::Interface, on, value(QStringLiteral("no")) }) },
            { "Set an unknown property",
              properties("Set", { Flashlight::Interface, QStringLiteral("requestedOn"), value(false) }) },
            { "Get an unknown property", properties("Get", { Flashlight::Interface, QStringLiteral("requestedOn") }) },
            { "Get from an unknown interface", properties("Get", { other, on }) },
            { "Get(s)", properties("Get", { on }) },
            { "toggleFlashlight with 15000 numbers", serviceCall(toggle, { QVariant::fromValue(repeated(1, 15000)) }) },
        };
        if (rows == WithLong) {
            // What a client may send: the bus takes up to 128 MiB a message.
            const QString long100k(100000, QLatin1Char('x'));
            const QString huge(70000000, QLatin1Char('x'));
            calls += {
                { "toggleFlashlight with 100,000 characters", serviceCall(toggle, { long100k }), LimitsExceeded },
                { "toggleFlashlight with 70 MB of text", serviceCall(toggle, { huge }), LimitsExceeded },
                { "Get with 100,000 characters of interface name", properties("Get", { long100k, on }),
                  LimitsExceeded },
                { "Get with 70 MB of interface name", properties("Get", { huge, on }), LimitsExceeded },
            };
        }
        // Slots and methods of the object that the bus must not reach, with
        // and without the interface named.
        const QList<QPair<const char *, QVariantList>> hidden = {
            { "deactivate", {} },
            { "resourcesAvailableHandler", { QVariant::fromValue(QList<uint>{ 13 }) } },
            { "resourcesAvailableHandler", {} },
            { "resourcesAcquiredHandler", {} },
            { "resourcesDeniedHandler", {} },
            { "resourcesLostHandler", {} },
            { "setFlashlight", { false } },
            { "releasePipeline", {} },
            { "deleteLater", {} },
            { "flashlightOnChanged", { false } },
        };
        for (const auto &member : hidden) {
            calls.append({ member.first, serviceCall(QLatin1String(member.first), member.second) });
            calls.append({ member.first, serviceCall(QLatin1String(member.first), member.second, QString()) });
        }
        return calls;
    }

    QList<HostileCall> managerCalls(Rows rows = WithLong) const
    {
        const QString call = Protocol::CallClass;
        const auto registering = [](const QVariantList &arguments) {
            return managerCall(Protocol::RegisterMethod, arguments);
        };
        const QVariant camera = QVariant::fromValue(QList<uint>{ 13 });
        const QString &witness = m_witnessName;
        QList<HostileCall> calls = {
            { "Register(sau)", registering({ call, camera }) },
            { "Register(saibb)", registering({ call, QVariant::fromValue(QList<int>{ 13 }), true, false }) },
            { "Register with 15,000 types and one out of range",
              registering(registration(call, repeated(13, 15000) << 32u)), InvalidArgs },
            { "Register with a million types", registering(registration(call, repeated(13, 1 << 20))), LimitsExceeded },
            { "Register type 2^32-1", registering(registration(call, { 0xffffffffu })), InvalidArgs },
            { "Register type 2^31", registering(registration(call, { 1u << 31 })), InvalidArgs },
            { "Acquire()", managerCall(Protocol::AcquireMethod) },
            { "Acquire(s)", managerCall(Protocol::AcquireMethod, { QString::number(m_witnessSet) }) },
            { "Acquire(i)", managerCall(Protocol::AcquireMethod, { int(m_witnessSet) }) },
            { "Release(uu)", managerCall(Protocol::ReleaseMethod, { m_witnessSet, m_witnessSet }) },
            { "Unregister(2^32-1)", managerCall(Protocol::UnregisterMethod, { 0xffffffffu }), UnknownSet },
            { "onNameOwnerChanged",
              managerCall(QStringLiteral("onNameOwnerChanged"), { witness, witness, QString() }) },
            { "deliver", managerCall(QStringLiteral("deliver")) },
            { "Lost as a method", managerCall(Protocol::LostSignal, { m_witnessSet }) },
            { "Granted as a method", managerCall(Protocol::GrantedSignal, { m_probeSet, camera }) },
            { "deleteLater", managerCall(QStringLiteral("deleteLater")) },
        };
        if (rows == WithLong) {
            calls.append({ "Register with 70 MB of class",
                           registering(registration(QString(70000000, QLatin1Char('c')), { 13 })), LimitsExceeded });
        }
        // Every set there is, the service's too, is someone else's.
        for (uint id = 0; id <= qMax(m_witnessSet, m_probeSet) + 2; ++id) {
            for (const char *method : { "Release", "Unregister", "Acquire" })
                calls.append({ method, managerCall(QLatin1String(method), { id }), UnknownSet });
        }
        return calls;
    }

    QList<HostileCall> floodCalls() const { return serviceCalls(WithoutLong) + managerCalls(WithoutLong); }

    // Sends the calls without waiting for the answers, then queues requests
    // for the camera behind the torch. False if a set was not registered.
    static bool flood(QDBusConnection flooder, const QList<HostileCall> &calls, QList<QDBusPendingCall> *answers)
    {
        for (const HostileCall &c : calls) {
            const QDBusPendingCall call = flooder.asyncCall(c.message, 60000);
            if (answers)
                answers->append(call);
        }
        // Registered after the table went out, so that none of its set
        // numbers is this connection's own.
        for (int set = 0; set < 8; ++set) {
            const uint id = registerSet(flooder, Flashlight::ResourceClass, Flashlight::CameraResource, false);
            if (id == 0)
                return false;
            flooder.call(managerCall(Protocol::AcquireMethod, { id }), QDBus::NoBlock);
        }
        return true;
    }

private Q_SLOTS:
    void init()
    {
        m_rig = new Rig;
        QVERIFY(m_rig->start());
        QVERIFY(m_rig->startSystem());
        m_settings = m_rig->client();
        m_witness = m_rig->bus().connect(QStringLiteral("witness"));
        m_witnessName = m_witness.baseService();
        m_probe = m_rig->bus().connect(QStringLiteral("probe"));
        m_stranger = m_rig->bus().connect(QStringLiteral("stranger"));
        // An error names the interface that was asked for: megabytes come
        // back, on which Qt 5 would wedge the stranger's own connection.
        QVERIFY(Velto::acceptEveryMessage(m_stranger));
        m_witnessSignals = new ManagerSignals(m_witness);
        m_probeSignals = new ManagerSignals(m_probe);

        QVERIFY(m_rig->lightTorch());
        QCOMPARE(m_rig->changes(), QList<bool>{ true });
        QTRY_COMPARE(m_rig->propertyChanges(), QList<bool>{ true });

        m_witnessSet = registerSet(m_witness, Protocol::PlayerClass, 1);
        QVERIFY(m_witnessSet != 0);
        QCOMPARE(m_witness.call(managerCall(Protocol::AcquireMethod, { m_witnessSet })).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_VERIFY(m_witnessSignals->entries.contains(QStringLiteral("Granted %1 [1]").arg(m_witnessSet)));
        m_probeSet = registerSet(m_probe, Flashlight::ResourceClass, Flashlight::CameraResource);
        QVERIFY(m_probeSet != 0);
        QTRY_COMPARE(m_probeSignals->entries, QStringList{ QStringLiteral("Advice %1 []").arg(m_probeSet) });
        checkUnchanged("setting up");
    }

    void cleanup()
    {
        const bool managerEnded = m_rig->stop();
        delete m_witnessSignals;
        delete m_probeSignals;
        m_settings = m_witness = m_probe = m_stranger = QDBusConnection(QString());
        delete m_rig;
        m_rig = nullptr;
        QVERIFY2(managerEnded, "the manager did not end cleanly on SIGTERM");
    }

    void serviceRefusesMalformedCalls() { expectRefused(m_stranger, serviceCalls()); }

    void managerRefusesMalformedCallsAndOthersSets()
    {
        const qint64 logBefore = QFileInfo(m_rig->path(QStringLiteral("manager.log"))).size();
        expectRefused(m_stranger, managerCalls());
        // The refusals are logged, but not the megabytes they carried.
        const qint64 logAfter = QFileInfo(m_rig->path(QStringLiteral("manager.log"))).size();
        QVERIFY2(logAfter - logBefore < 256 * 1024, qPrintable(QString::number(logAfter - logBefore)));
    }

    // Big calls, several at once, cost what reading them costs: each is
    // refused before it is unpacked, and a plain call in their midst is
    // answered.
    void bigCallsAreRefusedUnread()
    {
        const QString huge(100000000, QLatin1Char('x'));
        const QList<QDBusMessage> bigCalls = {
            serviceCall(QStringLiteral("Get"), { huge, Flashlight::OnProperty }, PropertiesInterface),
            managerCall(QStringLiteral("Register"), registration(huge, { 13 })),
        };
        for (const QDBusMessage &big : bigCalls) {
            QList<QDBusPendingCall> answers;
            for (int i = 0; i < 4; ++i)
                answers.append(m_stranger.asyncCall(big, 120000));
            QCOMPARE(Rig::flashlightOn(m_settings), QVariant(true));
            for (QDBusPendingCall &answer : answers) {
                answer.waitForFinished();
                QCOMPARE(answer.error().name(), LimitsExceeded);
            }
            checkUnchanged(qPrintable(big.member()));
        }
    }

    // Signals that only the bus daemon or the manager may send, sent by a
    // stranger: the manager must not drop anyone's sets, the service must
    // not let go of the torch.
    void forgedSignalsAreIgnored()
    {
        for (const QString &leaver : { m_witness.baseService(), m_settings.baseService(), m_probe.baseService() }) {
            QDBusMessage left = QDBusMessage::createSignal(BusPath, BusInterface, QStringLiteral("NameOwnerChanged"));
            left << leaver << leaver << QString();
            QVERIFY(m_stranger.send(left));
        }
        const QString service = m_stranger.interface()->serviceOwner(Flashlight::ServiceName);
        for (uint id = 0; id <= qMax(m_witnessSet, m_probeSet) + 2; ++id) {
            QDBusMessage lost = QDBusMessage::createTargetedSignal(service, Protocol::ObjectPath, Protocol::Interface,
                                                                   Protocol::LostSignal);
            lost << id;
            QVERIFY(m_stranger.send(lost));
            QDBusMessage advice = QDBusMessage::createTargetedSignal(service, Protocol::ObjectPath, Protocol::Interface,
                                                                     Protocol::AdviceSignal);
            advice << id << QVariant::fromValue(QList<uint>());
            QVERIFY(m_stranger.send(advice));
        }
        // A round trip through each: both have read what came before.
        QVERIFY(Rig::flashlightOn(m_stranger).isValid());
        QCOMPARE(m_stranger.call(managerCall(Protocol::ReleaseMethod, { 0u })).errorName(), UnknownSet);
        checkUnchanged("forged signals");
        // The forged empty advice did not block the service either.
        QVERIFY(Rig::toggle(m_settings).value());
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
    }

    // Many clients at once, each flooding; half of them are processes that
    // leave before the answers come, as a client that quits or crashes.
    void floodFromManyConnections()
    {
        const int perHalf = 8;
        QProcess leavers[perHalf];
        QProcessEnvironment environment = m_rig->bus().environment();
        environment.insert(QLatin1String(LeaverVariable),
                           QStringLiteral("%1 %2 %3").arg(m_witnessName).arg(m_witnessSet).arg(m_probeSet));
        for (QProcess &leaver : leavers) {
            leaver.setProcessEnvironment(environment);
            leaver.setProcessChannelMode(QProcess::ForwardedChannels);
            leaver.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY2(leaver.waitForStarted(), qPrintable(leaver.errorString()));
        }
        const QList<HostileCall> calls = floodCalls();
        QList<QDBusPendingCall> answers;
        for (int i = 0; i < perHalf; ++i)
            QVERIFY(flood(m_rig->bus().connect(QStringLiteral("flood%1").arg(i)), calls, &answers));
        for (QProcess &leaver : leavers) {
            QVERIFY(leaver.waitForFinished(60000));
            QCOMPARE(leaver.exitStatus(), QProcess::NormalExit);
            QCOMPARE(leaver.exitCode(), 0);
        }
        int refused = 0;
        for (QDBusPendingCall call : answers) {
            call.waitForFinished();
            if (call.reply().type() == QDBusMessage::ErrorMessage)
                ++refused;
            else
                qWarning() << "accepted:" << call.reply();
        }
        QCOMPARE(refused, answers.size());
        for (int i = 0; i < perHalf; ++i)
            QDBusConnection::disconnectFromBus(QStringLiteral("flood%1").arg(i));
        checkUnchanged("flood");

        QVERIFY(Rig::toggle(m_settings).value());
        QTRY_COMPARE(m_rig->brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        // The camera is free: none of the waiting requests outlived its
        // connection to take it.
        QTRY_VERIFY(m_probeSignals->entries.contains(QStringLiteral("Advice %1 [13]").arg(m_probeSet)));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray leaver = qgetenv(LeaverVariable);
    if (!leaver.isEmpty())
        TestHostile::floodAndLeave(leaver);
    TestHostile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hostile.moc"
