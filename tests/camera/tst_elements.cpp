// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera plug-ins as built, loaded by GStreamer through GST_PLUGIN_PATH,
// driving a fake LED class device in a temporary directory.

#include "emulation.h"
#include "fakeled.h"
#include "ledguards.h"
#include "torchpipe.h"

#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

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
        const FakeLed led = FakeLed::temporary();
        TorchPipe pipe(led.environment());
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QTest::qWait(300); // frames, had any been made, would be at the sink by now
        pipe.send("buffers");
        QCOMPARE(pipe.expect("buffers"), QByteArray("buffers 0"));
    }

    void litExactlyWhilePlayingWithTorchInVideoMode()
    {
        const FakeLed led = FakeLed::temporary();
        TorchPipe pipe(led.environment());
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
        // No system bus: the torch is as ever, and says once in the process
        // that it cannot keep the phone awake.
        const QList<QByteArray> seen = pipe.finish();
        QCOMPARE(std::count_if(seen.cbegin(), seen.cend(),
                               [](const QByteArray &line) {
                                   return line.startsWith("warning The torch cannot keep the phone awake: the "
                                                          "system bus cannot be reached");
                               }),
                 1);
    }

    void logsChangesAndWritesInOrder()
    {
        const FakeLed led = FakeLed::temporary();
        QProcessEnvironment env = led.environment();
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:4"));
        env.insert(QStringLiteral("GST_DEBUG_NO_COLOR"), QStringLiteral("1"));
        TorchPipe pipe(env);
        // The guard writes, and its writes come back to the element's log.
        QByteArray log;
        pipe.light();
        QTRY_VERIFY((log += pipe.errorOutput()).contains("writing 255"));
        // Its answers are heard while it plays: once at NULL, the element
        // hears no more of the guard.
        pipe.send("torch 0");
        QTRY_VERIFY((log += pipe.errorOutput()).contains("writing 0"));
        pipe.send("null");
        pipe.finish();
        log += pipe.errorOutput();
        int at = 0;
        // The guard is asked to light before the LED is lit, and to put it
        // out before it is out.
        for (const char *entry :
             { "video-torch set to TRUE", "mode set to video", "told the torch LED guard: lit ", "writing 255",
               "video-torch set to FALSE", "told the torch LED guard: end", "writing 0" }) {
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
        const FakeLed led = FakeLed::temporary();
        if (remove.isEmpty())
            QDir(led.path()).removeRecursively();
        else
            QFile::remove(led.file(remove));
        TorchPipe pipe(led.environment());
        pipe.light();
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray error = pipe.expect("error");
        QVERIFY2(error.contains(led.path().toUtf8()), error);
    }

    // Lit and put out in quick turns: one guard for the session, started
    // at the first lighting, hears every change in order, stays through a
    // toggle off, serves a second process of the session, puts the torch
    // out once a process is gone, and ends with the session. The LED's
    // path has a space and a backslash in it.
    void oneGuardServesTheSession()
    {
        const FakeLed led = FakeLed::temporary(QStringLiteral("white flash\\1"));
        TorchPipe pipe(led.environment());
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
        TorchPipe second(led.environment());
        second.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QCOMPARE(LedGuards::of(second.processId()), guards);
        second.send("null");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }

    void killedGuardIsReplaced_data()
    {
        QTest::addColumn<bool>("putOut");
        QTest::newRow("still lit") << false;
        // Asked out once it is dead: a new one still puts out what the
        // dead one left lit.
        QTest::newRow("put out at once") << true;
    }

    // A guard killed while the torch is lit is replaced at once, and the
    // new one knows what is lit.
    void killedGuardIsReplaced()
    {
        QFETCH(bool, putOut);
        const FakeLed led = FakeLed::temporary();
        QProcessEnvironment env = led.environment();
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:4"));
        env.insert(QStringLiteral("GST_DEBUG_NO_COLOR"), QStringLiteral("1"));
        TorchPipe pipe(env);
        pipe.light();
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        const pid_t first = guards.first();
        QCOMPARE(::kill(first, SIGKILL), 0);
        if (putOut) {
            // Dead, not dying: the element finds it gone at its next word.
            int status = 0;
            QVERIFY(LedGuards::reap(first, &status));
            pipe.send("ready");
            QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
            QTest::qWait(100);
            QCOMPARE(led.read("brightness"), QByteArray("0"));
            return;
        }
        // Waited for at length on a loaded machine; the element's log says
        // how it went if it never comes.
        const bool replaced = QTest::qWaitFor(
                [&] { return (guards = LedGuards::of(pipe.processId())).size() == 1 && guards.first() != first; },
                20000);
        if (!replaced) {
            // Line by line: a failure's own message is cut short.
            for (const QByteArray &line : pipe.errorOutput().split('\n'))
                qWarning("%s", line.constData());
        }
        QVERIFY(replaced);
        QCOMPARE(led.read("brightness"), QByteArray("255"));

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    void findsItsOwnGuard_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("guard");
        const QString built = QStringLiteral(GUARD_BINARY);
        QTest::newRow("plug-ins linked from elsewhere") << "link" << QFileInfo(built).canonicalFilePath();
        QTest::newRow("build tree copied") << "copy tree" << QDir(PLUGIN_DIR).relativeFilePath(built);
        QTest::newRow("plug-ins copied alone") << "copy" << QString();
    }

    // Wherever the plug-in is loaded from, it runs the guard of its own
    // build or installation; with none, it cannot light, and says why.
    void findsItsOwnGuard()
    {
        QFETCH(QString, layout);
        QFETCH(QString, guard);
        if (layout == "copy" && QFile::exists(QStringLiteral(TORCH_LED_GUARD_INSTALLED)))
            QSKIP("a guard is installed; a plug-in outside the build tree would find it");
        QTemporaryDir tree;
        const QString plugins = tree.filePath(QStringLiteral("plugins"));
        QVERIFY(QDir().mkpath(plugins));
        for (const char *plugin : { "/libgstdroidcamsrc.so", "/libgstdroideglsink.so" }) {
            const QString built = QStringLiteral(PLUGIN_DIR) + plugin;
            QVERIFY(layout == "link" ? QFile::link(built, plugins + plugin) : QFile::copy(built, plugins + plugin));
        }
        if (layout == "copy tree") {
            QVERIFY(QDir().mkpath(QFileInfo(plugins + '/' + guard).path()));
            QVERIFY(QFile::copy(QStringLiteral(GUARD_BINARY), plugins + '/' + guard));
            guard = QFileInfo(plugins + '/' + guard).canonicalFilePath();
        }
        const FakeLed led = FakeLed::temporary();
        QProcessEnvironment env = led.environment();
        for (const char *name : { "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0" })
            env.insert(QString::fromLatin1(name), plugins);
        env.insert(QStringLiteral("GST_REGISTRY"), tree.filePath(QStringLiteral("registry.bin")));
        TorchPipe pipe(env);
        const QString emulator = Emulation::emulatorOf(pipe.processId());
        const QString emulated = emulator
                + QStringLiteral(" runs the plug-in: /proc/PID/exe names it, not the guard,"
                                 " and a guard it cannot run fails as a broken pipe");
        if (!emulator.isEmpty())
            QSKIP(qPrintable(emulated));
        pipe.light();
        if (guard.isEmpty()) {
            QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
            const QByteArray error = pipe.expect("error The torch LED guard");
            QVERIFY2(error.contains("The torch LED guard cannot start (cannot run " TORCH_LED_GUARD_INSTALLED), error);
            QCOMPARE(led.read("brightness"), QByteArray("0"));
            return;
        }
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(guards.first())).symLinkTarget(), guard);
        pipe.send("null");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        QVERIFY(!pipe.finish().join('\n').contains("error"));
    }

    void restoresTheTrigger()
    {
        const FakeLed led = FakeLed::temporary();
        led.write("trigger", "none [timer] heartbeat");
        TorchPipe pipe(led.environment());
        pipe.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        pipe.send("null");
        QTRY_COMPARE(led.read("trigger"), QByteArray("timer"));

        // Not writable back: a warning, not an error.
        led.write("trigger", "none [timer] heartbeat");
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QVERIFY(QFile::remove(led.file("trigger")) && QDir().mkdir(led.file("trigger")));
        // Not "null" nor "ready": the element hears its guard while PAUSED
        // or PLAYING, and a pipeline drops what its bus holds at NULL.
        pipe.send("pause");
        QVERIFY(!pipe.expect("warning Could not restore the trigger \"timer\"").isEmpty());
        QVERIFY(!pipe.finish().join('\n').contains("error"));
    }

    void oddTriggerSteersNoWrite_data()
    {
        QTest::addColumn<QByteArray>("trigger");
        QTest::newRow("a space") << QByteArray("none [ti mer] heartbeat");
        QTest::newRow("a newline and lines for the guard")
                << QByteArray("none [x\nout direct y VICTIM\nout 1 direct y VICTIM\nend\nlit direct -] z");
    }

    // Nothing read from the LED steers a write: a trigger with a space or
    // a newline in it (odd sysfs, an LED folder of TORCH_LED_PATH) is no
    // trigger, and breaks no line that the guard is told, nor adds one.
    void oddTriggerSteersNoWrite()
    {
        QFETCH(QByteArray, trigger);
        const FakeLed led = FakeLed::temporary(), victim = FakeLed::temporary(QStringLiteral("victim"));
        QVERIFY(victim.write("brightness", "255"));
        trigger.replace("VICTIM", QFile::encodeName(victim.path()));
        QVERIFY(led.write("trigger", trigger));
        TorchPipe pipe(led.environment());
        pipe.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        pipe.send("ready");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        pipe.send("play");
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QCOMPARE(led.read("trigger"), trigger);
        QCOMPARE(victim.read("brightness"), QByteArray("255"));
        QVERIFY(!QFile::exists(victim.file("trigger")));
    }

    void disposalPutsItOut()
    {
        const FakeLed led = FakeLed::temporary();
        TorchPipe pipe(led.environment());
        pipe.light();
        QTRY_COMPARE(led.read("brightness"), QByteArray("255"));
        // Left PLAYING on purpose: GStreamer complains, the torch still goes out.
        pipe.send("dispose");
        QTRY_COMPARE(led.read("brightness"), QByteArray("0"));
    }
};

QTEST_GUILESS_MAIN(ElementsTest)
#include "tst_elements.moc"
