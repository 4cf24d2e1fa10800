// toggle, status and watch against the real service lighting a temporary LED.

#include "ctlfixture.h"

#include <csignal>

class CommandsTest : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CtlFixture> f;

    QProcess *startWatch()
    {
        auto *watch = new QProcess(this);
        watch->setProcessEnvironment(f->env);
        watch->start(QStringLiteral(CTL_BINARY), { QStringLiteral("watch") });
        return watch;
    }

    // Each watch line comes as it happens, not when the process ends.
    static bool waitForLines(QProcess *watch, const QList<QByteArray> &expected)
    {
        QByteArray seen;
        for (int i = 0; i < 100; ++i) {
            seen += watch->readAllStandardOutput();
            if (seen.count('\n') >= expected.size())
                break;
            watch->waitForReadyRead(100);
        }
        const QList<QByteArray> lines = seen.trimmed().split('\n');
        if (lines != expected)
            qWarning() << "watch printed" << seen << "wanted" << expected;
        return lines == expected;
    }

private Q_SLOTS:
    void init()
    {
        f.reset(new CtlFixture);
        QVERIFY(f->start());
    }

    void cleanup() { f.reset(); }

    void toggleStatusAndWatch()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QProcess *stoppedByInt = startWatch();
        QProcess *stoppedByTerm = startWatch();
        for (QProcess *watch : { stoppedByInt, stoppedByTerm })
            QVERIFY(waitForLines(watch, { "off" }));

        CtlRun status = f->ctl({ QStringLiteral("status") });
        QCOMPARE(status.exitCode, 1);
        QCOMPARE(status.out, QByteArray("off\n"));

        QVERIFY(f->toggleUntilStarted());
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        for (QProcess *watch : { stoppedByInt, stoppedByTerm })
            QVERIFY(waitForLines(watch, { "on" }));
        status = f->ctl({ QStringLiteral("status") });
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, QByteArray("on\n"));

        const CtlRun off = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(off.exitCode, 0);
        QCOMPARE(off.out, QByteArray("Torch switched off.\n"));
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("0"));
        for (QProcess *watch : { stoppedByInt, stoppedByTerm })
            QVERIFY(waitForLines(watch, { "off" }));

        QCOMPARE(::kill(stoppedByInt->processId(), SIGINT), 0);
        QCOMPARE(::kill(stoppedByTerm->processId(), SIGTERM), 0);
        for (QProcess *watch : { stoppedByInt, stoppedByTerm }) {
            QVERIFY(watch->waitForFinished(10000));
            QCOMPARE(watch->exitStatus(), QProcess::NormalExit);
            QCOMPARE(watch->exitCode(), 0);
            QCOMPARE(watch->readAllStandardError(), QByteArray());
        }
    }

    void watchWaitsForTheService()
    {
        QVERIFY(f->startManager());
        QProcess *watch = startWatch();
        QByteArray err;
        QTRY_VERIFY((err += watch->readAllStandardError()).contains("cannot read the torch state"));
        QVERIFY(f->startService());
        QVERIFY(f->toggleUntilStarted());
        QVERIFY(waitForLines(watch, { "on" }));
    }

    // The service is not running: the first call starts it, and toggle
    // waits for the service to hear from the manager.
    void toggleStartsTheService()
    {
        f.reset(new CtlFixture);
        QVERIFY(f->start(true));
        QVERIFY(f->startManager());
        const CtlRun toggle = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(toggle.exitCode, 0);
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        QCOMPARE(f->ctl({ QStringLiteral("status") }).exitCode, 0);
    }

    void toggleRefusedWhileTheCameraIsTaken()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QProcess camera;
        camera.setProcessEnvironment(f->env);
        camera.start(QStringLiteral(CLIENT_BINARY), { QStringLiteral("--class"), QStringLiteral("camera"),
                                                      QStringLiteral("13") });
        QVERIFY(camera.waitForStarted());
        QByteArray seen;
        QTRY_VERIFY((seen += camera.readAll()).contains("granted"));

        const CtlRun toggle = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(toggle.exitCode, 1);
        QVERIFY2(toggle.out.startsWith("Nothing changed"), toggle.out);
        QCOMPARE(f->readLed("brightness"), QByteArray("0"));
        camera.kill();
        camera.waitForFinished();
    }

    void unreachable_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("bus");
        QTest::addColumn<int>("exitCode");
        for (const char *command : { "toggle", "status" })
            QTest::addRow("%s, no service", command) << command << true << 3;
        for (const char *command : { "toggle", "status", "watch" })
            QTest::addRow("%s, no bus", command) << command << false << 4;
    }

    void unreachable()
    {
        QFETCH(QString, command);
        QFETCH(bool, bus);
        QFETCH(int, exitCode);
        if (!bus)
            f->env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + f->path("nobus"));
        const CtlRun run = f->ctl({ command });
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("flashlightctl: "), run.err);
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("no command") << QStringList() << 2 << QByteArray() << QByteArray("no command given");
        QTest::newRow("unknown command") << QStringList { "light" } << 2 << QByteArray()
                                         << QByteArray("unknown command \"light\"");
        QTest::newRow("extra argument") << QStringList { "status", "now" } << 2 << QByteArray()
                                        << QByteArray("status takes no arguments");
        QTest::newRow("unknown option") << QStringList { "--bright", "status" } << 2 << QByteArray()
                                        << QByteArray("Unknown option 'bright'");
        QTest::newRow("help") << QStringList { "-h" } << 0 << QByteArray("Exit status:") << QByteArray();
        QTest::newRow("version") << QStringList { "--version" } << 0 << QByteArray("flashlightctl 0.1.0\n")
                                 << QByteArray();
    }

    void usage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        const CtlRun run = f->ctl(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(out.isEmpty() ? run.out.isEmpty() : run.out.contains(out), run.out);
        QVERIFY2(err.isEmpty() ? run.err.isEmpty() : run.err.contains(err), run.err);
    }
};

QTEST_GUILESS_MAIN(CommandsTest)
#include "tst_commands.moc"
