// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The way through systemd-logind for a process that may not write the LED:
// the helper runs as nobody, against a fake logind on a private system bus.

#include "camerafixture.h"
#include "ledguards.h"
#include "otheruser.h"
#include "testbus.h"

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
        m_fake.start(QStringLiteral(FAKELOGIND), QStringList { led.path() } + m_options);
        return m_bus.waitForOwner(QStringLiteral("org.freedesktop.login1"));
    }

    QProcessEnvironment pipeEnvironment() const
    {
        QProcessEnvironment env = m_bus.environment();
        env.insert(QStringLiteral("TORCH_LED_PATH"), led.path());
        env.insert(QStringLiteral("GST_REGISTRY"), m_registry.filePath(QStringLiteral("registry.bin")));
        return env;
    }

    QList<QByteArray> calls()
    {
        m_output += m_fake.readAllStandardOutput();
        QList<QByteArray> lines = m_output.split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

    void release()
    {
        m_fake.write("release\n");
        m_fake.waitForBytesWritten();
    }

    LedDir led;

private:
    QStringList m_options;
    TestBus m_bus { TestBus::System };
    QTemporaryDir m_registry;
    QProcess m_fake;
    QByteArray m_output;
};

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

        pipe.send("ready");
        QTRY_COMPARE(logind.led.read("brightness"), QByteArray("0"));
        QTRY_COMPARE(logind.calls(), (QList<QByteArray> { outCall, lightCall, outCall }));
        // Logind sets brightness only: nobody cannot write the trigger back.
        QVERIFY(pipe.expect("warning").contains("Could not restore the trigger \"timer\""));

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
        QCOMPARE(logind.led.read("brightness"), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::reap(guards.first(), &status));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // No thread for the logind call (RLIMIT_NPROC): a clear error at once,
    // and the torch is not taken for lit.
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
        QVERIFY2(error.contains("no thread to ask systemd-logind"), error);
        QVERIFY(logind.calls().isEmpty());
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
