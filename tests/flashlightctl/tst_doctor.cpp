// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// doctor on a healthy system, and on systems with one thing broken each: the
// broken check, and only that one, must fail.

#include "ctlfixture.h"
#include "otheruser.h"

#include <unistd.h>

class DoctorTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CtlFixture> f;

    static QList<QByteArray> linesWith(const CtlRun &run, const QByteArray &verdict)
    {
        QList<QByteArray> found;
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.startsWith(verdict + ' '))
                found << line.mid(5, line.indexOf(':') - 5);
        }
        return found;
    }

    static void expectFailures(const CtlRun &run, const QList<QByteArray> &checks)
    {
        QVERIFY2(linesWith(run, "FAIL") == checks, run.out + run.err);
        QCOMPARE(run.exitCode, checks.isEmpty() ? 0 : 1);
    }

    CtlRun doctor(const QStringList &wrapper = {}) { return f->ctl({ QStringLiteral("doctor") }, wrapper); }

private Q_SLOTS:
    void init()
    {
        f = std::make_unique<CtlFixture>();
        QVERIFY(f->start());
    }

    void cleanup() { f.reset(); }

    void healthy()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        CtlRun run = doctor();
        expectFailures(run, {});
        QCOMPARE(linesWith(run, "ok").size(), 8);

        // The lit torch holds the camera itself.
        QVERIFY(f->toggleUntilStarted());
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        run = doctor();
        expectFailures(run, {});
        QVERIFY2(run.out.contains("the torch is on"), run.out);
    }

    // Doctor asks about the service and the manager without starting them.
    void activatable()
    {
        f = std::make_unique<CtlFixture>(true);
        QVERIFY(f->start());
        const CtlRun run = doctor();
        expectFailures(run, {});
        QVERIFY2(run.out.contains("flashlight is not running; D-Bus starts it on demand"), run.out);
        QVERIFY2(run.out.contains("ResourcePolicy1 is not running; D-Bus starts it on demand"), run.out);
        QCOMPARE(doctor().out, run.out);
    }

    // What is neither running nor activatable fails, with a fix that runs as
    // typed: through systemd where a user manager runs the session.
    void broken_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<QByteArray>("fix");
        QTest::newRow("no manager") << "manager" << false << QByteArray("resource policy")
                                    << QByteArray("Start it: " MANAGER_INSTALLED " &\n");
        QTest::newRow("no manager, systemd")
                << "manager" << true << QByteArray("resource policy")
                << QByteArray("Start it: systemctl --user start resource-policy-manager.service\n");
        QTest::newRow("no service") << "service" << false << QByteArray("torch service")
                                    << QByteArray("start it: " SERVICE_INSTALLED " &\n");
        QTest::newRow("no service, systemd")
                << "service" << true << QByteArray("torch service")
                << QByteArray("start it: systemctl --user start velto-settings-system-flashlight.service\n");
        QTest::newRow("camera taken") << "camera" << false << QByteArray("resource policy")
                                      << QByteArray("close the camera");
        QTest::newRow("no plug-ins") << "plug-ins" << false << QByteArray("camera plug-ins")
                                     << QByteArray("GST_PLUGIN_PATH");
        QTest::newRow("no LED") << "LED" << false << QByteArray("LED")
                                << QByteArray("Set TORCH_LED_PATH to the folder");
        QTest::newRow("max_brightness 0")
                << "max_brightness" << false << QByteArray("LED") << QByteArray("Set TORCH_LED_PATH to the folder");
    }

    void broken()
    {
        QFETCH(QString, broken);
        QFETCH(bool, systemd);
        QFETCH(QByteArray, failing);
        QFETCH(QByteArray, fix);
        if (broken == "plug-ins")
            f->env.insert(QStringLiteral("GST_PLUGIN_PATH"), QString());
        else if (broken == "LED")
            f->env.insert(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
        else if (broken == "max_brightness")
            QVERIFY(f->writeLed("max_brightness", "0\n"));
        QVERIFY(!systemd || f->client().registerService(QStringLiteral("org.freedesktop.systemd1")));
        QVERIFY(broken == "manager" || f->startManager());
        QVERIFY(broken == "service" || f->startService());
        QVERIFY(broken != "camera" || f->startApp(QStringLiteral("camera")));

        const CtlRun run = doctor();
        expectFailures(run, { failing });
        QVERIFY2(run.out.contains(fix), run.out);
        // What needs the LED is not looked at without one.
        QCOMPARE(linesWith(run, "skip").size(), failing == "LED" ? 3 : 0);
    }

    void triggerIsAWarning()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QVERIFY(f->writeLed("trigger", "none [timer] heartbeat\n"));
        const CtlRun run = doctor();
        expectFailures(run, {});
        QCOMPARE(linesWith(run, "warn"), QList<QByteArray> { "trigger" });
        QVERIFY2(run.out.contains("\"timer\" is set by another program on led"), run.out);
    }

    void readOnlyBrightness_data()
    {
        QTest::addColumn<QStringList>("logind");
        QTest::addColumn<QList<QByteArray>>("failing");
        QTest::addColumn<QByteArray>("found");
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
        QFETCH(QByteArray, found);
        QVERIFY(QFile::setPermissions(f->ledFile("brightness"), QFile::ReadOwner | QFile::ReadOther));
        TestBus system(TestBus::System);
        QVERIFY(system.start());
        system.addTo(f->env);
        if (!logind.isEmpty()) {
            f->startProcess(FAKELOGIND, QStringList { f->ledFile("") } + logind);
            QVERIFY(system.waitForOwner(QStringLiteral("org.freedesktop.login1")));
        }
        QVERIFY(f->startManager());
        QVERIFY(f->startService());

        // Root may write any file: doctor runs as nobody then.
        const CtlRun run = doctor(geteuid() == 0 ? nobodyCommand() : QStringList());
        expectFailures(run, failing);
        QVERIFY2(run.out.contains(found), run.out);
    }

    // A stopped peer costs a timeout and shows as a failure; a stuck service
    // needs a harder push than SIGTERM.
    void stuckPeers()
    {
        QVERIFY(f->startSystem());
        const QList<QProcess *> peers = { &f->manager(), &f->service() };
        for (QProcess *peer : peers)
            QCOMPARE(::kill(peer->processId(), SIGSTOP), 0);
        const CtlRun run = doctor();
        for (QProcess *peer : peers)
            ::kill(peer->processId(), SIGCONT);
        expectFailures(run, { "torch service", "resource policy" });
        QVERIFY2(run.out.contains("did not advise a \"background\" set"), run.out);
        QVERIFY2(run.out.contains(QByteArray("Restart it: kill -KILL ") + QByteArray::number(peers[1]->processId())
                                  + '\n'),
                 run.out);
    }

    // The LEDs that the plug-in lights and why, on a phone's /sys seen
    // through umockdev.
    void showsTheLedsOfThePhone_data()
    {
        const QString flash = QStringLiteral("platform/soc/qcom,camera-flash");
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QByteArrayList>("found");
        QTest::newRow("downstream Qualcomm")
                << Layout{ { "led:flash_0", flash, 1500, false },
                           { "led:torch_0", flash, 200, false },
                           { "led:torch_1", flash, 200, false },
                           { "led:switch_0", flash, 1, false },
                           { "red:indicator", "platform/rgb", 255, false } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/led:torch_0 (led:torch_0): function \"torch\"",
                                   "ok   LED: /sys/class/leds/led:torch_1 (led:torch_1): function \"torch\"",
                                   "ok   LED: /sys/class/leds/led:switch_0 (led:switch_0): function \"switch\"",
                                   "ok   LED: left alone: led:flash_0: a flash LED",
                                   "ok   max_brightness: led:torch_0 200, led:torch_1 200, led:switch_0 1" };
        QTest::newRow("no flash LED") << Layout{ { "red:indicator", "platform/rgb", 255, false } }
                                      << QByteArrayList{ "FAIL LED: No torch LED found: TORCH_LED_PATH is not set" };
    }

    void showsTheLedsOfThePhone()
    {
        QFETCH(Layout, layout);
        QFETCH(QByteArrayList, found);
        f->usePhone(layout);
        const CtlRun run = doctor();
        for (const QByteArray &line : found)
            QVERIFY2(run.out.contains(line), run.out + run.err);
        QVERIFY2(!run.out.contains("red:indicator"), run.out);
    }
};

QTEST_GUILESS_MAIN(DoctorTest)
#include "tst_doctor.moc"
