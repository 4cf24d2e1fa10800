// The camera plug-ins as built, loaded by GStreamer through GST_PLUGIN_PATH,
// driving a fake LED class device in a temporary directory.

#include "camerafixture.h"
#include "ledguards.h"

#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

class ElementsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(LedGuards::adoptOrphans()); }

    void inspectShowsBothElements()
    {
        const QString dir = QStringLiteral(PLUGIN_DIR);
        const QList<QPair<QString, QStringList>> checks = {
            { QStringLiteral("droidcamsrc"),
              { "SRC template", "video-torch", "Boolean. Default: false",
                "Enum \"GstDroidCamSrcMode\" Default: 1, \"image\"", "(2): video" } },
            { QStringLiteral("droideglsink"), { "SINK template" } },
            { dir + "/libgstdroidcamsrc.so", { "droidcamsrc:", "1 features" } },
            { dir + "/libgstdroideglsink.so", { "droideglsink:", "1 features" } },
        };
        for (const auto &check : checks) {
            QProcess inspect;
            inspect.start(QStringLiteral("gst-inspect-1.0"), { check.first });
            QVERIFY(inspect.waitForFinished());
            QCOMPARE(inspect.exitCode(), 0);
            const QString output = inspect.readAllStandardOutput();
            for (const QString &text : check.second)
                QVERIFY2(output.contains(text), qPrintable(check.first + ": no " + text));
        }
    }

    void playsAtOnceWithoutFrames()
    {
        LedDir led;
        TorchPipe pipe(ledEnvironment(led));
        pipe.send("torch 1");
        pipe.send("mode 2");
        pipe.send("play");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QTest::qWait(300); // frames, had any been made, would be at the sink by now
        pipe.send("buffers");
        QCOMPARE(pipe.expect("buffers"), QByteArray("buffers 0"));
    }

    void litExactlyWhilePlayingWithTorchInVideoMode()
    {
        LedDir led;
        TorchPipe pipe(ledEnvironment(led));
        const QList<QPair<QByteArray, QByteArray>> steps = {
            { "torch 1", "0" }, { "play", "0" },   { "mode 2", "255" }, { "torch 0", "0" },
            { "torch 1", "255" }, { "mode 1", "0" }, { "mode 2", "255" }, { "pause", "0" },
            { "play", "255" },  { "ready", "0" },  { "play", "255" },   { "null", "0" },
        };
        for (const auto &step : steps) {
            pipe.send(step.first);
            QVERIFY(!pipe.expect("").isEmpty()); // done with it
            QTRY_COMPARE(led.read("brightness"), step.second);
        }
    }

    void logsChangesAndWritesInOrder()
    {
        LedDir led;
        QProcessEnvironment env = ledEnvironment(led);
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:4"));
        env.insert(QStringLiteral("GST_DEBUG_NO_COLOR"), QStringLiteral("1"));
        TorchPipe pipe(env);
        for (const char *command : { "torch 1", "mode 2", "play", "torch 0", "null" })
            pipe.send(command);
        pipe.finish();
        const QByteArray log = pipe.errorOutput();
        int at = 0;
        // The guard hears of a change once the LED has it.
        for (const char *entry : { "video-torch set to TRUE", "mode set to video", "writing 255",
                                   "told the torch LED guard: lit direct - ",
                                   "video-torch set to FALSE", "writing 0",
                                   "told the torch LED guard: out " }) {
            at = log.indexOf(entry, at);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("not in order: %1\n%2").arg(entry, log)));
        }
    }

    void missingLedFailsTheStateChange_data()
    {
        QTest::addColumn<QString>("remove");
        QTest::newRow("no directory") << QString();
        QTest::newRow("no max_brightness") << QStringLiteral("max_brightness");
    }

    void missingLedFailsTheStateChange()
    {
        QFETCH(QString, remove);
        LedDir led;
        if (remove.isEmpty())
            QDir(led.path()).removeRecursively();
        else
            QFile::remove(led.file(remove));
        TorchPipe pipe(ledEnvironment(led));
        pipe.send("torch 1");
        pipe.send("mode 2");
        pipe.send("play");
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray error = pipe.expect("error");
        QVERIFY2(error.contains(led.path().toUtf8()), error);
    }

    void failedWriteIsAnError()
    {
        LedDir led;
        QFile::remove(led.file("brightness"));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), led.file("brightness")));
        TorchPipe pipe(ledEnvironment(led));
        pipe.send("torch 1");
        pipe.send("mode 2");
        pipe.send("play");
        // Not PLAYING: the owner must not take the torch for lit.
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray error = pipe.expect("error");
        QVERIFY2(error.contains("Could not light the torch LED \"white:flash\"")
                     && error.contains(strerror(ENOSPC)),
                 error);
        int exitCode;
        pipe.finish(&exitCode);
        QCOMPARE(exitCode, 0);
    }

    // Lit and put out faster than the guard starts, and again once it runs:
    // one guard for the process hears every change in order, stays through
    // a toggle off, and puts the torch out once the process is gone. The
    // LED's path has a space and a backslash in it.
    void oneGuardServesTheProcess()
    {
        LedDir led(QStringLiteral("white flash\\1"));
        TorchPipe pipe(ledEnvironment(led));
        pipe.send("torch 1");
        pipe.send("mode 2");
        for (int i = 0; i < 5; ++i) {
            pipe.send("play");
            pipe.send("ready");
        }
        pipe.send("play");
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        pipe.send("ready");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QCOMPARE(LedGuards::of(pipe.processId()), guards);

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::reap(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }

    // A guard killed while the torch is lit is reaped by the pipeline's
    // process, and the next lighting starts another that takes over.
    void killedGuardIsReplaced()
    {
        LedDir led;
        QProcessEnvironment env = ledEnvironment(led);
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:2"));
        TorchPipe pipe(env);
        pipe.light();
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        const pid_t first = guards.first();
        QCOMPARE(::kill(first, SIGKILL), 0);
        QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(first)));
        QByteArray log;
        QTRY_VERIFY2((log += pipe.errorOutput()).contains("failed (wait status 0x9)"), log);

        pipe.send("ready");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QVERIFY(guards.first() != first);

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::reap(guards.first(), &status));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Left lit because putting it out failed: the guard tries too, at once.
    void guardTakesOverALedLeftLit()
    {
        LedDir led;
        TorchPipe pipe(ledEnvironment(led));
        pipe.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QTRY_COMPARE(LedGuards::of(pipe.processId()).size(), 1);
        QVERIFY(QFile::remove(led.file("brightness")));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), led.file("brightness")));
        pipe.send("null");
        QByteArray log;
        QTRY_VERIFY2((log += pipe.errorOutput())
                             .contains("torch-led-guard: torch LED \"white:flash\": writing 0 to "),
                     log);
    }

    // The torch stays usable; only the debug log tells.
    void missingGuardLightsAnyway()
    {
        if (QFile::exists(QStringLiteral(TORCH_LED_GUARD_INSTALLED)))
            QSKIP("a guard is installed; a plug-in outside the build tree would find it");
        QTemporaryDir plugins;
        for (const char *plugin : { "/libgstdroidcamsrc.so", "/libgstdroideglsink.so" })
            QVERIFY(QFile::copy(QStringLiteral(PLUGIN_DIR) + plugin, plugins.path() + plugin));
        LedDir led;
        QProcessEnvironment env = ledEnvironment(led);
        for (const char *name : { "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0" })
            env.insert(QString::fromLatin1(name), plugins.path());
        env.insert(QStringLiteral("GST_REGISTRY"), plugins.filePath(QStringLiteral("registry.bin")));
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:2"));
        TorchPipe pipe(env);
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        pipe.send("null");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        const QList<QByteArray> lines = pipe.finish();
        QVERIFY(!lines.join('\n').contains("error"));
        const QByteArray log = pipe.errorOutput();
        QVERIFY2(log.contains("cannot start the torch LED guard " TORCH_LED_GUARD_INSTALLED), log);
    }

    void restoresTheTrigger()
    {
        LedDir led;
        led.write("trigger", "none [timer] heartbeat");
        TorchPipe pipe(ledEnvironment(led));
        pipe.send("torch 1");
        pipe.send("mode 2");
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        pipe.send("null");
        QTRY_COMPARE(led.read("trigger"), QByteArray("timer"));

        // Not writable back: a warning, not an error.
        led.write("trigger", "none [timer] heartbeat");
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QVERIFY(QFile::remove(led.file("trigger")) && QDir().mkdir(led.file("trigger")));
        // Not "null": a pipeline drops what its bus holds once it gets there.
        pipe.send("ready");
        QVERIFY(pipe.expect("warning").contains("Could not restore the trigger \"timer\""));
        QVERIFY(!pipe.finish().join('\n').contains("error"));
    }

    void disposalPutsItOut()
    {
        LedDir led;
        TorchPipe pipe(ledEnvironment(led));
        pipe.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        // Left PLAYING on purpose: GStreamer complains, the torch still goes out.
        pipe.send("dispose");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
    }

    // /sys/class/leds replaced, in a mount namespace of the helper's own.
    void findsTheLedUnderSysClassLeds_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("lit");
        QTest::newRow("first by name") << QStringList { "input3::capslock", "white:torch", "amber:flash",
                                                        "zz:flash" }
                                       << QStringLiteral("amber:flash");
        QTest::newRow("torch") << QStringList { "green:status", "white:torch" } << QStringLiteral("white:torch");
        QTest::newRow("none") << QStringList { "input3::capslock" } << QString();
    }

    void findsTheLedUnderSysClassLeds()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, lit);
        if (geteuid() != 0)
            QSKIP("needs root to mount over /sys/class/leds");
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("leds")));
        std::vector<std::unique_ptr<LedDir>> leds;
        for (const QString &name : entries) {
            leds.push_back(std::make_unique<LedDir>(name));
            QVERIFY(QFile::link(leds.back()->path(), root.filePath("leds/" + name)));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TORCH_LED_PATH"));
        TorchPipe pipe(env, { QStringLiteral("unshare"), QStringLiteral("--mount"),
                              QStringLiteral("--propagation=private"), QStringLiteral("sh"),
                              QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs none /sys/class && mkdir /sys/class/leds"
                                             " && mount --bind \"$0\" /sys/class/leds && exec \"$@\""),
                              root.filePath(QStringLiteral("leds")) });
        pipe.light();
        const QByteArray state = pipe.expect("state");
        if (lit.isEmpty()) {
            QVERIFY2(state.startsWith("state FAILURE"), state + pipe.errorOutput());
            QVERIFY(pipe.expect("error").contains("no entry of /sys/class/leds"));
        } else {
            QVERIFY2(state == "state SUCCESS SUCCESS PLAYING", state + pipe.errorOutput());
        }
        for (const auto &led : leds) {
            const QByteArray expected = led->path().endsWith('/' + lit) ? "255" : "0";
            QTRY_COMPARE(led->read("brightness"), expected);
        }
    }
};

QTEST_GUILESS_MAIN(ElementsTest)
#include "tst_elements.moc"
