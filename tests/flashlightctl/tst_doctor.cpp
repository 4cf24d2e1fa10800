// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// doctor on a healthy system, and on systems with one thing broken each: the
// broken check, and only that one, must fail.

#include "ctlfixture.h"
#include "otheruser.h"

#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QThread>

#include <unistd.h>

namespace {

const QString UnitPath =
        QStringLiteral("/org/freedesktop/systemd1/unit/velto_2dsettings_2dsystem_2dflashlight_2eservice");

// systemd's user manager as doctor asks it: the environment it starts units
// with, and the unit's own settings on top.
class FakeSystemd : public QDBusVirtualObject
{
public:
    QStringList managerEnvironment;
    QStringList unitEnvironment;

    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("LoadUnit"))
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(UnitPath))));
        const QStringList &environment = message.path() == UnitPath ? unitEnvironment : managerEnvironment;
        return message.member() == QLatin1String("Get")
                && connection.send(message.createReply(QVariant::fromValue(QDBusVariant(environment))));
    }
};

} // namespace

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
        QCOMPARE(linesWith(run, "ok").size(), 10);

        // The lit torch holds the camera itself.
        QVERIFY(f->toggle());
        QTRY_COMPARE(f->brightness(), QByteArray("7"));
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
            f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), QString());
        else if (broken == "LED")
            f->insertEnvironment(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
        else if (broken == "max_brightness")
            QVERIFY(f->led().write(QStringLiteral("max_brightness"), "0\n"));
        QVERIFY(!systemd || f->client().registerService(QStringLiteral("org.freedesktop.systemd1")));
        QVERIFY(broken == "manager" || f->startManager());
        QVERIFY(broken == "service" || f->startService());
        QVERIFY(broken != "camera" || f->startApp(Protocol::CameraClass));

        const CtlRun run = doctor();
        expectFailures(run, { failing });
        QVERIFY2(run.out.contains(fix), run.out);
        // What needs the LED is not looked at without one.
        QCOMPARE(linesWith(run, "skip").size(), failing == "LED" ? 3 : 0);
    }

    // The LED and the plug-ins are looked for where the service looks, not
    // where this shell would: the running service's own environment, else
    // the one systemd starts it with.
    void readsTheServicesEnvironment_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QByteArray>("whose");
        QTest::newRow("the running service's") << true << QByteArray("environment: the running service's (pid ");
        QTest::newRow("systemd's, the unit's on top")
                << false << QByteArray("environment: what systemd starts the service with");
    }

    void readsTheServicesEnvironment()
    {
        QFETCH(bool, running);
        QFETCH(QByteArray, whose);
        f = std::make_unique<CtlFixture>(!running);
        QVERIFY(f->start());
        QThread answering;
        FakeSystemd systemd;
        systemd.managerEnvironment = QStringList{ "TORCH_LED_PATH=" + f->environment().value("TORCH_LED_PATH"),
                                                  "GST_PLUGIN_PATH=" + f->path("none"), "GST_PLUGIN_SYSTEM_PATH=" };
        systemd.unitEnvironment = QStringList{ "GST_PLUGIN_PATH=" + f->environment().value("GST_PLUGIN_PATH") };
        if (running) {
            QVERIFY(f->startSystem());
        } else {
            QDBusConnection connection = f->bus().connect(QStringLiteral("systemd"));
            QVERIFY(connection.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &systemd,
                                                     QDBusConnection::SubPath));
            QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.systemd1")));
            // Doctor asks while this thread waits for it.
            systemd.moveToThread(&answering);
            answering.start();
        }
        f->insertEnvironment(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
        f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), QString());

        const CtlRun run = doctor();
        answering.quit();
        answering.wait();
        expectFailures(run, {});
        QVERIFY2(run.out.contains(whose), run.out);
    }

    void triggerIsAWarning()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QVERIFY(f->led().write(QStringLiteral("trigger"), "none [timer] heartbeat\n"));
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
        QVERIFY(QFile::setPermissions(f->led().file(QStringLiteral("brightness")),
                                      QFile::ReadOwner | QFile::ReadOther));
        if (logind.isEmpty())
            f->stopLogind();
        else
            QVERIFY(f->startLogind(logind));
        QVERIFY(f->startManager());
        QVERIFY(f->startService());

        // Root may write any file: doctor runs as nobody then.
        const CtlRun run = doctor(geteuid() == 0 ? nobodyCommand() : QStringList());
        expectFailures(run, failing);
        QVERIFY2(run.out.contains(found), run.out);
    }

    // Whether a lit torch keeps the phone awake: a warning, with what to do,
    // when logind's locks cannot be had, since the torch lights either way.
    void keepsThePhoneAwake_data()
    {
        QTest::addColumn<QString>("logind");
        QTest::addColumn<QByteArrayList>("found");
        QTest::newRow("locks granted") << QString()
                                       << QByteArrayList{ "ok   sleep: a lit torch keeps the phone awake: "
                                                          "systemd-logind grants its locks" };
        QTest::newRow("block refused")
                << QStringLiteral("--refuse-block")
                << QByteArrayList{ "warn sleep: systemd-logind does not grant the torch's lock \"sleep:idle\" in "
                                   "block mode (org.freedesktop.DBus.Error.AccessDenied: Permission denied), so a "
                                   "lit torch does not keep the phone awake; should the phone go to sleep, the "
                                   "torch goes out first",
                                   "let polkit allow org.freedesktop.login1.inhibit-block-sleep" };
        QTest::newRow("no logind") << QStringLiteral("none")
                                   << QByteArrayList{ "warn sleep: systemd-logind does not grant the torch's lock "
                                                      "\"sleep:idle\" in block mode (org.freedesktop.DBus.Error."
                                                      "ServiceUnknown",
                                                      "\"sleep\" in delay mode",
                                                      "and the torch then stays lit or goes out unnoticed",
                                                      "Make sure that systemd-logind (or elogind) runs" };
        QTest::newRow("no system bus") << QStringLiteral("no bus")
                                       << QByteArrayList{ "warn sleep: the system bus cannot be reached (",
                                                          "Run the torch where the system bus" };
    }

    void keepsThePhoneAwake()
    {
        QFETCH(QString, logind);
        QFETCH(QByteArrayList, found);
        if (logind == "none")
            f->stopLogind();
        else if (logind == "no bus")
            f->insertEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                                 QStringLiteral("unix:path=") + f->path("none"));
        else if (!logind.isEmpty())
            QVERIFY(f->startLogind({ logind }));
        QVERIFY(f->startSystem());
        const CtlRun run = doctor();
        expectFailures(run, {});
        QCOMPARE(linesWith(run, "warn"), logind.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{ "sleep" });
        for (const QByteArray &text : found)
            QVERIFY2(run.out.contains(text), run.out);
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
    // through umockdev; a warning where only a udev mark can tell.
    void showsTheLedsOfThePhone_data()
    {
        const QString flash = QStringLiteral("platform/soc/qcom,camera-flash");
        const QString front = QStringLiteral("platform/camera-front-flash");
        const QString rear = QStringLiteral("platform/soc@0/78b6000.i2c/i2c-2/2-0053");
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
        QTest::newRow("rear flash marked")
                << Layout{ { "white:flash", front, 1, true, { "VELTO_TORCH=0" } },
                           { "white:flash_1", rear, 8, true, { "VELTO_TORCH=1" } } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash_1 (white:flash_1), flash class: brightness "
                                   "only: marked VELTO_TORCH=1 by udev",
                                   "ok   LED: left alone: white:flash: marked VELTO_TORCH=0 by udev" };
        QTest::newRow("two flash devices, no mark")
                << Layout{ { "white:flash", front, 1, true }, { "white:flash_1", rear, 8, true } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash (white:flash)",
                                   "warn LED: flash LEDs on more than one device and none marked VELTO_TORCH=1: the "
                                   "rules light white:flash (of /sys/devices/platform/camera-front-flash), the first "
                                   "by name, and leave white:flash_1 (of /sys/devices/" };
        QTest::newRow("a mark neither 1 nor 0")
                << Layout{ { "white:flash", front, 1, true, { "VELTO_TORCH=yes" } } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash (white:flash), flash class: brightness only: "
                                   "function \"flash\"",
                                   "warn LED: white:flash has VELTO_TORCH=\"yes\" from udev, which is neither 1 nor "
                                   "0: ignored" };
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
        QCOMPARE(linesWith(run, "warn").contains("LED"), found.join().contains("warn LED"));
    }
};

QTEST_GUILESS_MAIN(DoctorTest)
#include "tst_doctor.moc"
