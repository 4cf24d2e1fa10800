#include "busnames.h"
#include "ledguards.h"
#include "otheruser.h"
#include "testbus.h"
#include "testfiles.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QByteArray MaxBrightness = "7";

// The files of a directory that were written and closed, in order.
class WriteLog
{
public:
    explicit WriteLog(const QString &dir)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // A modification between two closes keeps inotify from merging them.
        inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MODIFY | IN_CLOSE_WRITE);
    }
    ~WriteLog() { close(m_fd); }

    QStringList take()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->mask & IN_CLOSE_WRITE)
                    m_written << QString::fromUtf8(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return m_written;
    }

private:
    int m_fd;
    QStringList m_written;
};

} // namespace

// Receives the service's change signal from the bus.
class ChangeRecorder : public QObject
{
    Q_OBJECT
public:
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
    QScopedPointer<TestBus> m_bus;
    QScopedPointer<QTemporaryDir> m_dir;
    QProcessEnvironment m_env;
    QDBusConnection m_client{ QString() };
    ChangeRecorder m_changes;
    QProcess m_manager;
    QProcess m_service;
    QByteArray m_serviceLog;
    QList<QProcess *> m_apps;

    QString ledFile(const char *name) const { return m_dir->filePath(QStringLiteral("led/") + name); }
    QByteArray brightness() const { return readFile(ledFile("brightness")); }

    void startProcess(QProcess &process, const char *binary, const QStringList &arguments = {})
    {
        process.setProcessEnvironment(m_env);
        process.start(QString::fromUtf8(binary), arguments);
        QVERIFY2(process.waitForStarted(), binary);
    }

    // The service may run through a wrapper that execs it (setsid, setpriv).
    void startSystem(const QString &pluginPath, const QStringList &serviceWrapper = {})
    {
        m_env.insert(QStringLiteral("GST_PLUGIN_PATH"), pluginPath);
        startProcess(m_manager, MANAGER_BINARY);
        QVERIFY(m_bus->waitForOwner(ManagerName));
        if (serviceWrapper.isEmpty())
            startProcess(m_service, SERVICE_BINARY);
        else
            startProcess(m_service, serviceWrapper.first().toUtf8().constData(),
                         serviceWrapper.mid(1) << QStringLiteral(SERVICE_BINARY));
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
        get << Interface << QStringLiteral("flashlightOn");
        QDBusReply<QDBusVariant> reply = m_client.call(get);
        return reply.isValid() ? reply.value().variant() : QVariant();
    }

    // A competing application, holding type 13 in the given class.
    QProcess *startApp(const QString &applicationClass)
    {
        auto *app = new QProcess(this);
        m_apps.append(app);
        startProcess(*app, CLIENT_BINARY, { QStringLiteral("--class"), applicationClass,
                                            QStringLiteral("13") });
        return app;
    }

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
        QTRY_COMPARE(m_changes.values, QList<bool>{ true });
        QCOMPARE(flashlightOn(), QVariant(true));
    }

    // The guard of the lit torch; it starts a little after lighting.
    pid_t guardOfService()
    {
        QList<pid_t> guards;
        for (int i = 0; i < 200 && guards.isEmpty(); ++i) {
            guards = LedGuards::of(m_service.processId());
            if (guards.isEmpty())
                QTest::qWait(50);
        }
        return guards.size() == 1 ? guards.first() : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(LedGuards::adoptOrphans());
        // The crashing service is not worth a core file.
        const rlimit noCore = { 0, 0 };
        QCOMPARE(setrlimit(RLIMIT_CORE, &noCore), 0);
    }

    void init()
    {
        m_bus.reset(new TestBus);
        QVERIFY(m_bus->start());
        m_dir.reset(new QTemporaryDir);
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("led")));
        QVERIFY(writeFile(ledFile("brightness"), "0\n"));
        QVERIFY(writeFile(ledFile("max_brightness"), MaxBrightness + '\n'));

        m_env = m_bus->environment();
        m_env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        m_env.remove(QStringLiteral("GST_DEBUG"));
        m_env.insert(QStringLiteral("TORCH_LED_PATH"), ledFile(""));
        m_env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString());
        m_env.insert(QStringLiteral("GST_REGISTRY"), m_dir->filePath(QStringLiteral("registry.bin")));
        m_changes.values.clear();
        m_serviceLog.clear();
        m_service.setStandardErrorFile(QString());
    }

    void cleanup()
    {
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
        // A guard left over by a failed test; its owner is gone now.
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        m_client = QDBusConnection(QString());
        m_bus.reset();
        m_dir.reset();
    }

    void toggleLightsAndPutsOut()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));
        lightTorch();

        QVERIFY(toggle());
        QTRY_COMPARE(brightness(), QByteArray("0"));
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        QCOMPARE(flashlightOn(), QVariant(false));

        // Released: another background application now gets the camera.
        QByteArray seen;
        QVERIFY2(waitForLine(startApp(QStringLiteral("background")), "granted", seen), seen);
        QVERIFY(m_serviceLog.isEmpty());
    }

    // One guard for the service's life. It holds nothing of the service but
    // its socket, stays through a toggle off and serves the next lighting,
    // and leaves the LED to the service: the writes are those of the
    // service alone, even when the service dies with the torch out.
    void guardStaysOutOfAToggleOff()
    {
        QVERIFY(writeFile(ledFile("trigger"), "none [timer] heartbeat"));
        const QString log = m_dir->filePath(QStringLiteral("service.log"));
        m_service.setStandardErrorFile(log);
        WriteLog writes(ledFile(""));
        // Open across exec, as a careless library might leave one.
        const int inherited = ::open("/dev/null", O_RDONLY);
        startSystem(QStringLiteral(PLUGIN_DIR));
        ::close(inherited);
        lightTorch();
        const pid_t guard = guardOfService();
        QVERIFY(guard);
        QCOMPARE(LedGuards::descriptors(guard), (QStringList{ "0", "1", "2" }));

        QVERIFY(toggle());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
        QTRY_COMPARE(readFile(ledFile("trigger")), QByteArray("timer"));
        QCOMPARE(brightness(), QByteArray("0"));
        // Out, to drop the trigger; lit; out; the trigger back.
        QCOMPARE(writes.take(), (QStringList{ "brightness", "brightness", "brightness", "trigger" }));

        QVERIFY(toggle());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false, true }));
        QCOMPARE(brightness(), MaxBrightness);
        QCOMPARE(LedGuards::of(m_service.processId()), QList<pid_t>{ guard });
        QVERIFY(toggle());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false, true, false }));
        QCOMPARE(brightness(), QByteArray("0"));

        QCOMPARE(::kill(m_service.processId(), SIGKILL), 0);
        QVERIFY(m_service.waitForFinished());
        int status = 0;
        QVERIFY(LedGuards::reap(guard, &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        // The trigger, now without brackets, is no longer active: lit; out.
        QCOMPARE(writes.take(), (QStringList{ "brightness", "brightness", "brightness", "trigger",
                                              "brightness", "brightness" }));
        QCOMPARE(readFile(log), QByteArray());
    }

    void ownerDeathPutsTheTorchOut_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("to");
        QTest::newRow("SIGTERM to service and guard, as a session stop")
                << int(SIGTERM) << QStringLiteral("both");
        QTest::newRow("SIGHUP to service and guard") << int(SIGHUP) << QStringLiteral("both");
        QTest::newRow("SIGINT to the process group, as Ctrl-C") << int(SIGINT) << QStringLiteral("group");
        QTest::newRow("SIGKILL to the process group") << int(SIGKILL) << QStringLiteral("group");
        QTest::newRow("SIGKILL") << int(SIGKILL) << QStringLiteral("service");
        QTest::newRow("SIGSEGV") << int(SIGSEGV) << QStringLiteral("service");
    }

    void ownerDeathPutsTheTorchOut()
    {
        QFETCH(int, signal);
        QFETCH(QString, to);
        QVERIFY(writeFile(ledFile("trigger"), "none [timer] heartbeat"));
        // The guard writes where the service does; a file outlives both.
        const QString log = m_dir->filePath(QStringLiteral("service.log"));
        m_service.setStandardErrorFile(log);
        // In a process group of its own, as a session would start it.
        startSystem(QStringLiteral(PLUGIN_DIR), { QStringLiteral("setsid") });
        lightTorch();
        const pid_t guard = guardOfService();
        QVERIFY(guard);

        WriteLog writes(ledFile(""));
        const qint64 service = m_service.processId();
        if (to == QLatin1String("both"))
            QCOMPARE(::kill(guard, signal), 0);
        QCOMPARE(::kill(to == QLatin1String("group") ? -service : service, signal), 0);
        QVERIFY(m_service.waitForFinished());
        // AddressSanitizer reports a crash and exits with a failure status.
        QVERIFY(m_service.exitStatus() == QProcess::CrashExit || m_service.exitCode() != 0);

        QTRY_COMPARE(readFile(ledFile("trigger")), QByteArray("timer"));
        QCOMPARE(brightness(), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::reap(guard, &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        QCOMPARE(writes.take(), (QStringList{ "brightness", "trigger" }));
        QVERIFY(readFile(log).contains("torch-led-guard: the owner of torch LED \"led\" is gone"));
    }

    void failedLedWriteIsReported_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("asNobody");
        QTest::newRow("brightness a directory") << QString() << false;
        QTest::newRow("brightness full") << QStringLiteral("/dev/full") << false;
        QTest::newRow("brightness a directory, as nobody") << QString() << true;
    }

    // The LED is there but refuses the write: the service must not take the
    // torch for lit.
    void failedLedWriteIsReported()
    {
        QFETCH(QString, target);
        QFETCH(bool, asNobody);
        QStringList wrapper;
        if (asNobody) {
            if (geteuid() != 0)
                QSKIP("needs root to run the service as another user");
            wrapper = nobodyCommand();
            QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::Permissions(0x7777)));
        }
        const QString file = ledFile("brightness");
        QVERIFY(QFile::remove(file));
        QVERIFY(target.isEmpty() ? QDir().mkdir(file) : QFile::link(target, file));
        m_env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:1"));
        startSystem(QStringLiteral(PLUGIN_DIR), wrapper);

        QVERIFY(toggleUntil(true));
        QTRY_VERIFY2(m_serviceLog.contains("failed to start flashlight gstreamer pipeline"), m_serviceLog);
        // Refused as no LED attribute before anything is written.
        QVERIFY2(m_serviceLog.contains("No usable torch LED at " + ledFile("").toUtf8()), m_serviceLog);
        QCOMPARE(flashlightOn(), QVariant(false));
        QTest::qWait(200);
        QVERIFY(m_changes.values.isEmpty());
        QVERIFY(LedGuards::of(m_service.processId()).isEmpty());

        // Writable again: the next toggle that starts something lights.
        QVERIFY(target.isEmpty() ? QDir().rmdir(file) : QFile::remove(file));
        QVERIFY(writeFile(file, "0\n"));
        QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions(0x6666)));
        lightTorch();
    }

    void cameraAppTakesTheTorch()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));
        lightTorch();

        QByteArray seen;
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

        QVERIFY(toggleUntil(true));
        QTRY_COMPARE(m_serviceLog, warning);
        QCOMPARE(flashlightOn(), QVariant(false));
        QCOMPARE(brightness(), QByteArray("0"));
        QTest::qWait(200);
        QVERIFY(m_changes.values.isEmpty());
    }

    void grantWhileLitIsReported()
    {
        startSystem(QStringLiteral(PLUGIN_DIR));

        lightTorch();
        QVERIFY(toggle());
        QTRY_COMPARE(m_changes.values, QList<bool>({ true, false }));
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
#include "tst_system.moc"
