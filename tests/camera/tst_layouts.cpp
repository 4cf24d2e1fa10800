// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The torch on the flash hardware of real phones: each phone's /sys/class/leds
// rebuilt as a umockdev test bed (LED class directories under their parent
// devices, linked from /sys/class/leds), which the pipeline's process and its
// guard see in place of /sys, unprivileged.

#include "camerafixture.h"
#include "ledguards.h"
#include "ledtestbed.h"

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
        QVERIFY(LedGuards::reap(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }

    void faults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("brightness a symlink") << "symlink" << QByteArray("brightness is a symbolic link");
        QTest::newRow("max_brightness a FIFO") << "fifo" << QByteArray("max_brightness is a FIFO");
        QTest::newRow("a camera holds the flash") << "busy" << QByteArray("a camera holds the flash");
    }

    // Refused before anything is written, or undone: nothing stays lit, and
    // nothing outside the LEDs' own attributes is touched.
    void faults()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, error);
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true }, { "yellow:flash", pmi8998, 255, true } });
        const QString victim = bed.file("white:flash", "victim");
        if (fault == "symlink") {
            QVERIFY(bed.write("white:flash", "victim", "keep\n"));
            QVERIFY(QFile::remove(bed.file("yellow:flash", "brightness")));
            QVERIFY(QFile::link(victim, bed.file("yellow:flash", "brightness")));
        } else if (fault == "fifo") {
            QVERIFY(QFile::remove(bed.file("yellow:flash", "max_brightness")));
            QCOMPARE(::mkfifo(QFile::encodeName(bed.file("yellow:flash", "max_brightness")).constData(), 0644), 0);
        } else {
            bed.failWrites("yellow:flash", "brightness", EBUSY);
        }
        const QStringList before = bed.files();
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray message = pipe.expect("error");
        QVERIFY2(message.contains(error), message);
        pipe.finish();
        QCOMPARE(bed.files(), before);
    }

    // Putting out fails (no space, say): a warning, and the guard keeps
    // trying until the LED is out.
    void guardRetriesAFailedPutOut()
    {
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        bed.failWrites("white:flash", "brightness", ENOSPC);
        pipe.send("ready");
        const QByteArray warning = pipe.expect("warning");
        QVERIFY2(warning.contains("Could not put out the torch LED \"white:flash\"")
                         && warning.contains(strerror(ENOSPC)),
                 warning);
        QTest::qWait(300);
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        bed.clearFaults();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
        QVERIFY(!pipe.finish().join('\n').contains("error"));
    }

    // No thread to be had (RLIMIT_NPROC): the torch still lights at once,
    // says that it is unguarded, and gets its guard once threads come back.
    void lightsWithoutAThread()
    {
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        QCOMPARE(pipe.expect("ready"), QByteArray("ready"));
        bed.failThreads();
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        const QByteArray warning = pipe.expect("warning");
        QVERIFY2(warning.contains("The torch LED guard cannot start (no thread to run it"), warning);
        QVERIFY(LedGuards::of(pipe.processId()).isEmpty());
        pipe.send("ready");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS READY"));
        QCOMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));

        bed.clearFaults();
        pipe.send("play");
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("0"));
    }

    // The trigger that a notification daemon set comes back after the
    // torch, from the element and from the guard.
    void restoresTheTrigger()
    {
        const LedTestBed bed({ { "white:flash", pmi8998, 255, true } });
        QVERIFY(bed.write("white:flash", "trigger", "none timer [pattern]\n"));
        TorchPipe pipe(bed.environment(QProcessEnvironment::systemEnvironment(), QStringLiteral(WRITEFAULT)));
        pipe.light();
        QTRY_COMPARE(bed.read("white:flash", "brightness"), QByteArray("255"));
        pipe.send("ready");
        QTRY_COMPARE(bed.read("white:flash", "trigger"), QByteArray("pattern"));

        QVERIFY(bed.write("white:flash", "trigger", "none [timer] pattern\n"));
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
