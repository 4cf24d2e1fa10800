// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The torch on the flash hardware of real phones: each phone's /sys/class/leds
// rebuilt as a umockdev test bed (LED class directories under their parent
// devices, linked from /sys/class/leds), which the pipeline's process and its
// guard see in place of /sys, unprivileged.

#include "ledguards.h"
#include "ledtestbed.h"
#include "torchpipe.h"

#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList litFiles(const Layout &layout, const QStringList &lit)
{
    QStringList files;
    for (const Led &led : layout) {
        if (lit.contains(led.name))
            files << led.name + QStringLiteral("/brightness=") + QString::number(led.max);
    }
    files.sort();
    return files;
}

const QString pmi8998 = QStringLiteral("platform/soc/c440000.spmi/spmi-0/0-03/pmi8998-flash");
const QString qcomFlash = QStringLiteral("platform/soc/qcom,camera-flash");
// The BQ Aquaris X5 and M5: a GPIO front flash and an I2C rear flash, whose
// names depend on which probes first.
const QString frontFlash = QStringLiteral("platform/camera-front-flash");
const QString rearFlash = QStringLiteral("platform/soc@0/78b6000.i2c/i2c-2/2-0053");

// Stopped by a signal (SIGSTOP), from /proc.
bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
}

} // namespace

class LayoutsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(LedGuards::adoptOrphans()); }

    void lightsTheRightLeds_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QStringList>("lit");
        QTest::newRow("PinePhone") << Layout{ { "white:flash", "platform/led-controller", 1, true } }
                                   << QStringList{ "white:flash" };
        QTest::newRow("OnePlus 6") << Layout{ { "white:flash", pmi8998, 255, true },
                                              { "yellow:flash", pmi8998, 255, true } }
                                   << QStringList{ "white:flash", "yellow:flash" };
        QTest::newRow("Fairphone 5") << Layout{ { "white:flash", "platform/soc/spmi/pm8550-flash", 255, true } }
                                     << QStringList{ "white:flash" };
        QTest::newRow("downstream Qualcomm") << Layout{ { "led:flash_0", qcomFlash, 1500, false },
                                                        { "led:flash_1", qcomFlash, 1500, false },
                                                        { "led:torch_0", qcomFlash, 200, false },
                                                        { "led:torch_1", qcomFlash, 200, false },
                                                        { "led:switch_0", qcomFlash, 1, false } }
                                             << QStringList{ "led:torch_0", "led:torch_1", "led:switch_0" };
        QTest::newRow("lm3642") << Layout{ { "flash", "platform/i2c-0/0-0063", 15, false },
                                           { "torch", "platform/i2c-0/0-0063", 7, false },
                                           { "indicator", "platform/i2c-0/0-0063", 7, false } }
                                << QStringList{ "torch" };
        QTest::newRow("Librem 5") << Layout{ { "lm3560:flash", "platform/i2c-2/2-0053", 255, false },
                                             { "lm3560:torch", "platform/i2c-2/2-0053", 255, false } }
                                  << QStringList{ "lm3560:torch" };
        QTest::newRow("indicators and keyboard")
                << Layout{ { "red:indicator", "platform/rgb", 255, false },
                           { "green:indicator", "platform/rgb", 255, false },
                           { "input3::capslock", "platform/keyboard", 1, false },
                           { "platform::kbd_backlight", "platform/keyboard", 3, false },
                           { "white:flash", "platform/flash", 255, false } }
                << QStringList{ "white:flash" };
        QTest::newRow("BQ Aquaris X5, rear flash marked")
                << Layout{ { "white:flash", frontFlash, 1, true },
                           { "white:flash_1", rearFlash, 8, true, { "VELTO_TORCH=1" } } }
                << QStringList{ "white:flash_1" };
        QTest::newRow("BQ Aquaris M5, front flash marked 0")
                << Layout{ { "white:flash", frontFlash, 1, true, { "VELTO_TORCH=0" } },
                           { "white:flash_1", rearFlash, 8, true } }
                << QStringList{ "white:flash_1" };
        QTest::newRow("two flash devices, no mark")
                << Layout{ { "white:flash", frontFlash, 1, true }, { "white:flash_1", rearFlash, 8, true } }
                << QStringList{ "white:flash" };
        QTest::newRow("marked LED without a function")
                << Layout{ { "white:", "platform/flash-led", 255, false, { "VELTO_TORCH=1" } },
                           { "red:indicator", "platform/rgb", 255, false },
                           { "white:flash", "platform/gpio-flash", 1, false } }
                << QStringList{ "white:" };
        QTest::newRow("no flash LED") << Layout{ { "green:status", "platform/rgb", 255, false },
                                                 { "mmc0::", "platform/mmc", 1, false },
                                                 { "lcd-backlight", "platform/display", 255, false } }
                                      << QStringList();
    }

    // Lit through a real pipeline, exactly the right files change; out, and
    // after the owner dies, everything is back as it was.
    void lightsTheRightLeds()
    {
        QFETCH(Layout, layout);
        QFETCH(QStringList, lit);
        LedTestBed bed(layout);
        const QStringList before = bed.files();
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        const QByteArray state = pipe.expect("state");
        if (lit.isEmpty()) {
            QVERIFY2(state.startsWith("state FAILURE"), state + pipe.errorOutput());
            const QByteArray error = pipe.expect("error");
            QVERIFY2(error.contains("no LED in /sys/class/leds has the function \"torch\" or \"flash\""), error);
            QCOMPARE(bed.files(), before);
            return;
        }
        QCOMPARE(state, QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(bed.changes(before), litFiles(layout, lit));

        pipe.send("ready");
        QTRY_COMPARE(bed.files(), before);

        pipe.send("play");
        QTRY_COMPARE(bed.changes(before), litFiles(layout, lit));
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(bed.files(), before);
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }

    void faults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("error");
        // Found when the element starts, or when the guard writes.
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("brightness a symlink") << "symlink" << QByteArray("brightness is a symbolic link") << true;
        QTest::newRow("max_brightness a FIFO") << "fifo" << QByteArray("max_brightness is a FIFO") << true;
        QTest::newRow("a camera holds the flash") << "busy" << QByteArray("a camera holds the flash") << false;
        QTest::newRow("more LEDs than a torch drives")
                << "seventeen" << QByteArray("Too many torch LEDs: 17 are chosen, and a torch drives at most 16")
                << true;
    }

    // Refused before anything is written, or undone: nothing stays lit, and
    // nothing outside the LEDs' own attributes is touched.
    void faults()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, error);
        QFETCH(bool, atOnce);
        Layout layout{ { "white:flash", pmi8998, 255, true }, { "yellow:flash", pmi8998, 255, true } };
        for (int i = 0; fault == "seventeen" && i < 17; ++i)
            layout.append({ QStringLiteral("led:torch_%1").arg(i), qcomFlash, 200, false });
        const LedTestBed bed(layout);
        const QString victim = bed.file("white:flash", "victim");
        if (fault == "symlink") {
            QVERIFY(bed.write("white:flash", "victim", "keep\n"));
            QVERIFY(QFile::remove(bed.file("yellow:flash", "brightness")));
            QVERIFY(QFile::link(victim, bed.file("yellow:flash", "brightness")));
        } else if (fault == "fifo") {
            QVERIFY(QFile::remove(bed.file("yellow:flash", "max_brightness")));
            QCOMPARE(::mkfifo(QFile::encodeName(bed.file("yellow:flash", "max_brightness")).constData(), 0644), 0);
        } else if (fault == "busy") {
            bed.failWrites("yellow:flash", "brightness", EBUSY);
        }
        const QStringList before = bed.files();
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QVERIFY(pipe.expect("state").startsWith(atOnce ? "state FAILURE" : "state SUCCESS SUCCESS PLAYING"));
        const QByteArray message = pipe.expect("error");
        QVERIFY2(message.contains(error), message);
        pipe.finish();
        QCOMPARE(bed.files(), before);
    }

    // The owner killed while its guard has written only the first LED that
    // lights, on the first lighting or a later one: the guard finishes and
    // puts the torch out.
    void killedWhileLighting_data()
    {
        QTest::addColumn<bool>("first");
        QTest::newRow("first lighting") << true;
        QTest::newRow("a later lighting") << false;
    }

    void killedWhileLighting()
    {
        QFETCH(bool, first);
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true }, { "yellow:flash", pmi8998, 255, true } });
        const QStringList before = bed.files();
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        QCOMPARE(pipe.expect("ready"), QByteArray("ready"));
        if (!first) {
            pipe.light();
            QTRY_COMPARE(bed.changes(before).size(), 2);
            pipe.send("ready");
            QTRY_COMPARE(bed.files(), before);
        }
        bed.stopAfterWrites("white:flash", "brightness");
        pipe.light();
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QTRY_VERIFY(isStopped(guards.first()));
        QCOMPARE(bed.changes(before), QStringList{ "white:flash/brightness=255" });
        bed.clearFaults();

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QCOMPARE(::kill(guards.first(), SIGCONT), 0);
        QTRY_COMPARE(bed.files(), before);
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }

    // Putting out fails (no space, say): a warning, and the guard keeps
    // trying until the LED is out. Then it is done with it: the trigger
    // that it put back and the user cleared since stays cleared, however
    // often the torch goes on and off.
    void guardRetriesAFailedPutOut()
    {
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        QVERIFY(bed.write("white:flash", "trigger", "none [timer]\n"));
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        bed.failWrites("white:flash", "brightness", ENOSPC);
        // PAUSED: the element hears its guard's warning.
        pipe.send("pause");
        const QByteArray warning = pipe.expect("warning Could not put out");
        QVERIFY2(warning.contains("Could not put out the torch LED \"white:flash\"")
                         && warning.contains(strerror(ENOSPC)),
                 warning);
        QTest::qWait(300);
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        bed.clearFaults();
        QTRY_COMPARE(bed.read("white:flash", "trigger"), QByteArray("timer"));
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));

        QVERIFY(bed.write("white:flash", "trigger", "[none] timer\n"));
        for (int i = 0; i < 20; ++i) {
            for (const char *command : { "play", "ready" }) {
                pipe.send(command);
                QVERIFY(pipe.expect("state").startsWith("state SUCCESS"));
                QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray(*command == 'p' ? "255" : "0"));
            }
        }
        QTest::qWait(300);
        QCOMPARE(bed.read("white:flash", "trigger"), QByteArray("[none] timer"));
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
        QVERIFY(!pipe.finish().join('\n').contains("error"));
    }

    // A guard whose owner died keeps trying a put-out that fails. Another
    // owner of the session that lights the LED takes it over; should its
    // lighting fail too, the put-out goes on, since the LED is still lit.
    void orphanGuardYieldsToANewOwner()
    {
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        const QProcessEnvironment env =
                bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT));
        TorchPipe first(env);
        first.light();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(first.processId())).size(), 1);
        bed.failWrites("white:flash", "brightness", EIO);
        first.send("pause");
        QVERIFY(!first.expect("warning Could not put out the torch LED \"white:flash\"").isEmpty());
        QCOMPARE(::kill(first.processId(), SIGKILL), 0);

        TorchPipe second(env);
        second.light();
        QCOMPARE(second.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QVERIFY(!second.expect("error Could not light the torch LED \"white:flash\"").isEmpty());
        QCOMPARE(LedGuards::of(second.processId()), guards);
        bed.clearFaults();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));

        // Its next lighting is its own: no put-out of the first's touches it.
        second.send("ready");
        second.send("play");
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QTest::qWait(300);
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        second.send("ready");
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
    }

    void lightsOnceThreadsComeBack_data()
    {
        QTest::addColumn<bool>("dispose");
        QTest::newRow("played again") << false;
        // A service drops a pipeline that failed so, and must not hang there.
        QTest::newRow("disposed of") << true;
    }

    // No thread to be had (RLIMIT_NPROC): no streaming task to hear the
    // guard, so the torch does not light, says why at once, and lights
    // once threads come back; or the pipeline is disposed of at once.
    void lightsOnceThreadsComeBack()
    {
        QFETCH(bool, dispose);
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        QCOMPARE(pipe.expect("ready"), QByteArray("ready"));
        bed.failThreads();
        pipe.light();
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray error = pipe.expect("error The torch cannot light");
        QVERIFY2(error.contains("The torch cannot light: no thread to hear its guard"), error);
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));

        bed.clearFaults();
        if (dispose) {
            pipe.send("dispose");
            QCOMPARE(pipe.expect("ok"), QByteArray("ok"));
            QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
            return;
        }
        pipe.send("play");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
    }

    void restoresTheTrigger_data()
    {
        QTest::addColumn<QByteArray>("others");
        QTest::newRow("a few triggers") << QByteArray("none");
        // A system with many: the kernel serves the list past one page.
        QByteArray many;
        for (int i = 0; many.size() <= 4600; ++i)
            many += "phy0-led" + QByteArray::number(i) + ' ';
        QTest::newRow("a list over 4 KiB") << many + "none";
    }

    // The trigger that a notification daemon set comes back after the
    // torch, from the element and from the guard.
    void restoresTheTrigger()
    {
        QFETCH(QByteArray, others);
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        QVERIFY(bed.write("white:flash", "trigger", others + " timer [pattern]\n"));
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        pipe.send("ready");
        QTRY_COMPARE(bed.read("white:flash", "trigger"), QByteArray("pattern"));

        QVERIFY(bed.write("white:flash", "trigger", others + " [timer] pattern\n"));
        pipe.send("play");
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(bed.read("white:flash", "trigger"), QByteArray("timer"));
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
    }
};

QTEST_GUILESS_MAIN(LayoutsTest)
#include "tst_layouts.moc"
