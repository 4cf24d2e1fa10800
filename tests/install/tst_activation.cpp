#include "busnames.h"
#include "testbus.h"
#include "testfiles.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const QByteArray MaxBrightness = "5";

} // namespace

/*
 * The bus starts the built programs from the build tree's activation files,
 * as a session bus starts the installed ones from
 * /usr/share/dbus-1/services.
 */
class TestActivation : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    TestBus m_bus;
    QDBusConnection m_client{ QString() };

    QByteArray brightness() const { return readFile(m_dir.filePath(QStringLiteral("led/brightness"))); }

    // Toggling changes nothing until the manager's advice has reached the
    // service, then starts the change and answers true.
    bool toggle()
    {
        QDBusReply<bool> reply = m_client.call(QDBusMessage::createMethodCall(
                ServiceName, ObjectPath, Interface, QStringLiteral("toggleFlashlight")));
        if (!reply.isValid())
            qWarning("toggleFlashlight: %s", qPrintable(reply.error().message()));
        return reply.isValid() && reply.value();
    }

    void stop(const QString &name)
    {
        QDBusReply<uint> pid = m_client.interface()->servicePid(name);
        QVERIFY2(pid.isValid(), qPrintable(name));
        QCOMPARE(::kill(pid.value(), SIGTERM), 0);
        QVERIFY(m_bus.waitForOwner(name, false));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("led")));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("led/brightness")), "0"));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("led/max_brightness")), MaxBrightness));

        m_bus.addServiceDirectory(QStringLiteral(BUILD_SERVICES_DIR));
        QVERIFY(m_bus.start());
        m_client = m_bus.connect(QStringLiteral("client"));
        QVERIFY(m_client.isConnected());

        // What a session passes on to the programs it starts.
        qDBusRegisterMetaType<QMap<QString, QString>>();
        const QMap<QString, QString> environment{
            { QStringLiteral("TORCH_LED_PATH"), m_dir.filePath(QStringLiteral("led")) },
            { QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(PLUGIN_DIR) },
            { QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString() },
            { QStringLiteral("GST_REGISTRY"), m_dir.filePath(QStringLiteral("registry.bin")) },
        };
        QDBusMessage update = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
        update << QVariant::fromValue(environment);
        const QDBusMessage updated = m_client.call(update);
        QVERIFY2(updated.type() == QDBusMessage::ReplyMessage, qPrintable(updated.errorMessage()));
    }

    void bothNamesAreActivatable()
    {
        QDBusReply<QStringList> names = m_client.interface()->activatableServiceNames();
        QVERIFY(names.isValid());
        QVERIFY(names.value().contains(ServiceName));
        QVERIFY(names.value().contains(ManagerName));
        QVERIFY(!m_client.interface()->isServiceRegistered(ServiceName).value());
        QVERIFY(!m_client.interface()->isServiceRegistered(ManagerName).value());
    }

    // Nothing is started by hand: the toggle has the bus start the service,
    // whose resource set has it start the manager, as on a session without
    // systemd.
    void toggleStartsTheServiceAndLightsTheTorch()
    {
        // QTRY_* evaluates its condition again after success: toggle once only.
        bool toggled = false;
        QTRY_VERIFY_WITH_TIMEOUT(toggled || (toggled = toggle()), 30000);
        QVERIFY(m_client.interface()->isServiceRegistered(ServiceName).value());
        QVERIFY(m_client.interface()->isServiceRegistered(ManagerName).value());
        QTRY_COMPARE_WITH_TIMEOUT(brightness(), MaxBrightness, 30000);

        QDBusMessage get = QDBusMessage::createMethodCall(
                ServiceName, ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
        get << Interface << QStringLiteral("flashlightOn");
        QDBusReply<QDBusVariant> on = m_client.call(get);
        QVERIFY(on.isValid());
        QCOMPARE(on.value().variant(), QVariant(true));

        QVERIFY(toggle());
        QTRY_COMPARE_WITH_TIMEOUT(brightness(), QByteArray("0"), 30000);
    }

    void cleanupTestCase()
    {
        for (const QString &name : { ServiceName, ManagerName }) {
            if (m_client.interface()->isServiceRegistered(name).value())
                stop(name);
        }
    }
};

QTEST_GUILESS_MAIN(TestActivation)
#include "tst_activation.moc"
