// doctor on a healthy system and on systems with one thing broken each: the
// broken check, and only that one, must fail.

#include "ctlfixture.h"

#include <csignal>
#include <unistd.h>

namespace {

const QStringList asNobody = { QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                               QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") };

QList<QByteArray> linesWith(const CtlRun &run, const QByteArray &verdict)
{
    QList<QByteArray> found;
    for (const QByteArray &line : run.lines()) {
        if (line.startsWith(verdict + ' '))
            found << line;
    }
    return found;
}

// The check named by the line, without its verdict.
QByteArray checkOf(const QByteArray &line)
{
    return line.mid(5, line.indexOf(':') - 5);
}

} // namespace

class DoctorTest : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CtlFixture> f;

    // Exit status 1 and exactly the given checks failed.
    void expectFailures(const CtlRun &run, const QList<QByteArray> &checks)
    {
        QList<QByteArray> failed;
        for (const QByteArray &line : linesWith(run, "FAIL"))
            failed << checkOf(line);
        QVERIFY2(failed == checks, run.out + run.err);
        QCOMPARE(run.exitCode, checks.isEmpty() ? 0 : 1);
    }

private Q_SLOTS:
    void init()
    {
        f.reset(new CtlFixture);
        QVERIFY(f->start());
    }

    void cleanup() { f.reset(); }

    void healthy()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        CtlRun run = f->ctl({ QStringLiteral("doctor") });
        QCOMPARE(linesWith(run, "ok").size(), 8);
        expectFailures(run, {});

        // The lit torch holds the camera itself: no reason to complain.
        QVERIFY(f->toggleUntilStarted());
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        run = f->ctl({ QStringLiteral("doctor") });
        expectFailures(run, {});
        QVERIFY2(run.out.contains("ok   torch service: com.velto.settings.system.flashlight is running, the "
                                  "torch is on"),
                 run.out);
    }

    // Doctor asks about the service without starting it.
    void activatableService()
    {
        f.reset(new CtlFixture);
        QVERIFY(f->start(true));
        QVERIFY(f->startManager());
        const CtlRun run = f->ctl({ QStringLiteral("doctor") });
        expectFailures(run, {});
        QVERIFY2(run.out.contains("ok   torch service: com.velto.settings.system.flashlight is not running; "
                                  "D-Bus starts it on demand"),
                 run.out);
        QCOMPARE(f->ctl({ QStringLiteral("doctor") }).out, run.out);
    }

    void broken_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QList<QByteArray>>("failing");
        QTest::newRow("no manager") << "manager" << QList<QByteArray> { "resource policy" };
        QTest::newRow("no service") << "service" << QList<QByteArray> { "torch service" };
        QTest::newRow("camera taken") << "camera" << QList<QByteArray> { "resource policy" };
        QTest::newRow("no plug-ins") << "plug-ins" << QList<QByteArray> { "camera plug-ins" };
        QTest::newRow("no LED") << "led" << QList<QByteArray> { "LED" };
        QTest::newRow("max_brightness 0") << "max_brightness" << QList<QByteArray> { "max_brightness" };
    }

    void broken()
    {
        QFETCH(QString, broken);
        QFETCH(QList<QByteArray>, failing);
        if (broken == "plug-ins")
            f->env.insert(QStringLiteral("GST_PLUGIN_PATH"), QString());
        else if (broken == "led")
            f->env.insert(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
        else if (broken == "max_brightness")
            QVERIFY(f->writeLed("max_brightness", "0\n"));
        if (broken != "manager")
            QVERIFY(f->startManager());
        if (broken != "service")
            QVERIFY(f->startService());
        QProcess camera;
        if (broken == "camera") {
            camera.setProcessEnvironment(f->env);
            camera.start(QStringLiteral(CLIENT_BINARY), { QStringLiteral("--class"), QStringLiteral("camera"),
                                                          QStringLiteral("13") });
            QByteArray seen;
            QTRY_VERIFY((seen += camera.readAll()).contains("granted"));
        }

        const CtlRun run = f->ctl({ QStringLiteral("doctor") });
        expectFailures(run, failing);
        if (broken == "led")
            QCOMPARE(linesWith(run, "skip").size(), 3);
        camera.kill();
        camera.waitForFinished();
    }

    void triggerIsAWarning()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QVERIFY(f->writeLed("trigger", "none [timer] heartbeat\n"));
        const CtlRun run = f->ctl({ QStringLiteral("doctor") });
        expectFailures(run, {});
        const QList<QByteArray> warnings = linesWith(run, "warn");
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.constFirst().startsWith("warn trigger: \"timer\" is set by another program"),
                 warnings.constFirst());
    }

    // Root may write any file, so doctor then runs as nobody.
    void readOnlyBrightness_data()
    {
        QTest::addColumn<QStringList>("logind");
        QTest::addColumn<QList<QByteArray>>("failing");
        QTest::addColumn<QByteArray>("brightness");
        QTest::newRow("active session") << QStringList { QString() } << QList<QByteArray>()
                                        << QByteArray("set through the active logind session");
        QTest::newRow("inactive session") << QStringList { QStringLiteral("--inactive") }
                                          << QList<QByteArray> { "brightness" }
                                          << QByteArray("this logind session is not the active one");
        QTest::newRow("no logind") << QStringList() << QList<QByteArray> { "brightness" }
                                   << QByteArray("systemd-logind knows no session of this process");
    }

    void readOnlyBrightness()
    {
        QFETCH(QStringList, logind);
        QFETCH(QList<QByteArray>, failing);
        QFETCH(QByteArray, brightness);
        QVERIFY(QFile::setPermissions(f->ledFile("brightness"), QFile::ReadOwner | QFile::ReadGroup
                                                                     | QFile::ReadOther));
        TestBus system(TestBus::System);
        QVERIFY(system.start());
        system.addTo(f->env);
        QProcess fake;
        if (!logind.isEmpty()) {
            fake.setProcessEnvironment(f->env);
            fake.start(QStringLiteral(FAKELOGIND), QStringList { f->ledFile("") } + logind);
            QVERIFY(system.waitForOwner(QStringLiteral("org.freedesktop.login1")));
        }
        QVERIFY(f->startManager());
        QVERIFY(f->startService());

        const CtlRun run = f->ctl({ QStringLiteral("doctor") }, geteuid() == 0 ? asNobody : QStringList());
        expectFailures(run, failing);
        QVERIFY2(run.out.contains(brightness), run.out);
        fake.kill();
        fake.waitForFinished();
    }

    // A stopped peer costs its timeout and shows as a failure; it does not
    // hold doctor up.
    void stuckPeers()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QCOMPARE(::kill(f->servicePid(), SIGSTOP), 0);
        QCOMPARE(::kill(f->managerPid(), SIGSTOP), 0);
        const CtlRun run = f->ctl({ QStringLiteral("doctor") });
        ::kill(f->servicePid(), SIGCONT);
        ::kill(f->managerPid(), SIGCONT);
        expectFailures(run, { "torch service", "resource policy" });
        QVERIFY2(run.out.contains("did not advise a \"background\" set"), run.out);
    }

    // The plug-in's own rule, in a mount namespace with /sys/class/leds
    // replaced.
    void findsTheLedUnderSysClassLeds_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("found");
        QTest::newRow("first by name") << QStringList { "input3::capslock", "white:torch", "amber:flash" }
                                       << QStringLiteral("amber:flash");
        QTest::newRow("none") << QStringList { "input3::capslock" } << QString();
    }

    void findsTheLedUnderSysClassLeds()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, found);
        if (geteuid() != 0)
            QSKIP("needs root to mount over /sys/class/leds");
        const QString leds = f->path(QStringLiteral("leds"));
        QVERIFY(QDir().mkdir(leds));
        for (const QString &name : entries) {
            QVERIFY(QDir().mkdir(leds + '/' + name));
            QFile max(leds + '/' + name + "/max_brightness");
            QVERIFY(max.open(QIODevice::WriteOnly) && max.write("1\n") == 2);
        }
        f->env.remove(QStringLiteral("TORCH_LED_PATH"));
        const CtlRun run = f->ctl(
                { QStringLiteral("doctor") },
                { QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation=private"),
                  QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("mount -t tmpfs none /sys/class && mkdir /sys/class/leds"
                                 " && mount --bind \"$0\" /sys/class/leds && exec \"$@\""),
                  leds });
        if (found.isEmpty())
            QVERIFY2(run.out.contains("FAIL LED: TORCH_LED_PATH is not set"), run.out + run.err);
        else
            QVERIFY2(run.out.contains("ok   LED: /sys/class/leds/" + found.toUtf8() + " (first"), run.out + run.err);
    }
};

QTEST_GUILESS_MAIN(DoctorTest)
#include "tst_doctor.moc"
