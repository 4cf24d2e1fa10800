/*
 * Runs the manager, the service and competing client binaries as real processes on a private
 * TestBus, with an LED directory in a QTemporaryDir whose brightness file shows whether the torch
 * is lit. init builds that directory and the environment every process inherits. Each test then
 * calls startSystem with a plug-in directory, which starts the manager, waits for its bus name,
 * starts the service and subscribes ChangeRecorder to flashlightOnChanged. The service's standard
 * error collects in m_serviceLog and is compared byte for byte against the expected warnings.
 * cleanup kills every process and drops the connection, bus and directory, so no test sees
 * another's state.
 */
#include "testbus.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const QString ServiceName = QStringLiteral("com.velto.settings.system.flashlight");
const QString ObjectPath = QStringLiteral("/com/velto/settings/system/flashlight");
const QString Interface = QStringLiteral("com.velto.settings.system.flashlight");
const QString ManagerName = QStringLiteral("com.velto.ResourcePolicy1");
// Written to max_brightness; a lit torch is expected to show exactly this value in brightness.
const QByteArray MaxBrightness = "7";

// Trims the content, so a file holding "0\n" compares equal to "0". A file that cannot be opened
// reads as an empty array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as a failure, not just a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Receives the service's change signal from the bus.
class ChangeRecorder : public QObject
{
    Q_OBJECT
public:
    // The booleans in the order the signals arrived; the tests compare whole sequences against it.
    QList<bool> values;
public Q_SLOTS:
    void record(bool newOn) { values.append(newOn); }
};

/*
 * The whole system as it runs on a phone: a session bus, the resource policy
 * manager, the service, the camera plug-ins loaded by name and an LED class
 * directory, each a real process or file.
 */
class TestSystem : public QObject
{
    Q_OBJECT

private:
    // Both pointers are reset in init and cleanup, so each test gets a fresh bus and a fresh LED
    // directory, and deleting the directory removes its files.
    QScopedPointer<TestBus> m_bus;
    QScopedPointer<QTemporaryDir> m_dir;
    QProcessEnvironment m_env;
    QDBusConnection m_client{ QString() };
    ChangeRecorder m_changes;
    QProcess m_manager;
    QProcess m_service;
    // Filled only while the event loop runs (QTRY_*, qWait), through the readyReadStandardError
    // connection made in startSystem; an empty log means the service printed nothing.
    QByteArray m_serviceLog;
    // These are parented to this object but also deleted explicitly in cleanup, so apps never pile
    // up across tests.
    QList<QProcess *> m_apps;

    QString ledFile(const char *name) const { return m_dir->filePath(QStringLiteral("led/") + name); }
    QByteArray brightness() const { return readFile(ledFile("brightness")); }

    void startProcess(QProcess &process, const char *binary, const QStringList &arguments = {})
    {
        process.setProcessEnvironment(m_env);
        process.start(QString::fromUtf8(binary), arguments);
        QVERIFY2(process.waitForStarted(), binary);
    }

    void startSystem(const QString &pluginPath)
    {
        // Set per test, so missingElement can point GStreamer at a directory holding only one of
        // the two plug-ins.
        m_env.insert(QStringLiteral("GST_PLUGIN_PATH"), pluginPath);
        startProcess(m_manager, MANAGER_BINARY);
        // The service is started only once the manager owns its name, so the two always start in
        // the same order.
        QVERIFY(m_bus->waitForOwner(ManagerName));
        startProcess(m_service, SERVICE_BINARY);
        connect(&m_service, &QProcess::readyReadStandardError, this,
                [this] { m_serviceLog += m_service.readAllStandardError(); });
        QVERIFY(m_bus->waitForOwner(ServiceName));
        m_client = m_bus->connect(QStringLiteral("settings"));
        QVERIFY(m_client.connect(ServiceName, ObjectPath, Interface,
                                 QStringLiteral("flashlightOnChanged"), &m_changes,
                                 SLOT(record(bool))));
    }

    bool toggle()
    {
        // Returns false both when the call fails and when the service refuses, and logs only the
        // failure.
        QDBusReply<bool> reply = m_client.call(QDBusMessage::createMethodCall(
                ServiceName, ObjectPath, Interface, QStringLiteral("toggleFlashlight")));
        if (!reply.isValid())
            qWarning() << "toggleFlashlight failed:" << reply.error().message();
        return reply.isValid() && reply.value();
    }

    // Until the manager's availability report reaches the service, toggling
    // answers false and changes nothing; so does it while another
    // application holds the camera.
    bool toggleUntil(bool answer)
    {
        // Tries for at most 200 × 50 ms, about 10 s.
        for (int i = 0; i < 200; ++i) {
            if (toggle() == answer)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    QVariant flashlightOn()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
                ServiceName, ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
        // Properties.Get takes the interface name and the property name as its two string
        // arguments.
        get << Interface << QStringLiteral("flashlightOn");
        QDBusReply<QDBusVariant> reply = m_client.call(get);
        // An invalid QVariant on failure never equals QVariant(true) or QVariant(false), so a
        // failed call fails the comparison.
        return reply.isValid() ? reply.value().variant() : QVariant();
    }

    // A competing application, holding type 13 in the given class.
    QProcess *startApp(const QString &applicationClass)
    {
        auto *app = new QProcess(this);
        m_apps.append(app);
        // Runs the client as "--class <class> 13". Because it is kept in m_apps, cleanup kills it.
        startProcess(*app, CLIENT_BINARY, { QStringLiteral("--class"), applicationClass,
                                            QStringLiteral("13") });
        return app;
    }

    // Reads complete lines from the default read channel, appending each to seen for the failure
    // message. It returns at the first line that starts with prefix, after at most about 100 × 100
    // ms.
    static bool waitForLine(QProcess *process, const QByteArray &prefix, QByteArray &seen)
    {
        for (int i = 0; i < 100; ++i) {
            while (process->canReadLine()) {
                const QByteArray line = process->readLine();
                seen += line;
                if (line.startsWith(prefix))
                    return true;
            }
            process->waitForReadyRead(100);
        }
        return false;
    }

    void lightTorch()
    {
        QVERIFY(toggleUntil(true));
        QTRY_COMPARE(brightness(), MaxBrightness);
        // Exactly one true is expected, so this helper must run before any other change in the
        // test.
        QTRY_COMPARE(m_changes.values, QList<bool>{ true });
        QCOMPARE(flashlightOn(), QVariant(true));
    }

private Q_SLOTS:
    void init()
    {
        m_bus.reset(new TestBus);
        QVERIFY(m_bus->start());
        m_dir.reset(new QTemporaryDir);
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("led")));
        QVERIFY(writeFile(ledFile("brightness"), "0\n"));
        QVERIFY(writeFile(ledFile("max_brightness"), MaxBrightness + '\n'));

        m_env = m_bus->environment();
        // Both variables would change or add to what the processes print on standard error, and
        // that output is compared exactly.
        m_env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        m_env.remove(QStringLiteral("GST_DEBUG"));
        m_env.insert(QStringLiteral("TORCH_LED_PATH"), ledFile(""));
        // An empty system path makes GStreamer load plug-ins only from GST_PLUGIN_PATH. The
        // registry file lives in the temporary directory, so no cache is shared between tests or
        // with the user.
        m_env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString());
        m_env.insert(QStringLiteral("GST_REGISTRY"), m_dir->filePath(QStringLiteral("registry.bin")));
        m_changes.values.clear();
        m_serviceLog.clear();
    }

    void cleanup()
    {
        // Apps go first, then the service and the manager; each is waited for so that none
        // outlives the bus reset below.
        for (QProcess *process : qAsConst(m_apps)) {
            process->kill();
            process->waitForFinished();
        }
        qDeleteAll(m_apps);
        m_apps.clear();
        for (QProcess *process : { &m_service, &m_manager }) {
            process->kill();
            process->waitForFinished();
        }
        // Dropped before the bus it talks to is destroyed.
        m_client = QDBusConnection(QString());
        m_bus.reset();
        m_dir.reset();
    }

    void toggleLightsAndPutsOut()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));
        lightTorch();

        // A second toggle puts the torch out; the LED and the signal follow asynchronously.
        QVERIFY(toggle());
        QTRY_COMPARE(brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        QCOMPARE(flashlightOn(), QVariant(false));

        // Released: another background application now gets the camera.
        QByteArray seen;
        // A background client is granted type 13 only because the service gave the camera back.
        QVERIFY2(waitForLine(startApp(QStringLiteral("background")), "granted", seen), seen);
        // No warning was printed during the whole run.
        QVERIFY(m_serviceLog.isEmpty());
    }

    void cameraAppTakesTheTorch()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));
        lightTorch();

        QByteArray seen;
        // A camera-class client takes the resource from the lit service, which must put the torch
        // out by itself.
        QVERIFY2(waitForLine(startApp(QStringLiteral("camera")), "granted", seen), seen);
        QTRY_COMPARE(brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        QCOMPARE(flashlightOn(), QVariant(false));
        // While the camera is taken the torch cannot be asked for.
        QVERIFY(toggleUntil(false));
    }

    void missingElement_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<QByteArray>("warning");
        // Each row copies only one plug-in, so the other element cannot be created, and the
        // expected warning names the missing one.
        QTest::newRow("no droidcamsrc") << "libgstdroideglsink.so"
                                        << QByteArray("failed to create flashlight gstreamer source element\n");
        QTest::newRow("no droideglsink") << "libgstdroidcamsrc.so"
                                         << QByteArray("failed to create flashlight gstreamer sink element\n");
    }

    void missingElement()
    {
        QFETCH(QString, present);
        QFETCH(QByteArray, warning);
        const QString plugins = m_dir->filePath(QStringLiteral("plugins"));
        QVERIFY(QDir().mkdir(plugins));
        QVERIFY(QFile::copy(QStringLiteral(PLUGIN_DIR "/") + present,
                            plugins + QLatin1Char('/') + present));
        startSystem(plugins);

        // The toggle is accepted once the grant is possible; the failure comes afterwards, when
        // the pipeline elements are created.
        QVERIFY(toggleUntil(true));
        QTRY_COMPARE(m_serviceLog, warning);
        QCOMPARE(flashlightOn(), QVariant(false));
        QCOMPARE(brightness(), QByteArray("0"));
        // Gives any stray signal time to arrive before checking that none came.
        QTest::qWait(200);
        QVERIFY(m_changes.values.isEmpty());
    }

    void grantWhileLitIsReported()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));

        lightTorch();
        QVERIFY(toggle());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        // Cleared so only the changes after the freeze are counted.
        m_changes.values.clear();

        // With the manager stopped, two acquires queue up: on, off, on again.
        QCOMPARE(::kill(m_manager.processId(), SIGSTOP), 0);
        QVERIFY(toggle());
        QVERIFY(!toggle());
        QVERIFY(toggle());
        QCOMPARE(::kill(m_manager.processId(), SIGCONT), 0);

        QTRY_COMPARE(m_serviceLog, QByteArray("Pipeline was already up.\n"));
        QCOMPARE(brightness(), MaxBrightness);
        QCOMPARE(m_changes.values, QList<bool>{ true });
        QCOMPARE(flashlightOn(), QVariant(true));
    }
};

QTEST_GUILESS_MAIN(TestSystem)
#include "test_system.moc"
