// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The way through systemd-logind for a process that may not write the LED,
// and a sleep that comes while it is lit: the helper runs as nobody, against
// a fake logind on a private system bus.

// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include "fakeled.h"
#include "ledguards.h"
#include "otheruser.h"
#include "testbus.h"
#include "torchpipe.h"

#include <QDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

const QStringList asNobody = nobodyCommand();

class Logind
{
public:
    explicit Logind(const QStringList &options = {})
        : m_options(options)
    {
    }
    ~Logind()
    {
        m_fake.kill();
        m_fake.waitForFinished();
    }

    bool start()
    {
        QFile::setPermissions(m_registry.path(), QFile::permissions(m_registry.path()) | QFile::WriteOther
                                                     | QFile::ExeOther | QFile::WriteGroup | QFile::ExeGroup);
        if (!m_bus.start())
            return false;
        m_fake.setProcessEnvironment(m_bus.environment());
        m_fake.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_fake.start(QStringLiteral(FAKELOGIND_BINARY), QStringList{ led.path() } + m_options);
        return m_bus.waitForOwner(QStringLiteral(TORCH_LED_LOGIND_NAME));
    }

    QProcessEnvironment pipeEnvironment() const
    {
        QProcessEnvironment env = led.environment(m_bus.environment());
        env.insert(QStringLiteral("GST_REGISTRY"), m_registry.filePath(QStringLiteral("registry.bin")));
        return env;
    }

    // Every line the fake printed.
    QList<QByteArray> said()
    {
        m_output += m_fake.readAllStandardOutput();
        QList<QByteArray> lines = m_output.split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

    // Its SetBrightness calls.
    QList<QByteArray> calls()
    {
        QList<QByteArray> found;
        for (const QByteArray &line : said()) {
            if (line.startsWith("call "))
                found << line;
        }
        return found;
    }

    // The brightness values written, each once it is in place.
    QList<QByteArray> written()
    {
        QList<QByteArray> found;
        for (const QByteArray &line : said()) {
            if (line.startsWith("wrote "))
                found << line.mid(int(qstrlen("wrote ")));
        }
        return found;
    }

    // The locks granted, as "inhibit MODE WHAT".
    QList<QByteArray> locks()
    {
        QList<QByteArray> found;
        for (const QByteArray &line : said()) {
            if (line.startsWith("inhibit "))
                found << line.split(' ').mid(0, 3).join(' ');
        }
        return found;
    }

    void send(const QByteArray &command)
    {
        m_fake.write(command + '\n');
        m_fake.waitForBytesWritten();
    }
    void release() { send("release"); }
    void hold() { send("hold"); }

    const FakeLed led = FakeLed::temporary();

private:
    QStringList m_options;
    TestBus m_bus { TestBus::System };
    QTemporaryDir m_registry;
    QProcess m_fake;
    QByteArray m_output;
};

// Threads of the plug-in's own in a process, by the names they had: a
// helper ("torch-..."), or an element's thread ("ELEMENT:torch").
QStringList pluginThreads(qint64 pid)
{
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly)) {
            const QString name = QString::fromUtf8(comm.readAll().trimmed());
            if (name.startsWith(QLatin1String("torch-")) || name.endsWith(QLatin1String(":torch")))
                names << name;
        }
    }
    return names;
}

const QByteArray lightCall = "call leds white:flash 255";
const QByteArray outCall = "call leds white:flash 0";

} // namespace

class LogindTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(LedGuards::adoptOrphans()); }

    void init()
    {
        if (geteuid() != 0)
            QSKIP("needs root to run the pipeline as another user");
    }

    void lightsAndPutsOutThroughLogind()
    {
        Logind logind;
        logind.led.write("trigger", "none [timer] heartbeat");
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(logind.led.read("brightness"), QByteArray("255"));
        // The 0 first drops the blinking trigger, so that the torch is steady.
        QTRY_COMPARE(logind.calls(), (QList<QByteArray> { outCall, lightCall }));

        // The guard holds the sleep locks and calls logind; the element
        // hears it on its streaming task, and runs no thread of its own.
        QTRY_COMPARE(logind.locks().size(), 2);
        QVERIFY(pluginThreads(pipe.processId()).isEmpty());

        pipe.send("pause");
        QTRY_COMPARE(logind.led.read("brightness"), QByteArray("0"));
        QTRY_COMPARE(logind.calls(), (QList<QByteArray> { outCall, lightCall, outCall }));
        // Logind sets brightness only: nobody cannot write the trigger back.
        QVERIFY(!pipe.expect("warning Could not restore the trigger \"timer\"").isEmpty());
        pipe.send("null");
        QVERIFY(pluginThreads(pipe.processId()).isEmpty());

        int exitCode;
        QVERIFY(!pipe.finish(&exitCode).join('\n').contains("error"));
        QCOMPARE(exitCode, 0);
    }

    void stateChangesDoNotWaitForLogind()
    {
        Logind logind({ QStringLiteral("--hold") });
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(logind.calls(), QList<QByteArray> { lightCall });

        // Still unanswered: stopping, dropping the element and exiting go on
        // regardless, and the final 0 is not lost.
        pipe.send("null");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS NULL"));
        pipe.send("dispose");
        QCOMPARE(pipe.expect("ok"), QByteArray("ok"));
        pipe.send("exit");
        QTest::qWait(200); // lets it get into exit() first
        logind.release();

        int exitCode;
        pipe.finish(&exitCode);
        QCOMPARE(exitCode, 0);
        QTRY_COMPARE(logind.calls(), (QList<QByteArray> { lightCall, outCall }));
        QTRY_COMPARE(logind.written(), (QList<QByteArray>{ "255", "0" }));
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
    }

    // The guard goes the way the pipeline went: through logind.
    void ownerDeathPutsItOutThroughLogind()
    {
        Logind logind;
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        pipe.light();
        QTRY_COMPARE(logind.led.read("brightness"), QByteArray("255"));
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(logind.calls(), (QList<QByteArray> { lightCall, outCall }));
        QTRY_COMPARE(logind.written(), (QList<QByteArray>{ "255", "0" }));
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Killed while logind has not yet answered the call that lights, on the
    // first lighting or a later one: the guard knew before the call went
    // out, and its 0 comes after it.
    void killedWhileLogindLights_data()
    {
        QTest::addColumn<bool>("first");
        QTest::newRow("first lighting") << true;
        QTest::newRow("a later lighting") << false;
    }

    void killedWhileLogindLights()
    {
        QFETCH(bool, first);
        Logind logind(first ? QStringList{ QStringLiteral("--hold") } : QStringList());
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        QList<QByteArray> calls;
        if (!first) {
            pipe.light();
            QTRY_COMPARE(logind.led.read("brightness"), QByteArray("255"));
            pipe.send("ready");
            calls = { lightCall, outCall };
            QTRY_COMPARE(logind.calls(), calls);
            logind.hold();
        }
        pipe.light();
        calls << lightCall;
        QTRY_COMPARE(logind.calls(), calls);
        QList<pid_t> guards;
        QCOMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);

        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        calls << outCall;
        QTRY_COMPARE(logind.calls(), calls);
        logind.release();
        // The brightness was 0 all along in the first row: wait for the 0
        // that answers the guard, written after the held 255.
        QList<QByteArray> written;
        for (const QByteArray &call : calls)
            written << call.mid(call.lastIndexOf(' ') + 1);
        QTRY_COMPARE(logind.written(), written);
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // No thread for the streaming task that hears the guard (RLIMIT_NPROC):
    // a clear error at once, and the torch is not taken for lit.
    void noThreadIsAnError()
    {
        Logind logind;
        QVERIFY(logind.start());
        QProcessEnvironment env = logind.pipeEnvironment();
        const QString faults = env.value(QStringLiteral("GST_REGISTRY")) + QStringLiteral(".faults");
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(WRITEFAULT));
        env.insert(QStringLiteral("WRITE_FAULT"), faults);
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        TorchPipe pipe(env, asNobody);
        QCOMPARE(pipe.expect("ready"), QByteArray("ready"));
        QFile control(faults);
        QVERIFY(control.open(QIODevice::WriteOnly) && control.write("threads\n") > 0);
        control.close();
        pipe.light();
        QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
        const QByteArray error = pipe.expect("error");
        QVERIFY2(error.contains("The torch cannot light: no thread to hear its guard"), error);
        QVERIFY(logind.calls().isEmpty());
    }

    // A sleep that comes anyway: the LED goes out through logind before the
    // delay lock goes, and the element says why. The guard holds the locks:
    // one killed lets go of them, and the guard that replaces it takes them
    // again and keeps the delay as its own.
    void sleepPutsItOutFirst_data()
    {
        QTest::addColumn<bool>("guardReplaced");
        QTest::newRow("the first guard") << false;
        QTest::newRow("a guard that replaced a killed one") << true;
    }
    void sleepPutsItOutFirst()
    {
        QFETCH(bool, guardReplaced);
        Logind logind;
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        pipe.light();
        QList<QByteArray> locks{ "inhibit block sleep:idle", "inhibit delay sleep" };
        QTRY_COMPARE(logind.locks(), locks);
        if (guardReplaced) {
            QList<pid_t> guards;
            QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
            QCOMPARE(::kill(guards.first(), SIGKILL), 0);
            QTRY_VERIFY(logind.said().contains("released delay sleep"));
            locks << locks;
            QTRY_COMPARE(logind.locks(), locks);
            QCOMPARE(logind.led.read("brightness"), QByteArray("255"));
        }

        logind.send("sleep");
        QCOMPARE(pipe.expect("error"), QByteArray("error The phone is going to sleep: the torch was put out."));
        QTRY_COMPARE(logind.said().count("released delay sleep"), guardReplaced ? 2 : 1);
        const QList<QByteArray> said = logind.said();
        QVERIFY2(said.contains(outCall) && said.indexOf(outCall) < said.lastIndexOf("released delay sleep"),
                 said.join('\n'));
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
    }

    // From PrepareForSleep(true) to (false) nothing lights, on either way
    // to the LED: a lighting then (a grant that lands late) fails as a
    // sleep while lit does, and takes no locks. A sleep that began before
    // the guard first reached the bus is no different: the guard hears of
    // it before its first write, and writes nothing.
    void nothingLightsUntilTheWake_data()
    {
        QTest::addColumn<QStringList>("wrapper");
        QTest::addColumn<QByteArray>("lightSeen");
        QTest::addColumn<bool>("asleepFirst");
        QTest::newRow("direct") << QStringList() << QByteArray("writing 255") << false;
        QTest::newRow("through logind") << asNobody << QByteArray("asking systemd-logind to write 255") << false;
        QTest::newRow("direct, asleep before the first connection")
                << QStringList() << QByteArray("writing 255") << true;
        QTest::newRow("through logind, asleep before the first connection")
                << asNobody << QByteArray("asking systemd-logind to write 255") << true;
    }
    void nothingLightsUntilTheWake()
    {
        QFETCH(QStringList, wrapper);
        QFETCH(QByteArray, lightSeen);
        QFETCH(bool, asleepFirst);
        const QByteArray sleepError = "error The phone is going to sleep: the torch was put out.";
        Logind logind;
        QVERIFY(logind.start());
        QProcessEnvironment env = logind.pipeEnvironment();
        env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("droidcamsrc:4"));
        env.insert(QStringLiteral("GST_DEBUG_NO_COLOR"), QStringLiteral("1"));
        if (asleepFirst) {
            logind.send("sleep");
            QTRY_VERIFY(logind.said().contains("preparing for sleep true"));
        }
        TorchPipe pipe(env, wrapper);
        QByteArray log;
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        if (asleepFirst) {
            QCOMPARE(pipe.expect("error"), sleepError);
            QTRY_COMPARE(logind.led.read("brightness"), QByteArray("0"));
            QVERIFY(logind.locks().isEmpty());
        } else {
            QTRY_COMPARE(logind.locks().size(), 2);
            logind.send("sleep");
            QCOMPARE(pipe.expect("error"), sleepError);
            QTRY_VERIFY(logind.said().contains("released delay sleep"));
            QTRY_COMPARE(logind.led.read("brightness"), QByteArray("0"));
        }

        pipe.send("null");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS NULL"));
        log += pipe.errorOutput();
        // A new connection: the guard refuses what the element asks.
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QCOMPARE(pipe.expect("error"), sleepError);
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
        QTest::qWait(100);
        QCOMPARE((log += pipe.errorOutput()).count(lightSeen), asleepFirst ? 0 : 1);

        logind.send("wake");
        QTRY_VERIFY((log += pipe.errorOutput()).contains("the phone woke up"));
        pipe.send("null");
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS NULL"));
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        QTRY_COMPARE(logind.led.read("brightness"), QByteArray("255"));
        // None was taken while asleep.
        QTRY_COMPARE(logind.locks().size(), asleepFirst ? 2 : 4);
        QTRY_COMPARE((log += pipe.errorOutput()).count(lightSeen), asleepFirst ? 1 : 2);
    }

    void refusalIsReported()
    {
        Logind logind({ QStringLiteral("--refuse") });
        QVERIFY(logind.start());
        TorchPipe pipe(logind.pipeEnvironment(), asNobody);
        pipe.light();
        QCOMPARE(pipe.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        const QByteArray error = pipe.expect("error");
        QVERIFY2(error.contains("Could not light the torch LED \"white:flash\"")
                     && error.contains("systemd-logind")
                     && error.contains("org.freedesktop.DBus.Error.AccessDenied")
                     && error.contains("must belong to the user's active session"),
                 error);

        int exitCode;
        pipe.finish(&exitCode);
        QCOMPARE(exitCode, 0);
        QTRY_COMPARE(logind.calls(), QList<QByteArray> { lightCall });
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
    }
};

QTEST_GUILESS_MAIN(LogindTest)
#include "tst_logind.moc"
