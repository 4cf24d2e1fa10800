// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ledguards.h"
#include "ledwatch.h"
#include "otheruser.h"
#include "rig.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

/*
 * The whole system as it runs on a phone: a session bus, the resource policy
 * manager, the service, the camera plug-ins loaded by name and an LED class
 * directory, each a real process or file.
 */
class TestSystem : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<Rig> m_rig;

    const FakeLed &led() const { return m_rig->led(); }
    QByteArray brightness() const { return m_rig->brightness(); }
    QByteArray serviceLog() const { return m_rig->serviceLog(); }

    // The service may run through a wrapper that execs it (setsid, setpriv).
    void startSystem(const QStringList &serviceWrapper = {})
    {
        QVERIFY(m_rig->startSystem(serviceWrapper));
        m_rig->client();
    }

    bool toggle()
    {
        const QDBusReply<bool> reply = Rig::toggle(m_rig->client());
        if (!reply.isValid())
            qWarning() << "toggleFlashlight failed:" << reply.error().message();
        return reply.isValid() && reply.value();
    }

    QVariant flashlightOn() { return Rig::flashlightOn(m_rig->client()); }

    void lightTorch()
    {
        QVERIFY(m_rig->lightTorch());
        QCOMPARE(m_rig->changes(), QList<bool>{ true });
    }

    // The guard of the lit torch; it starts a little after lighting.
    pid_t guardOfService()
    {
        QList<pid_t> guards;
        for (int i = 0; i < 200 && guards.isEmpty(); ++i) {
            guards = LedGuards::of(m_rig->service().processId());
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
        m_rig.reset(new Rig);
        QVERIFY(m_rig->start());
    }

    void cleanup()
    {
        // PropertiesChanged came with each change of the torch, and only
        // then: judged once the rig is down, so that a failure leaves nothing
        // running.
        const bool agreed = QTest::qWaitFor([this] { return m_rig->propertyChanges() == m_rig->transitions(); });
        const QList<bool> propertyChanges = m_rig->propertyChanges();
        const QList<bool> changes = m_rig->transitions();
        m_rig.reset();
        // A guard left over by a failed test; its owner is gone now.
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) { }
        if (!agreed)
            QCOMPARE(propertyChanges, changes);
    }

    void toggleLightsAndPutsOut()
    {
        startSystem();
        lightTorch();

        QVERIFY(toggle());
        QTRY_COMPARE(brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QCOMPARE(flashlightOn(), QVariant(false));

        // Released: another background application now gets the camera.
        QByteArray seen;
        QVERIFY2(m_rig->startApp(Protocol::BackgroundClass, &seen), seen);
        QVERIFY(serviceLog().isEmpty());
    }

    // One guard for the session. It holds nothing of the service but its
    // connection and standard error, stays through a toggle off, and
    // writes the LED only when asked, even when the service dies with the
    // torch out.
    void guardStaysOutOfAToggleOff()
    {
        QVERIFY(led().write("trigger", "none [timer] heartbeat"));
        LedWatch writes(led().path());
        // Open across exec, as a careless library might leave one.
        const int inherited = ::open("/dev/null", O_RDONLY);
        startSystem();
        ::close(inherited);
        lightTorch();
        const pid_t guard = guardOfService();
        QVERIFY(guard);
        // Past its socket, /dev/null and the log, only what it made itself:
        // GLib's wake-ups, its folder's watch, its bus connection, logind's
        // locks and its owners' connections, none of them the service's,
        // and the lock of the LED it lit.
        const QStringList serviceHolds = LedGuards::targets(pid_t(m_rig->service().processId()));
        for (const QString &target : LedGuards::targets(guard, 3)) {
            const bool own = target.startsWith(QLatin1String("socket:")) || target.startsWith(QLatin1String("pipe:"));
            const QString name = QFileInfo(target).fileName();
            const bool ledLock = name.startsWith(QLatin1String("torch-led-")) && name.endsWith(QLatin1String(".lock"));
            QVERIFY2(target == QLatin1String("anon_inode:[eventfd]") || target == QLatin1String("anon_inode:inotify")
                             || ledLock || (own && !serviceHolds.contains(target)),
                     qPrintable(target));
        }

        QVERIFY(toggle());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QTRY_COMPARE(led().read("trigger"), QByteArray("timer"));
        QCOMPARE(brightness(), QByteArray("0"));
        // Out, to drop the trigger; lit; out; the trigger back.
        QCOMPARE(writes.take(), (QStringList{ "brightness", "brightness", "brightness", "trigger" }));

        QVERIFY(toggle());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false, true }));
        // The guard lights a moment after the element reported PLAYING.
        QTRY_COMPARE(brightness(), m_rig->maxBrightness());
        QCOMPARE(guardOfService(), guard);
        QVERIFY(toggle());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false, true, false }));
        QTRY_COMPARE(brightness(), QByteArray("0"));

        QCOMPARE(::kill(m_rig->service().processId(), SIGKILL), 0);
        QVERIFY(m_rig->service().waitForFinished());
        int status = 0;
        QVERIFY(LedGuards::endSession(guard, &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        // The trigger, now without brackets, is no longer active: lit; out.
        QCOMPARE(writes.take(), (QStringList{ "brightness", "brightness" }));
        QCOMPARE(m_rig->serviceLog(), QByteArray());
    }

    void ownerDeathPutsTheTorchOut_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("to");
        QTest::newRow("SIGTERM to service and guard, as a session stop") << int(SIGTERM) << QStringLiteral("both");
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
        QVERIFY(led().write("trigger", "none [timer] heartbeat"));
        // The guard writes where the service does; a file outlives both.
        // In a process group of its own, as a session would start it.
        startSystem({ QStringLiteral("setsid") });
        lightTorch();
        const pid_t guard = guardOfService();
        QVERIFY(guard);

        LedWatch writes(led().path());
        const qint64 service = m_rig->service().processId();
        if (to == QLatin1String("both"))
            QCOMPARE(::kill(guard, signal), 0);
        QCOMPARE(::kill(to == QLatin1String("group") ? -service : service, signal), 0);
        QVERIFY(m_rig->service().waitForFinished());
        // AddressSanitizer reports a crash and exits with a failure status.
        QVERIFY(m_rig->service().exitStatus() == QProcess::CrashExit || m_rig->service().exitCode() != 0);

        QTRY_COMPARE(led().read("trigger"), QByteArray("timer"));
        QCOMPARE(brightness(), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guard, &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        QCOMPARE(writes.take(), (QStringList{ "brightness", "trigger" }));
        QVERIFY(serviceLog().contains("torch-led-guard: the owner of torch LED \"led\" is gone"));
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
            QVERIFY(QFile::setPermissions(m_rig->path(QStringLiteral(".")), QFileDevice::Permissions(0x7777)));
        }
        const QString file = led().file(QStringLiteral("brightness"));
        QVERIFY(QFile::remove(file));
        QVERIFY(target.isEmpty() ? QDir().mkdir(file) : QFile::link(target, file));
        m_rig->insertEnvironment(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:1"));
        startSystem(wrapper);

        QVERIFY(toggle());
        QTRY_VERIFY2(serviceLog().contains("failed to start flashlight gstreamer pipeline"), serviceLog());
        // Refused as no LED attribute before anything is written.
        QVERIFY2(serviceLog().contains("No usable torch LED at " + m_rig->environment().value("TORCH_LED_PATH").toUtf8()
                                       + ": "),
                 serviceLog());
        QCOMPARE(flashlightOn(), QVariant(false));
        QTest::qWait(200);
        QVERIFY(m_rig->changes().isEmpty());
        // Refused before the guard was asked for: none was started.
        QVERIFY(LedGuards::of(m_rig->service().processId()).isEmpty());

        // Writable again: the next toggle that starts something lights.
        QVERIFY(target.isEmpty() ? QDir().rmdir(file) : QFile::remove(file));
        QVERIFY(led().write(QStringLiteral("brightness"), "0\n"));
        QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions(0x6666)));
        lightTorch();
    }

    // A phone's LEDs as its kernel shows them: the service lights each
    // torch LED of the phone, and puts them all out again.
    void lightsAPhonesTorch()
    {
        const QString flash = QStringLiteral("platform/soc/c440000.spmi/spmi-0/0-03/pmi8998-flash");
        const LedTestBed &phone =
                m_rig->usePhone({ { "white:flash", flash, 255, true }, { "yellow:flash", flash, 255, true } });
        const QStringList before = phone.files();
        startSystem();
        QVERIFY(toggle());
        QTRY_COMPARE(phone.changes(before),
                     (QStringList{ "white:flash/brightness=255", "yellow:flash/brightness=255" }));
        QTRY_COMPARE(m_rig->changes(), QList<bool>{ true });
        QVERIFY(toggle());
        QTRY_COMPARE(phone.files(), before);
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QCOMPARE(serviceLog(), QByteArray());
    }

    void cameraAppTakesTheTorch()
    {
        startSystem();
        lightTorch();

        QByteArray seen;
        QVERIFY2(m_rig->startApp(Protocol::CameraClass, &seen), seen);
        QTRY_COMPARE(brightness(), QByteArray("0"));
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QCOMPARE(flashlightOn(), QVariant(false));
        // While the camera is taken the torch cannot be asked for.
        const QDBusReply<bool> refused = Rig::toggle(m_rig->client());
        QVERIFY(refused.isValid() && !refused.value());
    }

    void missingElement_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("no droidcamsrc") << "libgstdroideglsink.so"
                                        << QByteArray("failed to create flashlight gstreamer source element");
        QTest::newRow("no droideglsink") << "libgstdroidcamsrc.so"
                                         << QByteArray("failed to create flashlight gstreamer sink element");
    }

    void missingElement()
    {
        QFETCH(QString, present);
        QFETCH(QByteArray, warning);
        const QString plugins = m_rig->path(QStringLiteral("plugins"));
        QVERIFY(QDir().mkdir(plugins));
        QVERIFY(QFile::copy(Rig::pluginDir() + QLatin1Char('/') + present, plugins + QLatin1Char('/') + present));
        m_rig->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), plugins);
        startSystem();

        QVERIFY(toggle());
        QTRY_COMPARE(serviceLog(), warning);
        QCOMPARE(flashlightOn(), QVariant(false));
        QCOMPARE(brightness(), QByteArray("0"));
        QTest::qWait(200);
        QVERIFY(m_rig->changes().isEmpty());
    }

    void grantWhileLitIsReported()
    {
        startSystem();

        lightTorch();
        QVERIFY(toggle());
        QTRY_COMPARE(m_rig->changes(), QList<bool>({ true, false }));
        QTRY_COMPARE(m_rig->propertyChanges(), m_rig->changes());
        m_rig->clearChanges();

        // With the manager stopped, two acquires queue up: on, off, on again.
        QCOMPARE(::kill(m_rig->manager().processId(), SIGSTOP), 0);
        QVERIFY(toggle());
        QVERIFY(!toggle());
        QVERIFY(toggle());
        QCOMPARE(::kill(m_rig->manager().processId(), SIGCONT), 0);

        // The change is signalled before the second grant is logged, but
        // reaches the rig's connection in its own time.
        QTRY_COMPARE(serviceLog(), QByteArray("Pipeline was already up."));
        QTRY_COMPARE(brightness(), m_rig->maxBrightness());
        QTRY_COMPARE(m_rig->changes(), QList<bool>{ true });
        QCOMPARE(flashlightOn(), QVariant(true));
    }
};

QTEST_GUILESS_MAIN(TestSystem)
#include "tst_system.moc"
