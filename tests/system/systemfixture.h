#ifndef SYSTEMFIXTURE_H
#define SYSTEMFIXTURE_H

#include "busnames.h"
#include "managersignals.h"
#include "testbus.h"
#include "testfiles.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace System {

const QByteArray MaxBrightness = "7";

inline QDBusMessage serviceCall(const QString &member, const QVariantList &arguments = {},
                                const QString &interface = Interface)
{
    QDBusMessage call = QDBusMessage::createMethodCall(ServiceName, ObjectPath, interface, member);
    call.setArguments(arguments);
    return call;
}

inline QDBusMessage managerCall(const QString &member, const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(ManagerName, ManagerPath, ManagerInterface, member);
    call.setArguments(arguments);
    return call;
}

inline QDBusMessage getFlashlightOn()
{
    return serviceCall(QStringLiteral("Get"), { Interface, QStringLiteral("flashlightOn") },
                       PropertiesInterface);
}

// Collects flashlightOnChanged as one connection receives it.
class ChangeRecorder : public QObject
{
    Q_OBJECT
public:
    QList<bool> values;
    // Before the first signal the torch is out.
    bool last() const { return values.isEmpty() ? false : values.constLast(); }
public Q_SLOTS:
    void record(bool newOn) { values.append(newOn); }
};

/*
 * The whole system on a private session bus: the resource policy manager,
 * the service with the camera plug-ins as built, and an LED class directory
 * in a temporary folder. The processes' standard error is kept in files and
 * shown when a test fails.
 */
class Fixture
{
public:
    TestBus bus;
    QTemporaryDir dir;
    QProcessEnvironment env;
    QProcess manager;
    QProcess service;

    bool init()
    {
        if (!bus.start() || !dir.isValid() || !QDir(dir.path()).mkdir(QStringLiteral("led")))
            return false;
        if (!writeFile(ledFile("brightness"), "0\n") || !writeFile(ledFile("max_brightness"), MaxBrightness + '\n'))
            return false;
        env = bus.environment();
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        env.remove(QStringLiteral("GST_DEBUG"));
        env.insert(QStringLiteral("TORCH_LED_PATH"), ledFile(""));
        env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString());
        env.insert(QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(PLUGIN_DIR));
        env.insert(QStringLiteral("GST_REGISTRY"), dir.filePath(QStringLiteral("registry.bin")));
        return true;
    }

    // Kills the service and stops the manager, which must end cleanly (in a
    // sanitized build that includes its leak check); tells what the
    // processes said if the test failed.
    void cleanup()
    {
        service.kill();
        service.waitForFinished();
        bool managerEnded = true;
        if (manager.state() != QProcess::NotRunning) {
            manager.terminate();
            managerEnded = manager.waitForFinished(60000) && manager.exitStatus() == QProcess::NormalExit
                           && manager.exitCode() == 0;
            manager.kill();
            manager.waitForFinished();
        }
        if (QTest::currentTestFailed() || !managerEnded) {
            qWarning("manager said (last lines):\n%s", tail(QStringLiteral("manager.log")).constData());
            qWarning("service said:\n%s", tail(QStringLiteral("service.log")).constData());
        }
        QVERIFY2(managerEnded, "the manager did not end cleanly on SIGTERM");
    }

    bool startManager()
    {
        return start(manager, MANAGER_BINARY, QStringLiteral("manager.log")) && bus.waitForOwner(ManagerName);
    }

    // The service may run through a wrapper that execs it (setpriv).
    bool startService(const QStringList &wrapper = {})
    {
        return start(service, SERVICE_BINARY, QStringLiteral("service.log"), wrapper)
               && bus.waitForOwner(ServiceName);
    }

    bool startSystem(const QStringList &serviceWrapper = {})
    {
        return startManager() && startService(serviceWrapper);
    }

    QString ledFile(const char *name) const { return dir.filePath(QStringLiteral("led/") + name); }
    QByteArray brightness() const { return readFile(ledFile("brightness")); }
    QByteArray serviceLog() const { return readFile(dir.filePath(QStringLiteral("service.log"))); }

    // The property as the service answers it; invalid if it does not.
    static QVariant flashlightOn(QDBusConnection connection)
    {
        const QDBusReply<QDBusVariant> reply = connection.call(getFlashlightOn());
        return reply.isValid() ? reply.value().variant() : QVariant();
    }

    // Once this returns true, the manager has handled every request the
    // service sent before, and the service every answer to them: the bus
    // passes on each sender's messages in order, and the service's requests
    // went out before its replies to the calls that caused them.
    static bool settle(QDBusConnection connection)
    {
        const QDBusMessage managerPing = connection.call(managerCall(QStringLiteral("Release"), { 0u }));
        const QDBusMessage servicePing = connection.call(getFlashlightOn());
        QCoreApplication::processEvents();
        return managerPing.type() == QDBusMessage::ErrorMessage
               && managerPing.errorName() == QLatin1String("com.velto.ResourcePolicy1.Error.UnknownSet")
               && servicePing.type() == QDBusMessage::ReplyMessage;
    }

    // Whether a background application gets the camera now: a set of its
    // own asks for it, is answered, and goes again. Ask the service
    // something first, so that the manager has what it sent before.
    static bool cameraIsFree(QDBusConnection probe)
    {
        const QDBusMessage registered = probe.call(managerCall(
                QStringLiteral("Register"),
                { QStringLiteral("background"), QVariant::fromValue(QList<uint>{ 13 }), true, false }));
        const uint set = registered.arguments().value(0).toUInt();
        if (registered.type() != QDBusMessage::ReplyMessage || set == 0)
            return false;
        ManagerSignals answers(probe);
        probe.call(managerCall(QStringLiteral("Acquire"), { set }));
        const QString granted = QStringLiteral("Granted %1 [13]").arg(set);
        const QString denied = QStringLiteral("Denied %1").arg(set);
        for (int i = 0; i < 200 && !answers.entries.contains(granted) && !answers.entries.contains(denied); ++i)
            QTest::qWait(50);
        probe.call(managerCall(QStringLiteral("Unregister"), { set }));
        return answers.entries.contains(granted);
    }

    static QDBusMessage toggle(QDBusConnection connection)
    {
        return connection.call(serviceCall(QStringLiteral("toggleFlashlight")));
    }

    // Until the manager's availability report reaches the service, and while
    // another application holds the camera, toggling answers false.
    static bool toggleUntil(QDBusConnection connection, bool answer)
    {
        for (int i = 0; i < 200; ++i) {
            const QDBusMessage reply = toggle(connection);
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0) == QVariant(answer))
                return true;
            QTest::qWait(50);
        }
        return false;
    }


private:
    bool start(QProcess &process, const char *binary, const QString &log, const QStringList &wrapper = {})
    {
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(dir.filePath(log), QIODevice::Append);
        if (wrapper.isEmpty())
            process.start(QString::fromUtf8(binary), QStringList());
        else
            process.start(wrapper.first(), wrapper.mid(1) << QString::fromUtf8(binary));
        return process.waitForStarted();
    }

    QByteArray tail(const QString &log) const
    {
        const QByteArray text = readFile(dir.filePath(log));
        return text.size() > 4000 ? "..." + text.right(4000) : text;
    }

};

} // namespace System

#endif // SYSTEMFIXTURE_H
