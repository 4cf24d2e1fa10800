// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlight.h"
#include "flashlightproxy.h"
#include "introspection.h"
#include "propertiesproxy.h"
#include "testbus.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

namespace {

// Compared byte for byte with the failed service's whole standard error, including the trailing
// newline.
const QByteArray RegistrationWarning = "int main(int, char**) CRITICAL: unable to register sync service: "
                                       "\"com.velto.settings.system.flashlight\" object path: "
                                       "\"/com/velto/settings/system/flashlight\"\n";

} // namespace

class TestServiceBus : public QObject
{
    Q_OBJECT

private:
    // Returns once the process has started, not once it has registered on the bus.
    void startService(QProcess &process, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(SERVICE_BINARY), QStringList());
        QVERIFY(process.waitForStarted());
    }

    void expectRegistrationFailure(QProcess &process)
    {
        // Allows up to 30 seconds for the process to exit; a normal exit with code 1 and only the
        // registration message is expected.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(process.readAllStandardError(), RegistrationWarning);
    }

    static QProcessEnvironment cleanEnvironment(TestBus &bus)
    {
        QProcessEnvironment env = bus.environment();
        // Removes any inherited message pattern, so the service's standard error has the form that
        // RegistrationWarning and idleExit expect.
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        return env;
    }

private Q_SLOTS:
    void publishesExactlyTheInterface()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QProcess service;
        startService(service, cleanEnvironment(bus));
        // Waits until the service owns its name, so the client's calls reach it.
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));

        QDBusConnection client = bus.connect(QStringLiteral("client"));
        QString error;
        // Maps each interface on the object to its members as strings; error collects any failure
        // to introspect.
        const QMap<QString, QStringList> members = serviceMembers(client, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(members.value(Flashlight::Interface),
                 (QStringList{
                         "method toggleFlashlight(out b)",
                         "property flashlightOn b read()",
                         "signal flashlightOnChanged(out b newOn)",
                 }));
        // QMap keys come out sorted, so comparing against this fixed list also rules out any extra
        // interface.
        QStringList interfaces = members.keys();
        QCOMPARE(interfaces,
                 QStringList({ Flashlight::Interface, "org.freedesktop.DBus.Introspectable",
                               "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Properties" }));

        // Without a resource policy manager nothing can be lit.
        QDBusReply<bool> toggled =
                FlashlightProxy(Flashlight::ServiceName, Flashlight::ObjectPath, client).toggleFlashlight();
        QVERIFY(toggled.isValid());
        // A valid reply with false: the toggle was answered but refused.
        QCOMPARE(toggled.value(), false);
        QDBusReply<QDBusVariant> on = PropertiesProxy(Flashlight::ServiceName, Flashlight::ObjectPath, client)
                                              .Get(Flashlight::Interface, QStringLiteral("flashlightOn"));
        QVERIFY(on.isValid());
        QCOMPARE(on.value().variant(), QVariant(false));

        // Handlers and the idle slot are not reachable from the bus; the
        // proxy has no way to call them.
        QDBusMessage hidden = client.call(QDBusMessage::createMethodCall(
                Flashlight::ServiceName, Flashlight::ObjectPath, Flashlight::Interface, QStringLiteral("deactivate")));
        // The call fails at the bus layer, and the service keeps running.
        QCOMPARE(hidden.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(service.state(), QProcess::Running);

        service.terminate();
        QVERIFY(service.waitForFinished());
    }

    // What Qt's bus layer answers on the service's behalf is part of the
    // interface too: clients match these error names.
    void answersWrongCallsWithTheirErrors()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QProcess service;
        startService(service, cleanEnvironment(bus));
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));
        QDBusConnection client = bus.connect(QStringLiteral("client"));

        // Builds raw calls so that paths, interfaces and argument types can be wrong on purpose,
        // which the proxies would not allow.
        const auto call = [](const QString &path, const QString &interface, const QString &member,
                             const QVariantList &arguments) {
            QDBusMessage message = QDBusMessage::createMethodCall(Flashlight::ServiceName, path, interface, member);
            message.setArguments(arguments);
            return message;
        };
        const auto torch = [&](const QString &member, const QVariantList &arguments) {
            return call(Flashlight::ObjectPath, Flashlight::Interface, member, arguments);
        };
        const auto properties = [&](const QString &member, const QVariantList &arguments) {
            return call(Flashlight::ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), member, arguments);
        };
        const QString toggle = QStringLiteral("toggleFlashlight");
        const QString on = QStringLiteral("flashlightOn");
        const QString other = QStringLiteral("com.velto.other");
        // The value for Set, wrapped as a variant, as Properties.Set expects it.
        const QVariant off = QVariant::fromValue(QDBusVariant(false));
        const struct
        {
            const char *what;
            QDBusMessage message;
            const char *error;
        } calls[] = {
            { "toggleFlashlight(s)", torch(toggle, { "on" }), "UnknownMethod" },
            { "an unknown member", torch("setFlashlightOn", { true }), "UnknownMethod" },
            { "a signal called", torch("flashlightOnChanged", { false }), "UnknownMethod" },
            { "a slot not exported", torch("deleteLater", {}), "UnknownMethod" },
            { "another interface", call(Flashlight::ObjectPath, other, toggle, {}), "UnknownInterface" },
            { "the root object", call("/", Flashlight::Interface, toggle, {}), "UnknownInterface" },
            { "below the object", call(Flashlight::ObjectPath + "/below", Flashlight::Interface, toggle, {}),
              "UnknownObject" },
            { "Set flashlightOn", properties("Set", { Flashlight::Interface, on, off }), "PropertyReadOnly" },
            { "Set an unknown property", properties("Set", { Flashlight::Interface, "requestedOn", off }),
              "UnknownProperty" },
            { "Get an unknown property", properties("Get", { Flashlight::Interface, "requestedOn" }),
              "UnknownProperty" },
            { "Get from another interface", properties("Get", { other, on }), "UnknownInterface" },
            { "Get(s)", properties("Get", { on }), "UnknownMethod" },
        };
        // Each call must be answered with an error named by the standard prefix plus the expected
        // suffix, e.g. org.freedesktop.DBus.Error.UnknownMethod; on failure the message names the
        // case and the error received.
        for (const auto &c : calls) {
            const QDBusMessage reply = client.call(c.message);
            QVERIFY2(reply.type() == QDBusMessage::ErrorMessage, c.what);
            QVERIFY2(reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.") + QLatin1String(c.error),
                     qPrintable(QStringLiteral("%1: %2").arg(c.what, reply.errorName())));
        }
        // None of the wrong calls may stop the service.
        QCOMPARE(service.state(), QProcess::Running);
        service.terminate();
        QVERIFY(service.waitForFinished());
    }

    void secondCopyFailsToRegister()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QProcess first;
        startService(first, cleanEnvironment(bus));
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));

        QProcess second;
        startService(second, cleanEnvironment(bus));
        // The second copy exits with code 1 while the first keeps running and still holds the
        // name.
        expectRegistrationFailure(second);
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));

        first.terminate();
        QVERIFY(first.waitForFinished());
    }

    void noSessionBusFailsToRegister()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QProcessEnvironment env = cleanEnvironment(bus);
        // Points the session bus at a path where nothing listens, so registration fails with the
        // same message.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        QProcess service;
        startService(service, env);
        expectRegistrationFailure(service);
    }

    // Takes two minutes; CTest runs it as a test of its own.
    void idleExit()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QProcess service;
        QElapsedTimer elapsed;
        // Started before the process, so the measured time can only overcount the run.
        elapsed.start();
        startService(service, cleanEnvironment(bus));
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));

        // Three minutes leave a margin over the two-minute idle interval.
        QVERIFY(service.waitForFinished(180000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        // The idle timer must not fire early.
        QVERIFY(elapsed.elapsed() >= 120000);
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName, false));
        // An idle exit writes nothing to standard error.
        QCOMPARE(service.readAllStandardError(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestServiceBus)
#include "tst_servicebus.moc"
