// toggle, status and watch against the real service lighting a temporary LED.

#include "ctlfixture.h"

class CommandsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CtlFixture> f;

    // The lines printed since the last look, once there are as many as expected.
    static QList<QByteArray> nextLines(QProcess *watch, int count)
    {
        QByteArray seen;
        for (int i = 0; i < 100 && seen.count('\n') < count; ++i) {
            watch->waitForReadyRead(100);
            seen += watch->readAllStandardOutput();
        }
        return seen.trimmed().split('\n');
    }

private Q_SLOTS:
    void init()
    {
        f = std::make_unique<CtlFixture>();
        QVERIFY(f->start());
    }

    void cleanup() { f.reset(); }

    void toggleStatusAndWatch()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        const QList<QProcess *> watches = { f->startProcess(CTL_BINARY, { QStringLiteral("watch") }),
                                            f->startProcess(CTL_BINARY, { QStringLiteral("watch") }) };
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "off" });
        CtlRun status = f->ctl({ QStringLiteral("status") });
        QCOMPARE(status.exitCode, 1);
        QCOMPARE(status.out, QByteArray("off\n"));

        QVERIFY(f->toggleUntilStarted());
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "on" });
        status = f->ctl({ QStringLiteral("status") });
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, QByteArray("on\n"));

        const CtlRun off = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(off.exitCode, 0);
        QCOMPARE(off.out, QByteArray("Torch switched off.\n"));
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("0"));
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "off" });

        QCOMPARE(::kill(watches[0]->processId(), SIGINT), 0);
        QCOMPARE(::kill(watches[1]->processId(), SIGTERM), 0);
        for (QProcess *watch : watches) {
            QVERIFY(watch->waitForFinished(10000));
            QCOMPARE(watch->exitStatus(), QProcess::NormalExit);
            QCOMPARE(watch->exitCode(), 0);
            QCOMPARE(watch->readAllStandardError(), QByteArray());
        }
    }

    void watchWaitsForTheService()
    {
        QVERIFY(f->startManager());
        QProcess *watch = f->startProcess(CTL_BINARY, { QStringLiteral("watch") });
        QByteArray err;
        QTRY_VERIFY((err += watch->readAllStandardError()).contains("cannot read the torch state"));
        QVERIFY(f->startService());
        QVERIFY(f->toggleUntilStarted());
        QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "on" });
    }

    // The first call starts the service; toggle waits until the service has
    // heard from the manager.
    void toggleStartsTheService()
    {
        f = std::make_unique<CtlFixture>(true);
        QVERIFY(f->start());
        QVERIFY(f->startManager());
        QCOMPARE(f->ctl({ QStringLiteral("toggle") }).exitCode, 0);
        QTRY_COMPARE(f->readLed("brightness"), QByteArray("7"));
        QCOMPARE(f->ctl({ QStringLiteral("status") }).exitCode, 0);
    }

    void toggleRefusedWhileTheCameraIsTaken()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QVERIFY(f->startCameraApp());
        const CtlRun toggle = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(toggle.exitCode, 1);
        QVERIFY2(toggle.out.startsWith("Nothing changed"), toggle.out);
        QCOMPARE(f->readLed("brightness"), QByteArray("0"));
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("bus");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("err");
        for (const char *command : { "toggle", "status" })
            QTest::addRow("%s, no service", command) << QStringList(command) << true << 3 << QByteArray("ServiceUnknown");
        for (const char *command : { "toggle", "status", "watch" })
            QTest::addRow("%s, no bus", command) << QStringList(command) << false << 4 << QByteArray("session bus");
        QTest::newRow("no command") << QStringList() << true << 2 << QByteArray("no command given");
        QTest::newRow("unknown command") << QStringList("light") << true << 2 << QByteArray("unknown command");
        QTest::newRow("extra argument") << QStringList { "status", "now" } << true << 2
                                        << QByteArray("status takes no arguments");
        QTest::newRow("unknown option") << QStringList { "--bright", "status" } << true << 2
                                        << QByteArray("Unknown option 'bright'");
    }

    void errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, bus);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, err);
        if (!bus)
            f->env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + f->path("nobus"));
        const CtlRun run = f->ctl(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("flashlightctl: ") && run.err.contains(err), run.err);
    }

    void helpAndVersion()
    {
        const CtlRun help = f->ctl({ QStringLiteral("-h") });
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("Exit status:"));
        QCOMPARE(f->ctl({ QStringLiteral("--version") }).out, QByteArray("flashlightctl 0.1.0\n"));
    }
};

QTEST_GUILESS_MAIN(CommandsTest)
#include "tst_commands.moc"
