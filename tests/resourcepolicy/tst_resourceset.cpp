// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "child.h"
#include "testbus.h"

#include <protocol.h>
#include <resourcepolicy/resourceset.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

using namespace ResourcePolicy;

namespace {

const QString ManagerName = Protocol::ServiceName;

// Lets a bus start the manager, or whatever command stands in for it.
bool writeActivationFile(const QString &directory, const QString &command)
{
    QFile file(directory + QStringLiteral("/com.velto.ResourcePolicy1.service"));
    return file.open(QIODevice::WriteOnly)
            && file.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(ManagerName, command).toUtf8()) > 0;
}

QStringList warnings;
QtMessageHandler testHandler = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        warnings.append(message);
    testHandler(type, context, message);
}

// A set asking for the camera, and what it has reported so far.
struct Set
{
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

// A manager of another platform, as far as a set's start goes: it knows
// Register, and answers any other call, the standard interfaces' too, with
// UnknownMethod. It answers from a thread of its own, as another process
// would.
class OutsideManager : public QDBusVirtualObject
{
public:
    explicit OutsideManager(TestBus &bus)
        : connection(bus.connect(QStringLiteral("outside manager")))
    {
        moveToThread(&thread);
        thread.start();
    }

    ~OutsideManager() override
    {
        connection.unregisterService(ManagerName);
        connection.unregisterObject(Protocol::ObjectPath);
        thread.quit();
        thread.wait();
    }

    bool start()
    {
        return connection.registerVirtualObject(Protocol::ObjectPath, this) && connection.registerService(ManagerName);
    }

    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        if (message.member() != QLatin1String("Register")) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
            return true;
        }
        const uint id = ++sets;
        connection.send(message.createReply(id));
        QDBusMessage advice = QDBusMessage::createTargetedSignal(message.service(), Protocol::ObjectPath,
                                                                 Protocol::Interface, QStringLiteral("Advice"));
        advice << id << QVariant::fromValue(QList<uint>{ 13 });
        connection.send(advice);
        return true;
    }

    QThread thread;
    QDBusConnection connection;
    uint sets = 0;
};

} // namespace

class TestResourceSet : public QObject
{
    Q_OBJECT

private:
    // On the tests' bus the manager can only be started by hand: what the
    // bus would start for it counts the requests, and fails after a moment,
    // as a program does that starts and gives up. One that failed at once
    // could be tried again by the call a first wait sends after the
    // registration, if that call reached the bus only after the failure.
    QTemporaryDir activationDir;
    TestBus bus;
    std::unique_ptr<Child> manager;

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

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(activationDir.isValid());
        QVERIFY(writeActivationFile(
                activationDir.path(),
                QStringLiteral("/bin/sh -c 'echo >>\"%1/activations\"; sleep 0.2; exit 1'").arg(activationDir.path())));
        bus.addServiceDirectory(activationDir.path());
        QVERIFY(bus.start());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        testHandler = qInstallMessageHandler(recordWarnings);
    }

    void cleanup()
    {
        if (manager)
            QVERIFY(stopManager());
    }

    // Called before the event loop runs, initAndConnect() returns with the
    // manager's first report delivered, for a second set too; with a
    // stopped manager, or from a running event loop, the report follows.
    // Each set registers once.
    void firstReport_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QString>("caller");
        QTest::newRow("manager running") << "running"
                                         << "main";
        QTest::newRow("on a thread without an event loop") << "running"
                                                           << "thread";
        QTest::newRow("from a running event loop") << "running"
                                                   << "event loop";
        QTest::newRow("manager stopped") << "stopped"
                                         << "main";
        // It advises by signal only.
        QTest::newRow("manager knowing only Register") << "outside"
                                                       << "main";
    }

    void firstReport()
    {
        QFETCH(QString, manager);
        QFETCH(QString, caller);
        OutsideManager outside(bus);
        std::unique_ptr<Child> logging;
        if (manager == QLatin1String("outside")) {
            QVERIFY(outside.start());
        } else {
            logging = std::make_unique<Child>(QStringLiteral(MANAGER_PATH), QStringList(), bus.environment(), true);
            QVERIFY(bus.waitForOwner(ManagerName));
        }
        if (manager == QLatin1String("stopped"))
            ::kill(logging->process.processId(), SIGSTOP);

        std::vector<std::unique_ptr<Set>> sets;
        QStringList atReturn;
        const auto registerTwo = [&] {
            for (int i = 0; i < 2; ++i) {
                sets.push_back(std::make_unique<Set>(Protocol::CameraClass));
                QVERIFY(sets.back()->set.initAndConnect());
                atReturn << sets.back()->events.join(QLatin1Char(' '));
            }
        };
        if (caller == QLatin1String("thread")) {
            QScopedPointer<QThread> thread(QThread::create([&] {
                registerTwo();
                sets.clear();
            }));
            thread->start();
            QVERIFY(thread->wait(10000));
        } else if (caller == QLatin1String("event loop")) {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&] {
                registerTwo();
                loop.quit();
            });
            loop.exec();
        } else {
            registerTwo();
        }
        if (manager != QLatin1String("stopped") && caller != QLatin1String("event loop"))
            QCOMPARE(atReturn, (QStringList{ "available 13", "available 13" }));
        else
            QCOMPARE(atReturn, (QStringList{ "", "" }));

        if (logging)
            ::kill(logging->process.processId(), SIGCONT);
        for (const auto &set : sets)
            QTRY_COMPARE(set->events, QStringList{ "available 13" });
        sets.clear();
        if (logging) {
            QTRY_COMPARE(logging->errors.count(QStringLiteral(": unregister set")), 2);
            QCOMPARE(logging->errors.count(QStringLiteral(": register set")), 2);
            logging->process.terminate();
            QVERIFY(logging->process.waitForFinished());
            QVERIFY(bus.waitForOwner(ManagerName, false));
        }
    }

    void grantsDeniesAndWaits()
    {
        QVERIFY(startManager());
        auto holder = std::make_unique<Set>(Protocol::CameraClass);
        QVERIFY(!holder->set.acquire());
        QVERIFY(holder->set.initAndConnect());
        QTRY_COMPARE(holder->events, QStringList{ "available 13" });
        QVERIFY(holder->set.acquire());
        QTRY_COMPARE(holder->events, (QStringList{ "available 13", "granted 13" }));

        Set denied(Protocol::CameraClass);
        QVERIFY(denied.set.initAndConnect());
        QTRY_COMPARE(denied.events, QStringList{ "available" });
        QVERIFY(denied.set.acquire());
        QTRY_COMPARE(denied.events, (QStringList{ "available", "denied" }));

        Set waiting(Protocol::CameraClass, false);
        QVERIFY(waiting.set.initAndConnect());
        QTRY_COMPARE(waiting.events, QStringList{ "available" });
        QVERIFY(waiting.set.acquire());

        holder.reset();
        QTRY_COMPARE(waiting.events, (QStringList{ "available", "granted 13", "available 13" }));
        QCOMPARE(denied.events, (QStringList{ "available", "denied" }));
    }

    void strongerClassTakesAndGivesBack()
    {
        QVERIFY(startManager());
        Set player(Protocol::PlayerClass, true, true);
        Set camera(Protocol::CameraClass);
        Set call(Protocol::CallClass);
        for (Set *set : { &player, &camera, &call }) {
            QVERIFY(set->set.initAndConnect());
            QTRY_COMPARE(set->events, QStringList{ "available 13" });
            QVERIFY(set->set.acquire());
            QTRY_COMPARE(set->events.last(), QStringLiteral("granted 13"));
        }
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

        auto camera = client({ QStringLiteral("13") });
        QVERIFY(camera->waitForLine(QStringLiteral("granted 13")));
        QCOMPARE(camera->lines, (QStringList{ "available 13", "granted 13" }));
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "available" }));
        camera->process.terminate();
        QVERIFY(camera->process.waitForFinished());
        QCOMPARE(camera->process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(camera->process.exitCode(), 0);
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "available", "available 13" }));

        set.events.clear();
        QVERIFY(set.set.acquire());
        auto call = client({ QStringLiteral("--class"), Protocol::CallClass, QStringLiteral("13") });
        QVERIFY(call->waitForLine(QStringLiteral("granted 13")));
        QTRY_COMPARE(set.events, (QStringList{ "granted 13", "lost", "available" }));
        call->process.kill();
        QTRY_COMPARE(set.events, (QStringList{ "granted 13", "lost", "available", "granted 13", "available 13" }));
    }

    void clientCommandLine()
    {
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
        // One request to start the manager per absence, not a loop.
        const int asked = activations();
        Set set(Protocol::CameraClass);
        QVERIFY(set.set.initAndConnect());
        QTRY_COMPARE_WITH_TIMEOUT(activations(), asked + 1, 10000);
        QTest::qWait(300);
        QCOMPARE(activations(), asked + 1);
        QVERIFY(startManager());
        QTRY_COMPARE(set.events, QStringList{ "available 13" });
        QVERIFY(set.set.acquire());
        QTRY_COMPARE(set.events.last(), QStringLiteral("granted 13"));

        QVERIFY(stopManager());
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13", "lost", "available" }));
        QTRY_COMPARE_WITH_TIMEOUT(activations(), asked + 2, 10000);
        QTest::qWait(300);
        QCOMPARE(activations(), asked + 2);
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
        QCOMPARE(set.events, (QStringList{ "granted 13", "lost", "available" }));
    }

    void refusalIsReportedAndSetStaysQuiet()
    {
        QVERIFY(startManager());
        Set radio(QStringLiteral("radio"));
        QVERIFY(radio.set.initAndConnect());
        QTRY_VERIFY(!warnings.filter(QStringLiteral("Register")).filter(Protocol::ErrorInvalidArgs).isEmpty());
        QVERIFY(!radio.set.acquire());
        QCOMPARE(radio.events, QStringList());

        // Nor does it have the bus start a manager that would refuse it again.
        const int asked = activations();
        QVERIFY(stopManager());
        QTest::qWait(300);
        QCOMPARE(activations(), asked);
        QCOMPARE(radio.events, QStringList{ "available" });
    }

    void clientSaysWhileItWaits()
    {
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
            QTest::qWait(1500);
            QCOMPARE(camera.lines, lines);
            QVERIFY(activating.waitForOwner(ManagerName));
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
        const QString target = QDBusConnection::sessionBus().baseService();
        const QString path = Protocol::ObjectPath;
        const QString interface = Protocol::Interface;
        for (uint id = 0; id < 20; ++id) {
            for (const char *name : { "Granted", "Advice", "Lost", "Denied" }) {
                QDBusMessage fake = QDBusMessage::createTargetedSignal(target, path, interface, QLatin1String(name));
                fake << id;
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
        QTRY_COMPARE(set.events, (QStringList{ "available 13", "granted 13", "lost", "available" }));
    }
};

QTEST_GUILESS_MAIN(TestResourceSet)
#include "tst_resourceset.moc"
