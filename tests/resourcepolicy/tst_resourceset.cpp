// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "child.h"
#include "testbus.h"

#include <protocol.h>
#include <resourcepolicy/resourceset.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

using namespace ResourcePolicy;

namespace {

// Checks the client library's ResourceSet, and the client program built on it, against managers on
// a private test bus. These are the real manager started by hand, a faulty one that answers
// wrongly, late or not at all, and whatever the bus activates for the manager's name. Set wraps
// one ResourceSet asking for the camera type and records its signals as lines such as "granted
// 13", which tests compare after QTRY waits. activateWith() rewrites the bus's activation file so
// that each start is counted in a log read by activations(). cleanup() stops any manager and
// restores the failing start, so every test begins without one, and a message handler collects
// warnings for tests to assert on.
const QString ManagerName = Protocol::ServiceName;

// Lets a bus start the manager, or whatever command stands in for it.
bool writeActivationFile(const QString &directory, const QString &command)
{
    // The bus looks in its added service directories for this file and runs Exec when something
    // asks for the name.
    QFile file(directory + QStringLiteral("/com.velto.ResourcePolicy1.service"));
    return file.open(QIODevice::WriteOnly)
            && file.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(ManagerName, command).toUtf8()) > 0;
}

QStringList warnings;
QtMessageHandler testHandler = nullptr;

// Keeps each warning in warnings and then passes every message to the handler installed before, so
// the test log still shows it.
void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        warnings.append(message);
    testHandler(type, context, message);
}

// A set asking for the camera, and what it has reported so far.
struct Set
{
    // The ResourceSet is made with no parent and the given flags, and asks for CameraType, which
    // the expected lines show as 13. Each of its four signals is turned into one entry of events.
    explicit Set(const QString &applicationClass, bool alwaysReply = true, bool autoRelease = false)
        : set(applicationClass, nullptr, alwaysReply, autoRelease)
    {
        set.addResource(CameraType);
        QObject::connect(&set, &ResourceSet::resourcesBecameAvailable,
                         [this](const QList<ResourceType> &types) { events.append(text("available", types)); });
        QObject::connect(&set, &ResourceSet::resourcesGranted,
                         [this](const QList<ResourceType> &types) { events.append(text("granted", types)); });
        QObject::connect(&set, &ResourceSet::resourcesDenied, [this] { events.append(QStringLiteral("denied")); });
        QObject::connect(&set, &ResourceSet::lostResources, [this] { events.append(QStringLiteral("lost")); });
    }

    // E.g. "granted" with {13} gives "granted 13". An empty list gives just "available", meaning
    // the set is advised none of its types.
    static QString text(const char *event, const QList<ResourceType> &types)
    {
        QString line = QLatin1String(event);
        for (ResourceType type : types)
            line += QLatin1Char(' ') + QString::number(type);
        return line;
    }

    ResourceSet set;
    QStringList events;
};

// Kilobytes of this process's resident memory.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

class TestResourceSet : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // Counts the Done signals sent by floodWhileRegistering's flood program.
    void floodDone() { ++floodsDone; }

private:
    int floodsDone = 0;
    // On the tests' bus the manager can only be started by hand: what the
    // bus would start for it counts the requests, and fails after a moment,
    // as a program does that starts and gives up. One that failed at once
    // could be tried again by the call a first wait sends after the
    // registration, if that call reached the bus only after the failure.
    QTemporaryDir activationDir;
    const QString FailingStart = QStringLiteral("sleep 0.2; exit 1");
    TestBus bus;
    std::unique_ptr<Child> manager;

    // One line per start, since each start appends a newline before running its command; 0 before
    // the first start.
    int activations() const
    {
        QFile log(activationDir.filePath(QStringLiteral("activations")));
        return log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') : 0;
    }

    bool startManager()
    {
        manager = std::make_unique<Child>(QStringLiteral(MANAGER_PATH), QStringList(), bus.environment());
        return bus.waitForOwner(ManagerName);
    }

    // The signal is sent before the Child is destroyed. A process stopped with SIGSTOP is ended
    // only by SIGKILL, which is why followsTheManager passes it.
    bool stopManager(int signal = SIGTERM)
    {
        ::kill(manager->process.processId(), signal);
        manager.reset();
        return bus.waitForOwner(ManagerName, false);
    }

    std::unique_ptr<Child> client(const QStringList &arguments)
    {
        return std::make_unique<Child>(QStringLiteral(CLIENT_PATH), arguments, bus.environment());
    }

    // Null when the faulty manager never takes the name; callers check this before going on.
    std::unique_ptr<Child> faultyManager(const QStringList &faults)
    {
        auto faulty = std::make_unique<Child>(QStringLiteral(FAULTY_MANAGER_PATH), faults, bus.environment(), true);
        return bus.waitForOwner(ManagerName) ? std::move(faulty) : nullptr;
    }

    // What the bus starts for the manager: `then` after counting the start.
    bool activateWith(const QString &then)
    {
        // E.g. with then "sleep 0.2; exit 1", every start logs one line and fails after 0.2 s.
        // ReloadConfig makes the bus read the rewritten file.
        const QString command =
                QStringLiteral("/bin/sh -c 'echo >>\"%1/activations\"; %2'").arg(activationDir.path(), then);
        QDBusMessage reload = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig"));
        return writeActivationFile(activationDir.path(), command)
                && QDBusConnection::sessionBus().call(reload).type() == QDBusMessage::ReplyMessage;
    }

    // Stops whatever the bus started for the manager's name.
    bool stopActivated()
    {
        // Whatever owns the name is found through the bus by its pid and gets SIGKILL. With no
        // owner the reply is invalid, and only the wait remains.
        QDBusConnectionInterface *busInterface = QDBusConnection::sessionBus().interface();
        const QDBusReply<uint> pid = busInterface->servicePid(ManagerName);
        if (pid.isValid())
            ::kill(pid.value(), SIGKILL);
        return bus.waitForOwner(ManagerName, false);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(activationDir.isValid());
        // The service directory has to be added before the bus starts. The address has to be
        // exported before sessionBus() is first used, so that this process talks to the test bus.
        bus.addServiceDirectory(activationDir.path());
        QVERIFY(bus.start());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        QVERIFY(activateWith(FailingStart));
        // Installed last; testHandler keeps QtTest's own handler, for recordWarnings to forward
        // to.
        testHandler = qInstallMessageHandler(recordWarnings);
    }

    void cleanup()
    {
        // Runs after every test. It stops a manager started by hand, kills one the bus started,
        // puts the failing start back and forgets the warnings.
        if (manager)
            QVERIFY(stopManager());
        QVERIFY(stopActivated());
        QVERIFY(activateWith(FailingStart));
        warnings.clear();
    }

    // Called before the event loop runs, initAndConnect() returns with the
    // manager's first report delivered, for a second set too, whatever
    // order the manager answers in; with a stopped manager, or from a
    // running event loop, the report follows. Each set registers once.
    void firstReport_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("caller");
        QTest::newRow("manager running") << "running" << QStringList() << "main";
        QTest::newRow("on a thread without an event loop") << "running" << QStringList() << "thread";
        QTest::newRow("from a running event loop") << "running" << QStringList() << "event loop";
        QTest::newRow("manager stopped") << "stopped" << QStringList() << "main";
        // It advises by signal only.
        QTest::newRow("manager knowing only Register") << "faulty" << QStringList{ "--register-only" } << "main";
        // Any other call overtakes a registration.
        QTest::newRow("registration answered last") << "faulty" << QStringList{ "--delay", "300" } << "main";
        QTest::newRow("Register answered last, advice by signal")
                << "faulty" << QStringList{ "--register-only", "--delay", "300" } << "main";
    }

    void firstReport()
    {
        QFETCH(QString, manager);
        QFETCH(QStringList, faults);
        QFETCH(QString, caller);
        // The manager is started with the row's faults. In the "stopped" row it is frozen with
        // SIGSTOP before any set registers, so its answers wait.
        auto logging = std::make_unique<Child>(manager == QLatin1String("faulty") ? QStringLiteral(FAULTY_MANAGER_PATH)
                                                                                  : QStringLiteral(MANAGER_PATH),
                                               faults, bus.environment(), true);
        QVERIFY(bus.waitForOwner(ManagerName));
        if (manager == QLatin1String("stopped"))
            ::kill(logging->process.processId(), SIGSTOP);

        std::vector<std::unique_ptr<Set>> sets;
        QStringList atReturn;
        // Each set is kept, and what it had recorded when initAndConnect() returned is saved in
        // atReturn.
        const auto registerTwo = [&] {
            for (int i = 0; i < 2; ++i) {
                sets.push_back(std::make_unique<Set>(Protocol::CameraClass));
                QVERIFY(sets.back()->set.initAndConnect());
                atReturn << sets.back()->events.join(QLatin1Char(' '));
            }
        };
        if (caller == QLatin1String("thread")) {
            // The sets are made and destroyed on the thread, which runs no event loop, so none of
            // their QObjects outlives it.
            QScopedPointer<QThread> thread(QThread::create([&] {
                registerTwo();
                sets.clear();
            }));
            thread->start();
            QVERIFY(thread->wait(10000));
        } else if (caller == QLatin1String("event loop")) {
            QEventLoop loop;
            // The single shot runs inside loop.exec(), so initAndConnect() is called from a
            // running event loop.
            QTimer::singleShot(0, &loop, [&] {
                registerTwo();
                loop.quit();
            });
            loop.exec();
        } else {
            registerTwo();
        }
        // Both first reports are already in at return only with a running manager called from
        // outside an event loop; in the other cases they come later.
        if (manager != QLatin1String("stopped") && caller != QLatin1String("event loop"))
            QCOMPARE(atReturn, (QStringList{ "available 13", "available 13" }));
        else
            QCOMPARE(atReturn, (QStringList{ "", "" }));

        ::kill(logging->process.processId(), SIGCONT);
        for (const auto &set : sets)
            QTRY_COMPARE(set->events, QStringList{ "available 13" });
        sets.clear();
        // The manager logs each registration and unregistration. Destroying the two sets must
        // unregister both, and each set must have registered exactly once.
        QTRY_COMPARE(logging->errors.count(QStringLiteral(": unregister set")), 2);
        QCOMPARE(logging->errors.count(QStringLiteral(": register set")), 2);
        logging->process.terminate();
        QVERIFY(logging->process.waitForFinished());
        QVERIFY(bus.waitForOwner(ManagerName, false));
    }

    void grantsDeniesAndWaits()
    {
        QVERIFY(startManager());
        auto holder = std::make_unique<Set>(Protocol::CameraClass);
        // Before initAndConnect() an acquire is refused at once.
        QVERIFY(!holder->set.acquire());
        QVERIFY(holder->set.initAndConnect());
        QTRY_COMPARE(holder->events, QStringList{ "available 13" });
        QVERIFY(holder->set.acquire());
        QTRY_COMPARE(holder->events, (QStringList{ "available 13", "granted 13" }));

        Set denied(Protocol::CameraClass);
        QVERIFY(denied.set.initAndConnect());
        // The second Camera set is advised none of its types while the first, of equal rank, holds
        // 13, and its acquire is then denied.
        QTRY_COMPARE(denied.events, QStringList{ "available" });
        QVERIFY(denied.set.acquire());
        QTRY_COMPARE(denied.events, (QStringList{ "available", "denied" }));

        // Made with alwaysReply false, this set's acquire stays waiting instead of being denied.
        Set waiting(Protocol::CameraClass, false);
        QVERIFY(waiting.set.initAndConnect());
        QTRY_COMPARE(waiting.events, QStringList{ "available" });
        QVERIFY(waiting.set.acquire());

        holder.reset();
        // Destroying the holder gives the camera to the waiting set, Granted before its new
        // Advice. The denied set keeps its empty advice and hears nothing.
        QTRY_COMPARE(waiting.events, (QStringList{ "available", "granted 13", "available 13" }));
        QCOMPARE(denied.events, (QStringList{ "available", "denied" }));
    }

    void strongerClassTakesAndGivesBack()
    {
        QVERIFY(startManager());
        // The Player set is the only one made with autoRelease true; each stronger set in turn
        // takes the camera from the one before.
        Set player(Protocol::PlayerClass, true, true);
        Set camera(Protocol::CameraClass);
        Set call(Protocol::CallClass);
        for (Set *set : { &player, &camera, &call }) {
            QVERIFY(set->set.initAndConnect());
            QTRY_COMPARE(set->events, QStringList{ "available 13" });
            QVERIFY(set->set.acquire());
            QTRY_COMPARE(set->events.last(), QStringLiteral("granted 13"));
        }
        // When the Call set releases, the Camera set, which lost the camera to it, is granted it
        // again. The Player set stays advised none, since the Camera set outranks it.
        QVERIFY(call.set.release());
        QTRY_COMPARE(camera.events,
                     (QStringList{ "available 13", "granted 13", "lost", "available", "granted 13", "available 13" }));
        QCOMPARE(player.events, (QStringList{ "available 13", "granted 13", "lost", "available" }));
        QCOMPARE(call.events, (QStringList{ "available 13", "granted 13" }));
    }

    void competingClientsComeAndGo()
    {
        QVERIFY(startManager());
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });

        // The client program asks for type 13 and prints each report as a line. It gets the camera
        // at once, since the set here never acquired.
        auto camera = client({ QStringLiteral("13") });
        QVERIFY(camera->waitForLine(QStringLiteral("granted 13")));
        QCOMPARE(camera->lines, (QStringList{ "available 13", "granted 13" }));
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "available" }));
        // Terminated, the client ends normally with status 0, and the set is advised 13 again.
        camera->process.terminate();
        QVERIFY(camera->process.waitForFinished());
        QCOMPARE(camera->process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(camera->process.exitCode(), 0);
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "available", "available 13" }));

        set.events.clear();
        QVERIFY(set.set.acquire());
        // The Call client takes the camera from the acquired set. Killing the client leaves its
        // set for the manager to drop, which gives the camera back to the set.
        auto call = client({ QStringLiteral("--class"), Protocol::CallClass, QStringLiteral("13") });
        QVERIFY(call->waitForLine(QStringLiteral("granted 13")));
        QTRY_COMPARE(set.events, (QStringList{ "granted 13", "lost", "available" }));
        call->process.kill();
        QTRY_COMPARE(set.events, (QStringList{ "granted 13", "lost", "available", "granted 13", "available 13" }));
    }

    void clientCommandLine()
    {
        // --help ends with 0. No type, an unknown class, type 14 or an unknown option end with 2.
        const QList<QPair<QStringList, int>> runs = {
            { { "--help" }, 0 },       { {}, 2 }, { { "--class", "radio", "13" }, 2 }, { { "14" }, 2 },
            { { "--loud", "13" }, 2 },
        };
        for (const auto &run : runs) {
            auto process = client(run.first);
            QVERIFY(process->process.waitForFinished());
            QCOMPARE(process->process.exitCode(), run.second);
        }
    }

    void followsTheManager()
    {
        // A manager that fails to start is asked again; one that turns up
        // by itself is registered with at once.
        int asked = activations();
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QTRY_VERIFY_WITH_TIMEOUT(activations() >= asked + 2, 10000);
        QVERIFY(startManager());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));

        asked = activations();
        // Stopping the manager takes the camera and the advice from the set, which then has the
        // bus try to start one again.
        QVERIFY(stopManager());
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13", "lost", "available" }));
        QTRY_VERIFY_WITH_TIMEOUT(activations() > asked, 10000);
        QVERIFY(startManager());
        QTRY_COMPARE(set.events.last(), QStringLiteral("available 13"));
        set.events.clear();
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events, QStringList{ "granted 13" });

        // An acquire that a hung manager never answers is denied once it is gone.
        Set asking(Protocol::CameraClass);
        QVERIFY(asking.set.initAndConnect());
        QTRY_COMPARE(asking.events, QStringList{ "available" });
        ::kill(manager->process.processId(), SIGSTOP);
        QVERIFY(asking.set.acquire());
        QVERIFY(stopManager(SIGKILL));
        QTRY_COMPARE(asking.events, (QStringList{ "available", "denied", "available" }));
        // By then the other set has reported only the loss of the camera and its empty advice.
        QCOMPARE(set.events, (QStringList{ "granted 13", "lost", "available" }));
    }

    // A manager whose answers or signals have other types than the
    // protocol's: each is logged once, with what came and what belongs
    // there, and is that call's failure, never a crash. A wrong signal is
    // followed by the right one, which alone counts.
    void wrongSignatures_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("warning");
        // The signature the protocol gives each method's answer and each signal; an empty one
        // means the answer carries nothing.
        const QMap<QString, QString> expected = {
            { "Register", "u" }, { "RegisterWithAdvice", "uau" },
            { "Acquire", "" },   { "Release", "" },
            { "Advice", "uau" }, { "Granted", "uau" },
            { "Denied", "u" },   { "Lost", "u" },
        };
        const QStringList unregistered;
        const QStringList advised{ "available 13" };
        const QStringList granted{ "available 13", "granted 13" };
        // Each row names a member, the wrong signatures the faulty manager uses for it, the steps
        // taken after registering and the events the set must end with. An empty events list means
        // the registration itself fails.
        const struct
        {
            const char *member;
            QStringList signatures;
            QString then;
            QStringList events;
        } rows[] = {
            { "RegisterWithAdvice", { "ua(uu)", "ua{uu}", "uaau", "u", "uaub", "sau", "" }, "", unregistered },
            { "Register", { "s", "uu", "", "a(uu)" }, "", unregistered },
            { "Acquire", { "u", "s" }, "acquire", { "available 13", "denied" } },
            { "Release", { "s", "b" }, "acquire release", granted },
            { "Advice", { "ua(uu)", "ua{uu}", "u", "uaub", "" }, "", advised },
            { "Granted", { "ua{uu}", "u", "uauu", "sau" }, "acquire", granted },
            { "Denied", { "s", "", "uu" }, "acquire", { "available 13", "granted 13", "denied" } },
            { "Lost", { "uu", "", "au" }, "acquire", { "available 13", "granted 13", "lost" } },
        };
        for (const auto &row : rows) {
            const QString member = QLatin1String(row.member);
            for (const QString &signature : row.signatures) {
                // E.g. "--wrong", "Acquire=s" has the faulty manager use the signature "s" for
                // Acquire's answer.
                QStringList faults{ QStringLiteral("--wrong"), member + QLatin1Char('=') + signature };
                // Only such a manager answers Register, and advises by signal.
                if (member == QLatin1String("Register") || member == QLatin1String("Advice"))
                    faults << QStringLiteral("--register-only");
                // Rows are named after the member and the signature, e.g. "Acquire u", with
                // "nothing" for the empty signature; the expected warning quotes both signatures.
                QTest::addRow("%s %s", row.member, qPrintable(signature.isEmpty() ? "nothing" : signature))
                        << faults << row.then << row.events
                        << QStringLiteral("%1 from the resource manager has the signature \"%2\", not \"%3\"")
                                   .arg(member, signature, expected.value(member));
            }
        }
    }

    void wrongSignatures()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, then);
        QFETCH(QStringList, events);
        QFETCH(QString, warning);
        const auto faulty = faultyManager(faults);
        QVERIFY(faulty);
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        // A broken registration leaves the set unregistered: one warning, and acquire refused.
        if (events.isEmpty()) {
            QTRY_COMPARE(warnings.filter(warning).size(), 1);
            QVERIFY(!set.set.acquire());
        } else {
            // Otherwise the set registers, then acquires and releases as the row says, waiting for
            // the grant before a release.
            QTRY_COMPARE(set.events.value(0), QStringLiteral("available 13"));
            if (then.contains(QLatin1String("acquire")))
                QVERIFY(set.set.acquire());
            if (then.contains(QLatin1String("release"))) {
                QTRY_COMPARE(set.events.value(1), QStringLiteral("granted 13"));
                QVERIFY(set.set.release());
            }
            QTRY_COMPARE(warnings.filter(warning).size(), 1);
        }
        QTRY_COMPARE(set.events, events);
        // Exactly one signature warning in all, so each wrong message is logged only once.
        QCOMPARE(warnings.filter(QStringLiteral("the signature")).size(), 1);
    }

    // A manager that fails to start, once or more: asked again, within
    // about a second, then less and less often, and serving once it starts.
    void askedAgainAfterFailedStarts_data()
    {
        QTest::addColumn<int>("failures");
        QTest::newRow("once") << 1;
        QTest::newRow("three times") << 3;
    }

    void askedAgainAfterFailedStarts()
    {
        QFETCH(int, failures);
        const int asked = activations();
        // Each start logs its line and then compares the log's length with asked plus failures.
        // E.g. with asked 5 and failures 3, starts six to eight fail after 0.2 s and the ninth
        // execs the real manager, so 9 lines are logged, asked + failures + 1.
        QVERIFY(activateWith(QStringLiteral("[ $(wc -l <\"%1/activations\") -gt %2 ] && exec \"%3\"; sleep 0.2; exit 1")
                                     .arg(activationDir.path())
                                     .arg(asked + failures)
                                     .arg(QStringLiteral(MANAGER_PATH))));
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        // The 30 s timeout covers the growing waits between starts.
        QTRY_COMPARE_WITH_TIMEOUT(set.events, QStringList{ "available 13" }, 30000);
        QCOMPARE(activations(), asked + failures + 1);
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));
    }

    // A manager that fails on every start, before or after it takes its
    // name, is started on one schedule: each wait twice the last, from a
    // second, and each wait ends in one start; a few starts in ten seconds,
    // not a storm. One that then takes the name and works is registered
    // with at once.
    void restartsFollowOneSchedule_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::newRow("the start fails") << FailingStart;
        QTest::newRow("the manager dies on Register")
                << QStringLiteral("exec \"%1\" --exit-on-register").arg(QStringLiteral(FAULTY_MANAGER_PATH));
    }

    void restartsFollowOneSchedule()
    {
        QFETCH(QString, failing);
        const int asked = activations();
        QVERIFY(activateWith(failing));
        // A client as a program runs it, which says how long it waits.
        QProcessEnvironment environment = bus.environment();
        // Turns on the library's debug messages, which say how long the client waits before each
        // start.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velto.resourcepolicy.lib.debug=true"));
        QElapsedTimer window;
        window.start();
        Child camera(QStringLiteral(CLIENT_PATH), { QStringLiteral("13") }, environment, true);
        const QRegularExpression wait(QStringLiteral("waiting (\\d+) ms before"));
        const auto waits = [&] {
            QStringList waits;
            for (auto match = wait.globalMatch(camera.errors); match.hasNext();)
                waits.append(match.next().captured(1));
            return waits;
        };
        // Four waits, each twice the last starting from 1000 ms, with one start for each.
        QTRY_COMPARE_WITH_TIMEOUT(waits().size(), 4, 30000);
        QCOMPARE(waits(), (QStringList{ "1000", "2000", "4000", "8000" }));
        QCOMPARE(activations(), asked + 4);

        // Waits out the rest of ten seconds from the client's start; a fifth start within them
        // would show as more than 4.
        QTest::qWait(int(qMax<qint64>(0, 10000 - window.elapsed())));
        const int started = activations() - asked;
        qInfo("a manager failing on every start: started %d times in %lld ms", started, window.elapsed());
        QVERIFY(started <= 4);

        // A working manager started by hand is registered with, and the client gets the camera.
        QVERIFY(startManager());
        QVERIFY(camera.waitForLine(QStringLiteral("granted 13")));
    }

    // A registration never answered by a manager that stays connected: asked
    // again after a while, and followed no longer once the name moves on.
    void unansweredRegistration()
    {
        // The silent manager keeps the name but answers no Register.
        const auto silent = faultyManager({ QStringLiteral("--silent") });
        QVERIFY(silent);
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QCOMPARE(set.events, QStringList());
        // A second registration logged within 30 s shows that the set asked again.
        QTRY_COMPARE_WITH_TIMEOUT(silent->errors.count(QStringLiteral(": register set")), 2, 30000);

        ::kill(silent->process.processId(), SIGUSR1);
        QVERIFY(bus.waitForOwner(ManagerName, false));
        QVERIFY(startManager());
        // The set registers with the manager that holds the name now, not with the silent one.
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));
        QCOMPARE(silent->process.state(), QProcess::Running);
    }

    // The name moves on to another manager while the set holds the camera,
    // the first one still connected: that one forgets the set, and so
    // gives the camera back, and the set registers with the other.
    void movedNameLeavesTheOldManager()
    {
        const auto first = faultyManager({});
        QVERIFY(first);
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));

        // With --queue the second manager waits in line for the name, which it logs as "queued".
        Child second(QStringLiteral(FAULTY_MANAGER_PATH), { QStringLiteral("--queue") }, bus.environment(), true);
        QTRY_VERIFY(second.errors.contains(QStringLiteral("faulty-manager: queued")));
        ::kill(first->process.processId(), SIGUSR1);
        // The first manager forgets the set, so the set loses the camera and gets empty advice,
        // and is then advised 13 by the second manager.
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13", "lost", "available", "available 13" }));
        // The first manager logs the unregistering of set 1, and the second logs exactly one
        // registration.
        QTRY_COMPARE(first->errors.count(QStringLiteral(": unregister set 1")), 1);
        QCOMPARE(second.errors.count(QStringLiteral(": register set")), 1);
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));
        QCOMPARE(first->process.state(), QProcess::Running);
    }

    // Signals like the manager's, broadcast by anyone while the set waits for
    // its registration: the set keeps a few at most, and registers as well
    // afterwards. What the flood costs is printed, not asserted.
    void floodWhileRegistering()
    {
        const auto silent = faultyManager({ QStringLiteral("--silent") });
        QVERIFY(silent);
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        // Accepts the Done signal from any sender on "/" with that interface.
        QVERIFY(QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/"),
                                                      QStringLiteral("com.velto.test.Flood"), QStringLiteral("Done"),
                                                      this, SLOT(floodDone())));
        floodsDone = 0;
        // VmRSS before and after the flood is only printed, never asserted.
        const long before = residentKb();
        constexpr int Signals = 100000;
        Child flood(QStringLiteral(FAULTY_MANAGER_PATH), { QStringLiteral("--flood"), QString::number(Signals) },
                    bus.environment());
        QTRY_COMPARE_WITH_TIMEOUT(floodsDone, 1, 120000);
        const long after = residentKb();
        qInfo("%d broadcast signals while registering: VmRSS %ld kB before, %ld kB after (%+ld kB)", Signals, before,
              after, after - before);
        // None of the broadcast signals reached the set as a report.
        QCOMPARE(set.events, QStringList());

        ::kill(silent->process.processId(), SIGUSR1);
        QVERIFY(bus.waitForOwner(ManagerName, false));
        QVERIFY(startManager());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
    }

    void refusalIsReportedAndSetStaysQuiet()
    {
        QVERIFY(startManager());
        // "radio" is not a class of the protocol. The manager refuses it with InvalidArgs, which
        // the library logs as a warning naming Register.
        Set radio(QStringLiteral("radio"));
        QVERIFY(radio.set.initAndConnect());
        QTRY_VERIFY(!warnings.filter(QStringLiteral("Register")).filter(Protocol::ErrorInvalidArgs).isEmpty());
        QVERIFY(!radio.set.acquire());
        QCOMPARE(radio.events, QStringList());

        // Nor does it have the bus start a manager that would refuse it again.
        const int asked = activations();
        // Losing the manager gives the refused set one empty advice, but no new start is asked for
        // within 300 ms.
        QVERIFY(stopManager());
        QTest::qWait(300);
        QCOMPARE(activations(), asked);
        QCOMPARE(radio.events, QStringList{ "available" });
    }

    void clientSaysWhileItWaits()
    {
        // The client logs that it is waiting while no manager runs, and logs it again after the
        // manager it used stops.
        Child camera(QStringLiteral(CLIENT_PATH), { QStringLiteral("13") }, bus.environment(), true);
        QTRY_VERIFY_WITH_TIMEOUT(camera.errors.contains(QStringLiteral("waiting for the resource policy manager")),
                                 10000);
        QVERIFY(startManager());
        QVERIFY(camera.waitForLine(QStringLiteral("granted 13")));
        QVERIFY(stopManager());
        QTRY_COMPARE_WITH_TIMEOUT(camera.errors.count(QStringLiteral("waiting for the resource policy manager")), 2,
                                  10000);
    }

    // The real manager, started by the bus for a set that asks for it, and
    // ending when idle: the next set has it started again.
    void activationStartsTheManagerAndIdleEndsIt()
    {
        // A bus of its own, whose activation file starts the real manager with a one-second idle
        // timeout.
        QTemporaryDir services;
        QVERIFY(services.isValid());
        QVERIFY(writeActivationFile(services.path(),
                                    QStringLiteral("\"%1\" --idle-timeout 1").arg(QStringLiteral(MANAGER_PATH))));
        TestBus activating;
        activating.addServiceDirectory(services.path());
        QVERIFY(activating.start());
        for (int round = 0; round < 2; ++round) {
            Child camera(QStringLiteral(CLIENT_PATH), { QStringLiteral("13") }, activating.environment());
            QVERIFY(camera.waitForLine(QStringLiteral("granted 13")));
            // A registered set keeps the manager past its idle time: leaving,
            // it would tell the client so.
            const QStringList lines = camera.lines;
            // 1.5 s is past the idle timeout. The client's lines stay the same and the manager
            // still owns the name while the set is registered.
            QTest::qWait(1500);
            QCOMPARE(camera.lines, lines);
            QVERIFY(activating.waitForOwner(ManagerName));
            // With the client gone the manager has no set and leaves the name. The second round
            // shows that the bus starts it again.
            camera.process.terminate();
            QVERIFY(camera.process.waitForFinished());
            QCOMPARE(camera.process.exitCode(), 0);
            QVERIFY(activating.waitForOwner(ManagerName, false));
        }
    }

    void signalsFromOthersAreIgnored()
    {
        QVERIFY(startManager());
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13" }));

        QDBusConnection intruder = bus.connect(QStringLiteral("intruder"));
        // The fakes are addressed to this process's connection, where the set is, with the
        // manager's path and interface.
        const QString target = QDBusConnection::sessionBus().baseService();
        const QString path = Protocol::ObjectPath;
        const QString interface = Protocol::Interface;
        for (uint id = 0; id < 20; ++id) {
            for (const char *name : { "Granted", "Advice", "Lost", "Denied" }) {
                QDBusMessage fake = QDBusMessage::createTargetedSignal(target, path, interface, QLatin1String(name));
                fake << id;
                // Granted and Advice carry a type list as well as the id.
                if (name[0] == 'G' || name[0] == 'A')
                    fake << QVariant::fromValue(QList<uint>{ 13 });
                intruder.send(fake);
            }
        }
        // The intruder then takes the camera for real; its fakes are on the
        // bus before the manager's answer.
        QDBusMessage call = QDBusMessage::createMethodCall(ManagerName, path, interface, QStringLiteral("Register"));
        call << Protocol::CallClass << QVariant::fromValue(QList<uint>{ 13 }) << true << false;
        const QDBusMessage reply = intruder.call(call);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        call = QDBusMessage::createMethodCall(ManagerName, path, interface, QStringLiteral("Acquire"));
        call << reply.arguments().value(0);
        QCOMPARE(intruder.call(call).type(), QDBusMessage::ReplyMessage);
        // Only the real Lost and the empty advice that follow the intruder's acquire reach the
        // set.
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13", "lost", "available" }));
    }
};

// A QCoreApplication is made, whose event loop carries the D-Bus traffic that QTRY waits for.
QTEST_GUILESS_MAIN(TestResourceSet)
#include "tst_resourceset.moc"
