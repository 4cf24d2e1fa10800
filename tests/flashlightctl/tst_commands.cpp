// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// toggle, status and watch against the real service lighting a temporary LED.

#include "ctlfixture.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Each test function gets a fresh fixture from init() and loses it in cleanup(). init() only calls
// start(), so the manager and the service run only where a test starts them, and the rows of
// errors() find no service at all.
class CommandsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CtlFixture> f;

    // The lines printed since the last look, once there are as many as expected.
    static QList<QByteArray> nextLines(QProcess *watch, int count)
    {
        QByteArray seen;
        // Polls at most 100 times for 100 ms each, so about ten seconds, and stops as soon as
        // count newlines have come. Lines beyond count are returned too, so comparing with an
        // exact list also catches an extra line. When nothing was read, the result is one empty
        // element.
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
        // start() must succeed before the test body runs, or the test function fails without
        // running.
        QVERIFY(f->start());
    }

    void cleanup() { f.reset(); }

    void toggleStatusAndWatch()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        // Two watchers run at once, and each must see every change. The first line each prints is
        // the current state, which is off before any toggle.
        const QList<QProcess *> watches = { f->startProcess(CTL_BINARY, { QStringLiteral("watch") }),
                                            f->startProcess(CTL_BINARY, { QStringLiteral("watch") }) };
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "off" });
        CtlRun status = f->ctl({ QStringLiteral("status") });
        // status also gives the state in its exit code: 1 while off here, 0 while on below.
        QCOMPARE(status.exitCode, 1);
        QCOMPARE(status.out, QByteArray("off\n"));

        QVERIFY(f->toggle());
        // The LED file changes after toggle returns, so QTRY_COMPARE polls until brightness reads
        // 7.
        QTRY_COMPARE(f->brightness(), QByteArray("7"));
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "on" });
        status = f->ctl({ QStringLiteral("status") });
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(status.out, QByteArray("on\n"));

        // A second toggle switches off and says so on standard output, still with exit code 0.
        const CtlRun off = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(off.exitCode, 0);
        QCOMPARE(off.out, QByteArray("Torch switched off.\n"));
        QTRY_COMPARE(f->brightness(), QByteArray("0"));
        for (QProcess *watch : watches)
            QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "off" });

        // One watcher gets SIGINT and the other SIGTERM. Both must end normally with code 0 and
        // nothing on standard error.
        QCOMPARE(::kill(watches[0]->processId(), SIGINT), 0);
        QCOMPARE(::kill(watches[1]->processId(), SIGTERM), 0);
        for (QProcess *watch : watches) {
            QVERIFY(watch->waitForFinished(10000));
            QCOMPARE(watch->exitStatus(), QProcess::NormalExit);
            QCOMPARE(watch->exitCode(), 0);
            QCOMPARE(watch->readAllStandardError(), QByteArray());
        }
    }

    // A service that leaves the bus, lit or not, reads as out; one that comes
    // back is asked again.
    void watchAcrossServiceRestarts()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        QProcess *watch = f->startProcess(CTL_BINARY, { QStringLiteral("watch") });
        QCOMPARE(nextLines(watch, 1), QList<QByteArray>{ "off" });
        QVERIFY(f->toggle());
        QCOMPARE(nextLines(watch, 1), QList<QByteArray> { "on" });

        // Killed while lit, then while out.
        for (int i = 0; i < 2; ++i) {
            // QProcess::kill() sends SIGKILL. The first pass kills the service while lit, the
            // second while already off. Each time the watcher must print off with a notice on
            // standard error, then off again once the restarted service has been asked.
            f->service().kill();
            QCOMPARE(nextLines(watch, 1), QList<QByteArray>{ "off" });
            QVERIFY(watch->readAllStandardError().contains("the torch service left the bus"));
            QVERIFY(f->service().waitForFinished());
            QVERIFY(f->startService());
            QCOMPARE(nextLines(watch, 1), QList<QByteArray>{ "off" });
        }
        QVERIFY(f->toggle());
        QCOMPARE(nextLines(watch, 1), QList<QByteArray>{ "on" });
        // Two restarts later, the watcher is still running.
        QCOMPARE(watch->state(), QProcess::Running);
    }

    // With nothing running, the first call starts the service, which has the
    // manager started and heard from before it answers: one toggle call does.
    void toggleStartsTheService()
    {
        // Replaces the fixture made by init() with an activatable one. The assignment destroys the
        // old fixture before the new one starts.
        f = std::make_unique<CtlFixture>(true);
        QVERIFY(f->start());
        // Turns on the debug category so the call count reaches standard error; "call 1" shows
        // that the first call already succeeded.
        f->insertEnvironment(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velto.flashlightctl.debug=true"));
        const CtlRun toggle = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(toggle.exitCode, 0);
        QVERIFY2(toggle.err.contains("toggleFlashlight answered true on call 1"), toggle.err.constData());
        QTRY_COMPARE(f->brightness(), QByteArray("7"));
        QCOMPARE(f->ctl({ QStringLiteral("status") }).exitCode, 0);
    }

    void toggleRefusedWhileTheCameraIsTaken()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        // With an app that holds the camera class, toggle must end with 1 and print "Nothing
        // changed", and brightness must stay at 0.
        QVERIFY(f->startApp(Protocol::CameraClass));
        const CtlRun toggle = f->ctl({ QStringLiteral("toggle") });
        QCOMPARE(toggle.exitCode, 1);
        QVERIFY2(toggle.out.startsWith("Nothing changed"), toggle.out);
        QCOMPARE(f->brightness(), QByteArray("0"));
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("err");
        // Exit codes by row: 3 when the service is not on the bus, 2 for misuse of the command
        // line.
        for (const char *command : { "toggle", "status", "watch" })
            QTest::addRow("%s, no service", command)
                    << QStringList(command) << 3 << QByteArray("the torch service is not there");
        QTest::newRow("no command") << QStringList() << 2 << QByteArray("no command given");
        QTest::newRow("unknown command") << QStringList("light") << 2 << QByteArray("unknown command");
        QTest::newRow("extra argument") << QStringList{ "status", "now" } << 2
                                        << QByteArray("status takes no arguments");
        QTest::newRow("unknown option") << QStringList{ "--bright", "status" } << 2
                                        << QByteArray("Unknown option 'bright'");
    }

    void errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, err);
        // Every error goes to standard error behind the program's prefix, and nothing goes to
        // standard output.
        const CtlRun run = f->ctl(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("flashlightctl: ") && run.err.contains(err), run.err);
    }

    // No bus, a bus daemon that is stopped, a socket that never speaks: each
    // command says so in one line and ends. The generous wait of ctl() makes a
    // hang fail.
    void noSessionBus_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("bus");
        QTest::addColumn<QByteArray>("problem");
        for (const char *command : { "toggle", "status", "watch", "doctor" })
            QTest::addRow("%s, no bus", command)
                    << command << "none" << QByteArray("cannot connect to the session bus");
        for (const char *command : { "toggle", "status", "doctor" }) {
            for (const char *bus : { "stopped", "silent" })
                QTest::addRow("%s, %s", command, bus)
                        << command << bus << QByteArray("the session bus does not answer");
        }
    }

    void noSessionBus()
    {
        QFETCH(QString, command);
        QFETCH(QString, bus);
        QFETCH(QByteArray, problem);
        // The socket is made for every row but used only by "silent". The guard closes it on every
        // way out, QVERIFY failures included.
        const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto closeSilent = qScopeGuard([silent] { ::close(silent); });
        uint daemon = 0;
        if (bus == "none") {
            f->insertEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + f->path("nobus"));
        } else if (bus == "silent") {
            // The kernel accepts connections into its backlog; nobody answers.
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(f->path("silent"));
            // qstrncpy truncates to the size of sun_path and always terminates, so a long fixture
            // path cannot overrun the address.
            qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
            QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
            QVERIFY(::listen(silent, 8) == 0);
            f->insertEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + f->path("silent"));
        } else {
            // For "stopped", the bus daemon found by its name gets SIGSTOP. Its socket stays, but
            // nothing on it is served.
            daemon = f->pidOf(QStringLiteral("org.freedesktop.DBus"));
            QVERIFY(daemon != 0);
            QCOMPARE(::kill(daemon, SIGSTOP), 0);
        }
        const CtlRun run = f->ctl({ command });
        // Resumes the daemon right after the run, before any check can return early and leave it
        // stopped for the rows that follow.
        if (daemon)
            ::kill(daemon, SIGCONT);

        // 4 is the exit code for an unusable session bus, for doctor as well.
        QVERIFY2(run.exitCode == 4, qPrintable(QString::number(run.exitCode) + ": " + run.err));
        // The expected line is the row's problem, anything up to the end of the line, then the
        // advice. For plain commands it must be the whole of standard error. For doctor it must be
        // the first line of output, followed by a skip line for the service check.
        const QByteArray line = problem + "[^\n]*Run this in the user's session, or set DBUS_SESSION_BUS_ADDRESS.\n";
        if (command == "doctor") {
            QVERIFY2(QRegularExpression("^FAIL session bus: " + line).match(run.out).hasMatch(), run.out);
            QVERIFY2(run.out.contains("skip torch service: needs the session bus\n"), run.out);
        } else {
            QVERIFY2(QRegularExpression("^flashlightctl: " + line + "$").match(run.err).hasMatch(), run.err);
            QCOMPARE(run.out, QByteArray());
        }
    }

    void helpAndVersion()
    {
        const CtlRun help = f->ctl({ QStringLiteral("-h") });
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("Exit status:"));
        // The version line is compared byte for byte.
        QCOMPARE(f->ctl({ QStringLiteral("--version") }).out, QByteArray("flashlightctl 0.1.0\n"));
    }
};

QTEST_GUILESS_MAIN(CommandsTest)
#include "tst_commands.moc"
