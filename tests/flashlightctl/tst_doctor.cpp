// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// doctor on a healthy system, and on systems with one thing broken each: the
// broken check, and only that one, must fail.

#include "ctlfixture.h"
#include "otheruser.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <vector>

#include <unistd.h>

namespace {

// Set for a copy of this program that stands in for systemd's user manager:
// what it tells, as JSON.
const char SystemdVariable[] = "TST_DOCTOR_SYSTEMD";
// Set for a copy of this program that wraps the service: an entry,
// percent-encoded so that any bytes pass, put before the environment's own.
const char FirstEntryVariable[] = "TST_DOCTOR_FIRST";
// Root object path of the fake manager. It is registered with SubPath, so the unit paths below it
// reach the same object.
const QString SystemdPath = QStringLiteral("/org/freedesktop/systemd1");
// This name and the next are keys in the rows' "units" objects, and doctor's messages name them.
const QString ServiceUnit = QStringLiteral("velto-settings-system-flashlight.service");
const QString ManagerUnit = QStringLiteral("resource-policy-manager.service");

// One command of ExecStart, a(sasbttttuii) on the bus.
struct ExecCommand
{
    // Only the program path and its arguments are kept; marshalling writes the rest of the
    // structure as false and zeros.
    QString path;
    QStringList arguments;
};

// Field order and types must match a(sasbttttuii) exactly: a string, a string list, a bool, four
// 64-bit unsigned, one 32-bit unsigned and two 32-bit signed values. Any difference changes the
// D-Bus signature.
QDBusArgument &operator<<(QDBusArgument &argument, const ExecCommand &command)
{
    argument.beginStructure();
    argument << command.path << command.arguments << false << quint64(0) << quint64(0) << quint64(0) << quint64(0)
             << quint32(0) << qint32(0) << qint32(0);
    argument.endStructure();
    return argument;
}

// Reads the whole structure in the same order so the argument stays aligned. Only path and
// arguments are kept; the other fields land in scratch variables that overwrite each other.
const QDBusArgument &operator>>(const QDBusArgument &argument, ExecCommand &command)
{
    bool ignore;
    quint64 time;
    quint32 pid;
    qint32 status;
    argument.beginStructure();
    argument >> command.path >> command.arguments >> ignore >> time >> time >> time >> time >> pid >> status >> status;
    argument.endStructure();
    return argument;
}

} // namespace

// Declared at global scope, as the macro requires, so QVariant::fromValue and
// qDBusRegisterMetaType accept the type.
Q_DECLARE_METATYPE(ExecCommand)

namespace {

/*
 * systemd's user manager as doctor asks it: the environment it starts units
 * with, and per unit its state, its programs and its own environment. A
 * unit not described is loaded and inactive, with this program as its
 * ExecStart.
 */
class FakeSystemd : public QDBusVirtualObject
{
public:
    explicit FakeSystemd(const QJsonObject &said)
        : m_said(said)
    {
        // Both the struct and its list are registered, since ExecStart is sent as a list.
        // Registration happens before serve() registers the object, so before any reply is built.
        qDBusRegisterMetaType<ExecCommand>();
        qDBusRegisterMetaType<QList<ExecCommand>>();
    }

    // Introspection is empty; handleMessage routes by path, member and arguments alone.
    QString introspect(const QString &) const override { return QString(); }

    // LoadUnit gets the unit's escaped object path. Get on the root path gets the manager's
    // Environment, whatever interface or property it names. Get and GetAll on a unit path are
    // answered from that unit's entry in "units", and any other member returns false.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        // For LoadUnit this is the unit's name; for Get and GetAll it is the interface name.
        const QString first = message.arguments().value(0).toString();
        if (member == QLatin1String("LoadUnit"))
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(unitPath(first)))));
        if (message.path() == SystemdPath && member == QLatin1String("Get"))
            return connection.send(message.createReply(QVariant::fromValue(
                    QDBusVariant(m_said.value(QLatin1String("Environment")).toVariant().toStringList()))));
        const QJsonObject said = unitSaid(message.path());
        // Unit properties, with the defaults of an undescribed unit: loaded, inactive, dead.
        QVariantMap properties = {
            { QStringLiteral("LoadState"), said.value(QLatin1String("LoadState")).toString(QStringLiteral("loaded")) },
            { QStringLiteral("ActiveState"),
              said.value(QLatin1String("ActiveState")).toString(QStringLiteral("inactive")) },
            { QStringLiteral("SubState"), said.value(QLatin1String("SubState")).toString(QStringLiteral("dead")) },
        };
        // An interface name ending in .Service replaces the unit properties with the service ones
        // rather than adding to them. ExecStart defaults to this program's path, which exists. A
        // missing Environment becomes an empty list, and missing codes become 0.
        if (first.endsWith(QLatin1String(".Service"))) {
            properties = {
                { QStringLiteral("Result"), said.value(QLatin1String("Result")).toString(QStringLiteral("success")) },
                { QStringLiteral("ExecMainCode"), said.value(QLatin1String("ExecMainCode")).toInt() },
                { QStringLiteral("ExecMainStatus"), said.value(QLatin1String("ExecMainStatus")).toInt() },
                { QStringLiteral("ExecStart"),
                  QVariant::fromValue(QList<ExecCommand>{
                          { said.value(QLatin1String("ExecStart")).toString(QCoreApplication::applicationFilePath()),
                            {} } }) },
                { QStringLiteral("Environment"), said.value(QLatin1String("Environment")).toVariant().toStringList() },
            };
        }
        // GetAll gets the whole map; Get gets the one property named by its second argument.
        if (member == QLatin1String("GetAll"))
            return connection.send(message.createReply(properties));
        return member == QLatin1String("Get")
                && connection.send(message.createReply(
                        QVariant::fromValue(QDBusVariant(properties.value(message.arguments().value(1).toString())))));
    }

    // Stands in until killed; prints "ready" once its name is on the bus.
    [[noreturn]] static void serve(const QByteArray &said)
    {
        // The JSON arrives from startSystemd() through SystemdVariable. Text that does not parse
        // gives an empty object, and so every default.
        FakeSystemd systemd(QJsonDocument::fromJson(said).object());
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The object is registered before the name is claimed, so a peer that sees the name can
        // already call the paths. If either step fails the process ends with 1, and startSystemd()
        // never sees "ready".
        if (!bus.registerVirtualObject(SystemdPath, &systemd, QDBusConnection::SubPath)
            || !bus.registerService(QStringLiteral("org.freedesktop.systemd1")))
            ::_exit(1);
        ::write(STDOUT_FILENO, "ready\n", 6);
        ::_exit(QCoreApplication::exec());
    }

private:
    // Parsed once: "Environment" for the manager, and "units" keyed by unit name.
    QJsonObject m_said;

    // As systemd escapes a unit's name into its object path.
    static QString unitPath(const QString &unit)
    {
        // Each UTF-8 byte other than an ASCII letter or digit becomes "_" and two lower-case hex
        // digits. For example, "resource-policy-manager.service" becomes
        // .../unit/resource_2dpolicy_2dmanager_2eservice.
        QString path = SystemdPath + QStringLiteral("/unit/");
        for (const char c : unit.toUtf8())
            path += QChar::isLetterOrNumber(uchar(c)) && uchar(c) < 0x80
                    ? QString(QLatin1Char(c))
                    : QStringLiteral("_%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
        return path;
    }

    QJsonObject unitSaid(const QString &path) const
    {
        // Escapes each key and compares it with the path, one by one. An unknown path, or no
        // "units" at all, gives an empty object and so the defaults.
        const QJsonObject units = m_said.value(QLatin1String("units")).toObject();
        for (auto unit = units.begin(); unit != units.end(); ++unit) {
            if (unitPath(unit.key()) == path)
                return unit.value().toObject();
        }
        return {};
    }
};

} // namespace

// Each test function gets a fresh fixture from init(). cleanup() ends the fake systemd, if one was
// started, before the fixture goes.
class DoctorTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CtlFixture> f;

    static QList<QByteArray> linesWith(const CtlRun &run, const QByteArray &verdict)
    {
        QList<QByteArray> found;
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.startsWith(verdict + ' '))
                found << line.mid(5, line.indexOf(':') - 5);
        }
        return found;
    }

    static void expectFailures(const CtlRun &run, const QList<QByteArray> &checks)
    {
        // FAIL checks are compared in output order, so rows list them in that order.
        QVERIFY2(linesWith(run, "FAIL") == checks, run.out + run.err);
        // The exit code is 0 with no failure and 1 with any; warn lines do not change it.
        QVERIFY2(run.exitCode == (checks.isEmpty() ? 0 : 1), run.err + run.out);
    }

    // The wrapper goes in front of the program, as nobodyCommand() does, to run doctor as another
    // user.
    CtlRun doctor(const QStringList &wrapper = {}) { return f->ctl({ QStringLiteral("doctor") }, wrapper); }

    // Whether doctor asked the manager and registered nothing: every set
    // in the manager's log is the service's.
    bool askedWithoutASet()
    {
        // The service's unique bus name. Any "register set" line with another owner means
        // something besides the service registered a set.
        const QString service = f->client().interface()->serviceOwner(Flashlight::ServiceName).value();
        QFile log(f->path(QStringLiteral("manager.log")));
        // Without the manager's log there is nothing to go by, so false.
        if (!log.open(QIODevice::ReadOnly))
            return false;
        const QString said = QString::fromUtf8(log.readAll());
        static const QRegularExpression registered(QStringLiteral("\\bregister set \\d+ for (\\S+):"));
        for (auto sets = registered.globalMatch(said); sets.hasNext();) {
            if (sets.next().captured(1) != service) {
                qWarning("a set was registered beside the service's:\n%s", qPrintable(said));
                return false;
            }
        }
        // The manager must also have been asked at least once: its log must hold " on background
        // [13]: ".
        return said.contains(QStringLiteral(" on background [13]: "));
    }

    // systemd's user manager on the session bus, as a process of its own.
    std::unique_ptr<QProcess> m_systemd;

    // Unless said otherwise, it starts units with the rig's settings.
    bool startSystemd(QJsonObject said = {})
    {
        // The default Environment holds whichever of the three settings the fixture's environment
        // has, as NAME=value. Absent ones are left out rather than set empty.
        if (!said.contains(QLatin1String("Environment"))) {
            QJsonArray settings;
            for (const QString &name : { QStringLiteral("TORCH_LED_PATH"), QStringLiteral("GST_PLUGIN_PATH"),
                                         QStringLiteral("GST_PLUGIN_SYSTEM_PATH") }) {
                if (f->environment().contains(name))
                    settings.append(name + QLatin1Char('=') + f->environment().value(name));
            }
            said.insert(QLatin1String("Environment"), settings);
        }
        // Assigning replaces any earlier process, and the old QProcess ends it as it is destroyed.
        m_systemd = std::make_unique<QProcess>();
        QProcessEnvironment environment = f->environment();
        // The compact JSON goes into SystemdVariable. main() of the started copy sees it and runs
        // FakeSystemd::serve() instead of the tests.
        environment.insert(QLatin1String(SystemdVariable),
                           QString::fromUtf8(QJsonDocument(said).toJson(QJsonDocument::Compact)));
        m_systemd->setProcessEnvironment(environment);
        // The copy's standard error passes through to the test's; only standard output is read, to
        // look for "ready".
        m_systemd->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_systemd->start(QCoreApplication::applicationFilePath(), QStringList());
        // Each wait allows 10 s without output. The result is false when the process ends, or
        // stays silent that long, before printing "ready".
        while (m_systemd->waitForReadyRead(10000)) {
            if (m_systemd->readAll().contains("ready"))
                return true;
        }
        return false;
    }

private Q_SLOTS:
    void init()
    {
        f = std::make_unique<CtlFixture>();
        QVERIFY(f->start());
    }

    void cleanup()
    {
        // The fake manager is killed and reaped before the fixture is reset.
        if (m_systemd) {
            m_systemd->kill();
            m_systemd->waitForFinished();
            m_systemd.reset();
        }
        f.reset();
    }

    void healthy()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        CtlRun run = doctor();
        expectFailures(run, {});
        // A healthy run has exactly ten ok lines, so adding a check changes this count.
        QCOMPARE(linesWith(run, "ok").size(), 10);

        // The lit torch holds the camera itself.
        QVERIFY(f->toggle());
        QTRY_COMPARE(f->brightness(), QByteArray("7"));
        run = doctor();
        expectFailures(run, {});
        QVERIFY2(run.out.contains("the torch is on"), run.out);
    }

    // Doctor asks about the service and the manager without starting them.
    void activatable()
    {
        f = std::make_unique<CtlFixture>(true);
        QVERIFY(f->start());
        const CtlRun run = doctor();
        expectFailures(run, {});
        QVERIFY2(run.out.contains("flashlight is not running; D-Bus starts it on demand"), run.out);
        QVERIFY2(run.out.contains("ResourcePolicy1 is not running; D-Bus starts it on demand"), run.out);
        // The second run must print exactly what the first did. Had the first run started either
        // program, the second would find it running.
        QCOMPARE(doctor().out, run.out);
    }

    // What is neither running nor activatable fails, with a fix that runs as
    // typed: through systemd where a user manager runs the session.
    void broken_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<QByteArray>("fix");
        // MANAGER_INSTALLED and SERVICE_INSTALLED are string macros joined to the literal at
        // compile time. The advice expected is the installed path followed by " &".
        QTest::newRow("no manager") << "manager" << false << QByteArray("resource policy")
                                    << QByteArray("Start it: " MANAGER_INSTALLED " &\n");
        QTest::newRow("no manager, systemd")
                << "manager" << true << QByteArray("resource policy")
                << QByteArray("Start it: systemctl --user start resource-policy-manager.service\n");
        QTest::newRow("no service") << "service" << false << QByteArray("torch service")
                                    << QByteArray("start it: " SERVICE_INSTALLED " &\n");
        QTest::newRow("no service, systemd")
                << "service" << true << QByteArray("torch service")
                << QByteArray("start it: systemctl --user start velto-settings-system-flashlight.service\n");
        QTest::newRow("camera taken") << "camera" << false << QByteArray("resource policy")
                                      << QByteArray("close the camera");
        QTest::newRow("no plug-ins") << "plug-ins" << false << QByteArray("camera plug-ins")
                                     << QByteArray("GST_PLUGIN_PATH");
        QTest::newRow("no LED") << "LED" << false << QByteArray("LED")
                                << QByteArray("Set TORCH_LED_PATH to the folder");
        // A max_brightness of 0 fails the same LED check, with the same advice, as a missing
        // folder.
        QTest::newRow("max_brightness 0")
                << "max_brightness" << false << QByteArray("LED") << QByteArray("Set TORCH_LED_PATH to the folder");
    }

    void broken()
    {
        QFETCH(QString, broken);
        QFETCH(bool, systemd);
        QFETCH(QByteArray, failing);
        QFETCH(QByteArray, fix);
        // Each breakage is put in place before anything is started.
        if (broken == "plug-ins")
            f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), QString());
        else if (broken == "LED")
            f->insertEnvironment(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
        else if (broken == "max_brightness")
            QVERIFY(f->led().write(QStringLiteral("max_brightness"), "0\n"));
        // Each line short-circuits. startSystemd() runs only for systemd rows, each program starts
        // unless it is the broken one, and the camera app starts only for "camera".
        QVERIFY(!systemd || startSystemd());
        QVERIFY(broken == "manager" || f->startManager());
        QVERIFY(broken == "service" || f->startService());
        QVERIFY(broken != "camera" || f->startApp(Protocol::CameraClass));

        const CtlRun run = doctor();
        expectFailures(run, { failing });
        QVERIFY2(run.out.contains(fix), run.out);
        // What needs the LED is not looked at without one.
        QCOMPARE(linesWith(run, "skip").size(), failing == "LED" ? 3 : 0);
    }

    // The LED and the plug-ins are looked for where the service looks, not
    // where this shell would: the running service's own environment, read
    // as the C library reads it, else the one systemd starts it with; never
    // another user's, which would have doctor load that user's code. What
    // it read is printed escaped.
    void readsTheServicesEnvironment_data()
    {
        QTest::addColumn<QString>("service");
        // The name of a link to the LED that the first of the service's two
        // TORCH_LED_PATH names.
        QTest::addColumn<QByteArray>("firstLed");
        QTest::addColumn<QByteArrayList>("found");
        // The link's name ends in the byte 0xff, which is not UTF-8, so it must show as \xff.
        QTest::newRow("the running service's")
                << "own" << QByteArray("led\xff")
                << QByteArrayList{ "ok   environment: the running service's (pid ", "/led\\xff (led\\xff): named by" };
        // The manager's environment points GST_PLUGIN_PATH at a missing folder and the unit's
        // environment points it at the real one. Passing without a failure means the unit's value
        // wins.
        QTest::newRow("systemd's, the unit's on top")
                << "systemd" << QByteArray() << QByteArrayList{ "environment: what systemd starts the service with" };
        QTest::newRow("two TORCH_LED_PATH: the first")
                << "own" << QByteArray("first") << QByteArrayList{ "/first (first): named by TORCH_LED_PATH\n" };
        // The link's name holds a newline, an escape sequence and a carriage return. It must
        // appear escaped, and no forged "ok   LED" line may show.
        QTest::newRow("a path that writes lines")
                << "own" << QByteArray("led\n\x1b[32mok   LED: forged\x1b[0m\r")
                << QByteArrayList{ "TORCH_LED_PATH=", "/led\\n\\x1b[32mok   LED: forged\\x1b[0m\\r (led\\n" };
        // Here the service runs as nobody, uid 65534, while doctor runs as root.
        QTest::newRow("another user's")
                << "nobody" << QByteArray()
                << QByteArrayList{ "warn environment: the running service (pid ",
                                   ") is another user's (uid 65534, nobody), so flashlightctl does not adopt its "
                                   "environment, since what it names would be loaded and trusted as this user. "
                                   "Checking "
                                   "flashlightctl's own instead: TORCH_LED_PATH=" };
    }

    void readsTheServicesEnvironment()
    {
        QFETCH(QString, service);
        QFETCH(QByteArray, firstLed);
        QFETCH(QByteArrayList, found);
        // Only the systemd row needs D-Bus activation.
        f = std::make_unique<CtlFixture>(service == "systemd");
        QVERIFY(f->start());
        const QString mark = f->path("mark");
        if (service == "own") {
            // QFile::encodeName turns the paths into local 8-bit bytes for symlink().
            const QByteArray led = QFile::encodeName(f->environment().value("TORCH_LED_PATH"));
            const QByteArray link = QFile::encodeName(f->folder()) + '/' + firstLed;
            QCOMPARE(::symlink(led.constData(), link.constData()), 0);
            // The service's environment: the link's TORCH_LED_PATH, then one that names no LED.
            f->insertEnvironment(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
            // env sets FirstEntryVariable for a copy of this program. That copy's main() puts the
            // decoded entry first in the environment and execs the rest of its command line, so
            // the link's TORCH_LED_PATH comes ahead of the "gone" one. Percent-encoding carries
            // the 0xff, newline and escape bytes intact through a QString.
            QVERIFY(f->startSystem({ QStringLiteral("env"),
                                     QLatin1String(FirstEntryVariable) + QLatin1Char('=')
                                             + QString::fromLatin1(("TORCH_LED_PATH=" + link).toPercentEncoding()),
                                     QCoreApplication::applicationFilePath() }));
        } else if (service == "systemd") {
            // The manager's environment also sets GST_PLUGIN_SYSTEM_PATH empty; the unit's adds
            // only GST_PLUGIN_PATH.
            const QJsonObject said{
                { "Environment",
                  QJsonArray{ "TORCH_LED_PATH=" + f->environment().value("TORCH_LED_PATH"),
                              "GST_PLUGIN_PATH=" + f->path("none"), "GST_PLUGIN_SYSTEM_PATH=" } },
                { "units",
                  QJsonObject{ { ServiceUnit,
                                 QJsonObject{ { "Environment",
                                                QJsonArray{ "GST_PLUGIN_PATH="
                                                            + f->environment().value("GST_PLUGIN_PATH") } } } } } },
            };
            QVERIFY(startSystemd(said));
        } else {
            if (geteuid() != 0)
                QSKIP("needs root, to run the service as nobody");
            // Plug-ins of nobody's choosing, which leave a mark if loaded.
            const QString plugins = f->path("nobody-plugins");
            QVERIFY(QDir().mkpath(plugins));
            // The mark library is copied under a GStreamer plug-in file name into a folder of its
            // own.
            QVERIFY(QFile::copy(QStringLiteral(MARK_PLUGIN), plugins + QStringLiteral("/libgstmark.so")));
            // In Qt's permission bits, 0x7777 grants read, write and execute to owner, user, group
            // and others, so nobody can enter the fixture's folder.
            QVERIFY(QFile::setPermissions(f->path(QStringLiteral(".")), QFileDevice::Permissions(0x7777)));
            const QString ownPlugins = f->environment().value("GST_PLUGIN_PATH");
            // The service started as nobody gets the mark folder first in GST_PLUGIN_PATH.
            // Doctor's own value is then restored, and the mark file is named only after the
            // service has started, so only a load by doctor can write it.
            f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), plugins + QLatin1Char(':') + ownPlugins);
            QVERIFY(f->startSystem(nobodyCommand()));
            f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), ownPlugins);
            f->insertEnvironment(QStringLiteral("FLASHLIGHT_TEST_MARK"), mark);
        }
        // For every row but "nobody", doctor's own environment names no LED and no plug-ins. A
        // pass therefore shows it used the service's or systemd's values.
        if (service != "nobody") {
            f->insertEnvironment(QStringLiteral("TORCH_LED_PATH"), f->path("gone"));
            f->insertEnvironment(QStringLiteral("GST_PLUGIN_PATH"), QString());
        }

        const CtlRun run = doctor();
        expectFailures(run, {});
        for (const QByteArray &text : found)
            QVERIFY2(run.out.contains(text), run.out);
        // No forged line, no escape byte and no carriage return may reach the output.
        QVERIFY2(!run.out.contains("\nok   LED: forged") && !run.out.contains('\x1b') && !run.out.contains('\r'),
                 run.out);
        // If the mark file is missing, doctor did not load the plug-ins from nobody's folder.
        QVERIFY2(!QFile::exists(mark), run.out);
    }

    // A service of another user runs, whose environment doctor does not
    // adopt: it says so, once, and whose environment it checks instead.
    void anotherUsersService()
    {
        if (geteuid() != 0)
            QSKIP("needs root, to run doctor as nobody");
        // startSystem() without a wrapper: the service runs as root here, and doctor runs as
        // nobody.
        QVERIFY(f->startSystem());
        const CtlRun run = doctor(nobodyCommand());
        const QByteArray said = "warn environment: the running service (pid "
                + QByteArray::number(f->service().processId()) + ") is another user's (uid 0, root), so "
                + "flashlightctl does not adopt its environment, since what it names would be loaded and trusted as "
                + "this user. Checking flashlightctl's own instead: TORCH_LED_PATH=";
        QVERIFY2(run.out.contains(said), run.out);
        // The environment verdict appears only once.
        QCOMPARE(run.out.count("environment: "), 1);
        QVERIFY2(!run.out.contains("does not run"), run.out);
    }

    // Where systemd runs the session, D-Bus starts the programs through
    // their units: one that failed, or cannot start, fails with what to do.
    void checksTheUnits_data()
    {
        QTest::addColumn<QJsonObject>("units");
        QTest::addColumn<QList<QByteArray>>("failing");
        QTest::addColumn<QByteArrayList>("found");
        // A path under a folder that does not exist, so the ExecStart check fails.
        const QString gone = QStringLiteral("/nonexistent/velto-settings-system-flashlight");
        // The service unit keeps its defaults, inactive and dead, which are fine while D-Bus can
        // start it.
        QTest::newRow("both startable")
                << QJsonObject{ { ManagerUnit, QJsonObject{ { "ActiveState", "active" }, { "SubState", "running" } } } }
                << QList<QByteArray>()
                << QByteArrayList{ "ok   velto-settings-system-flashlight.service: inactive (dead)\n",
                                   "ok   resource-policy-manager.service: active (running)\n" };
        // Both units failed: the service with status 203 and a missing ExecStart, the manager by a
        // signal. Each unit fails and so does the check of its program, four failures in output
        // order. The quoted journal is the fake journalctl's two non-empty lines joined by " / ".
        QTest::newRow("failed with 203/EXEC")
                << QJsonObject{ { ServiceUnit,
                                  QJsonObject{ { "ActiveState", "failed" },
                                               { "SubState", "failed" },
                                               { "Result", "exit-code" },
                                               { "ExecMainCode", 1 },
                                               { "ExecMainStatus", 203 },
                                               { "ExecStart", gone } } },
                                { ManagerUnit,
                                  QJsonObject{ { "ActiveState", "failed" },
                                               { "SubState", "failed" },
                                               { "Result", "signal" },
                                               { "ExecMainCode", 2 },
                                               { "ExecMainStatus", 6 } } } }
                << QList<QByteArray>{ "velto-settings-system-flashlight.service", "resource-policy-manager.service",
                                      "torch service", "resource policy" }
                << QByteArrayList{ "FAIL velto-settings-system-flashlight.service: failed (exit-code, status "
                                   "203/EXEC), and its ExecStart /nonexistent/velto-settings-system-flashlight does "
                                   "not exist, so D-Bus cannot start it. Its journal ends: \"said of "
                                   "velto-settings-system-flashlight.service / the last line\". Reinstall the "
                                   "package that brings /nonexistent/velto-settings-system-flashlight, or point the "
                                   "unit's ExecStart at the program (systemctl --user edit --full "
                                   "velto-settings-system-flashlight.service), then: systemctl --user reset-failed "
                                   "velto-settings-system-flashlight.service\n",
                                   "FAIL resource-policy-manager.service: failed (signal), so D-Bus cannot start it. "
                                   "Its journal ends: \"said of resource-policy-manager.service / the last line\". "
                                   "See journalctl --user -u resource-policy-manager.service, fix what it says, then: "
                                   "systemctl --user reset-failed resource-policy-manager.service\n",
                                   "FAIL torch service: com.velto.settings.system.flashlight is not running, and "
                                   "D-Bus, which starts it through systemd, cannot: see "
                                   "velto-settings-system-flashlight.service above\n" };
        // Only ExecStart points nowhere: the unit is inactive and its program is gone.
        QTest::newRow("ExecStart not there")
                << QJsonObject{ { ServiceUnit, QJsonObject{ { "ExecStart", gone } } } }
                << QList<QByteArray>{ "velto-settings-system-flashlight.service", "torch service" }
                << QByteArrayList{ "FAIL velto-settings-system-flashlight.service: inactive (dead), and its ExecStart "
                                   "/nonexistent/velto-settings-system-flashlight does not exist" };
        // A not-found and a masked load state each fail with their own advice.
        QTest::newRow("not found, masked")
                << QJsonObject{ { ServiceUnit, QJsonObject{ { "LoadState", "not-found" } } },
                                { ManagerUnit, QJsonObject{ { "LoadState", "masked" } } } }
                << QList<QByteArray>{ "velto-settings-system-flashlight.service", "resource-policy-manager.service",
                                      "torch service", "resource policy" }
                << QByteArrayList{ "FAIL velto-settings-system-flashlight.service: systemd cannot load the unit "
                                   "(not-found), so D-Bus cannot start it. Fix: install it into "
                                   "/usr/lib/systemd/user/, then: systemctl --user daemon-reload\n",
                                   "Fix: systemctl --user unmask resource-policy-manager.service\n" };
    }

    void checksTheUnits()
    {
        QFETCH(QJsonObject, units);
        QFETCH(QList<QByteArray>, failing);
        QFETCH(QByteArrayList, found);
        // An activatable fixture, so the units are what would start the programs.
        f = std::make_unique<CtlFixture>(true);
        QVERIFY(f->start());
        // The journal as journalctl tells a unit's last lines.
        const QString journal = f->path("bin/journalctl");
        QVERIFY(QDir().mkpath(f->path("bin")));
        QFile script(journal);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script prints "said of" with its second argument stripped of the --unit= prefix,
        // then an empty line and a last line.
        script.write("#!/bin/sh\necho \"said of ${2#--unit=}\"\necho\necho 'the last line'\n");
        script.close();
        // The owner's execute bit is added so a PATH lookup can run the script.
        QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
        // bin goes first in PATH, so this journalctl is found before any other.
        f->insertEnvironment(QStringLiteral("PATH"),
                             f->path("bin") + QLatin1Char(':') + f->environment().value("PATH"));
        // Only the units are given; startSystemd() adds the default Environment.
        QVERIFY(startSystemd({ { "units", units } }));

        const CtlRun run = doctor();
        expectFailures(run, failing);
        for (const QByteArray &line : found)
            QVERIFY2(run.out.contains(line), run.out);
    }

    void triggerIsAWarning()
    {
        QVERIFY(f->startManager());
        QVERIFY(f->startService());
        // The bracketed entry is the selected trigger. A trigger other than none must warn, not
        // fail.
        QVERIFY(f->led().write(QStringLiteral("trigger"), "none [timer] heartbeat\n"));
        const CtlRun run = doctor();
        expectFailures(run, {});
        // The trigger is the only warning.
        QCOMPARE(linesWith(run, "warn"), QList<QByteArray> { "trigger" });
        QVERIFY2(run.out.contains("\"timer\" is set by another program on led"), run.out);
    }

    void readOnlyBrightness_data()
    {
        QTest::addColumn<QStringList>("logind");
        QTest::addColumn<QList<QByteArray>>("failing");
        QTest::addColumn<QByteArray>("found");
        // A non-empty list goes to startLogind(); an empty one stops logind.
        QTest::newRow("active session") << QStringList { QString() } << QList<QByteArray>()
                                        << QByteArray("set through the active logind session");
        QTest::newRow("inactive session") << QStringList { QStringLiteral("--inactive") }
                                          << QList<QByteArray> { "brightness" }
                                          << QByteArray("this logind session is not the active one");
        QTest::newRow("no logind") << QStringList() << QList<QByteArray> { "brightness" }
                                   << QByteArray("systemd-logind knows no session of this process");
    }

    void readOnlyBrightness()
    {
        QFETCH(QStringList, logind);
        QFETCH(QList<QByteArray>, failing);
        QFETCH(QByteArray, found);
        // brightness is made read-only for owner and others, so lighting it depends on what logind
        // allows.
        QVERIFY(QFile::setPermissions(f->led().file(QStringLiteral("brightness")),
                                      QFile::ReadOwner | QFile::ReadOther));
        if (logind.isEmpty())
            f->stopLogind();
        else
            QVERIFY(f->startLogind(logind));
        QVERIFY(f->startManager());
        QVERIFY(f->startService());

        // Root may write any file: doctor runs as nobody then.
        const CtlRun run = doctor(geteuid() == 0 ? nobodyCommand() : QStringList());
        expectFailures(run, failing);
        QVERIFY2(run.out.contains(found), run.out);
    }

    // Whether a lit torch keeps the phone awake: a warning, with what to do,
    // when logind's locks cannot be had, since the torch lights either way.
    // Doctor asks without taking a lock, and asks the manager without
    // registering a set.
    void keepsThePhoneAwake_data()
    {
        QTest::addColumn<QString>("logind");
        QTest::addColumn<bool>("asRoot");
        QTest::addColumn<QByteArrayList>("found");
        QTest::newRow("locks granted") << QString() << false
                                       << QByteArrayList{ "ok   sleep: a lit torch keeps the phone awake: polkit lets "
                                                          "systemd-logind grant its locks" };
        QTest::newRow("locks granted to root")
                << QString() << true
                << QByteArrayList{ "ok   sleep: a lit torch keeps the phone awake: systemd-logind grants root its "
                                   "locks" };
        QTest::newRow("block refused")
                << QStringLiteral("--refuse-block") << false
                << QByteArrayList{ "warn sleep: systemd-logind would not grant the torch's locks "
                                   "(org.freedesktop.login1.inhibit-block-sleep: not allowed; "
                                   "org.freedesktop.login1.inhibit-block-idle: not allowed), so a lit torch does not "
                                   "keep the phone awake; should the phone go to sleep, the torch goes out first",
                                   "let polkit allow org.freedesktop.login1.inhibit-block-sleep" };
        QTest::newRow("no logind") << QStringLiteral("none") << false
                                   << QByteArrayList{ "warn sleep: systemd-logind does not run on the system bus, so "
                                                      "a lit torch does not keep the phone awake: the phone may go "
                                                      "to sleep while it is lit, and the torch then stays lit or "
                                                      "goes out unnoticed",
                                                      "Make sure that systemd-logind (or elogind) runs" };
        QTest::newRow("no system bus") << QStringLiteral("no bus") << false
                                       << QByteArrayList{ "warn sleep: the system bus cannot be reached (",
                                                          "Run the torch where the system bus" };
    }

    void keepsThePhoneAwake()
    {
        QFETCH(QString, logind);
        QFETCH(bool, asRoot);
        QFETCH(QByteArrayList, found);
        if (asRoot && geteuid() != 0)
            QSKIP("needs root");
        // logind grants root its locks unasked: anyone else runs as nobody.
        const bool asNobody = !asRoot && geteuid() == 0;
        if (asNobody)
            QVERIFY(QFile::setPermissions(f->led().file(QStringLiteral("brightness")),
                                          QFileDevice::Permissions(0x6666)));
        // An empty value keeps the default logind, and "none" stops it. "no bus" points the system
        // bus at a missing socket, and any other value starts logind with that option.
        if (logind == "none")
            f->stopLogind();
        else if (logind == "no bus")
            f->insertEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                                 QStringLiteral("unix:path=") + f->path("none"));
        else if (!logind.isEmpty())
            QVERIFY(f->startLogind({ logind }));
        QVERIFY(f->startSystem());
        const CtlRun run = doctor(asNobody ? nobodyCommand() : QStringList());
        expectFailures(run, {});
        // Expected warnings in output order. The environment warning comes whenever doctor runs as
        // nobody, since the service is root's, and the sleep warning comes for every row but the
        // default.
        QList<QByteArray> warnings;
        if (asNobody)
            warnings << "environment";
        if (!logind.isEmpty())
            warnings << "sleep";
        QCOMPARE(linesWith(run, "warn"), warnings);
        for (const QByteArray &text : found)
            QVERIFY2(run.out.contains(text), run.out);
        // logind's log must show no inhibit call, because doctor only asks.
        QVERIFY2(!f->logindLog().contains("inhibit "), f->logindLog());
        QVERIFY(askedWithoutASet());
    }

    // A manager that knows only the methods every platform's does cannot
    // tell without a set: doctor says so rather than register one.
    void managerThatCannotTell()
    {
        // The manager is started by hand from FAULTY_MANAGER_PATH. QTRY_VERIFY waits until its
        // name is on the bus before the service starts.
        QProcess manager;
        manager.setProcessEnvironment(f->environment());
        manager.start(QStringLiteral(FAULTY_MANAGER_PATH), { QStringLiteral("--register-only") });
        QTRY_VERIFY(f->client().interface()->isServiceRegistered(Protocol::ServiceName).value());
        QVERIFY(f->startService());
        const CtlRun run = doctor();
        // Ended and reaped before the checks, which need only the output.
        manager.kill();
        manager.waitForFinished();
        expectFailures(run, {});
        QCOMPARE(linesWith(run, "warn"), QList<QByteArray>{ "resource policy" });
        QVERIFY2(run.out.contains("cannot tell what it would give the torch"), run.out);
    }

    // A stopped peer costs a timeout and shows as a failure; a stuck service
    // needs a harder push than SIGTERM.
    void stuckPeers()
    {
        // startSystem() starts the manager and the service. Both then get SIGSTOP, so every call
        // to them waits for its timeout.
        QVERIFY(f->startSystem());
        const QList<QProcess *> peers = { &f->manager(), &f->service() };
        for (QProcess *peer : peers)
            QCOMPARE(::kill(peer->processId(), SIGSTOP), 0);
        const CtlRun run = doctor();
        // Both are resumed before any check, so a failing check leaves no stopped process behind.
        for (QProcess *peer : peers)
            ::kill(peer->processId(), SIGCONT);
        expectFailures(run, { "torch service", "resource policy" });
        QVERIFY2(run.out.contains("did not advise a \"background\" set"), run.out);
        // The advice must name the service's own pid, peers[1].
        QVERIFY2(run.out.contains(QByteArray("Restart it: kill -KILL ") + QByteArray::number(peers[1]->processId())
                                  + '\n'),
                 run.out);
    }

    // The LEDs that the plug-in lights and why, on a phone's /sys seen
    // through umockdev; a warning where only a udev mark can tell.
    void showsTheLedsOfThePhone_data()
    {
        // Parent device paths relative to /sys/devices, as the expected text of the unmarked row
        // shows.
        const QString flash = QStringLiteral("platform/soc/qcom,camera-flash");
        const QString front = QStringLiteral("platform/camera-front-flash");
        const QString rear = QStringLiteral("platform/soc@0/78b6000.i2c/i2c-2/2-0053");
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QByteArrayList>("found");
        // The torch and switch LEDs are lit, the flash LED is left alone, and the indicator goes
        // unmentioned. The max_brightness line lists only the lit ones.
        QTest::newRow("downstream Qualcomm")
                << Layout{ { "led:flash_0", flash, 1500, false },
                           { "led:torch_0", flash, 200, false },
                           { "led:torch_1", flash, 200, false },
                           { "led:switch_0", flash, 1, false },
                           { "red:indicator", "platform/rgb", 255, false } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/led:torch_0 (led:torch_0): function \"torch\"",
                                   "ok   LED: /sys/class/leds/led:torch_1 (led:torch_1): function \"torch\"",
                                   "ok   LED: /sys/class/leds/led:switch_0 (led:switch_0): function \"switch\"",
                                   "ok   LED: left alone: led:flash_0: a flash LED",
                                   "ok   max_brightness: led:torch_0 200, led:torch_1 200, led:switch_0 1" };
        QTest::newRow("rear flash marked")
                << Layout{ { "white:flash", front, 1, true, { "VELTO_TORCH=0" } },
                           { "white:flash_1", rear, 8, true, { "VELTO_TORCH=1" } } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash_1 (white:flash_1), flash class: brightness "
                                   "only: marked VELTO_TORCH=1 by udev",
                                   "ok   LED: left alone: white:flash: marked VELTO_TORCH=0 by udev" };
        // Two flash LEDs on different devices and no mark: the first by name is lit, with a
        // warning.
        QTest::newRow("two flash devices, no mark")
                << Layout{ { "white:flash", front, 1, true }, { "white:flash_1", rear, 8, true } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash (white:flash)",
                                   "warn LED: flash LEDs on more than one device and none marked VELTO_TORCH=1: the "
                                   "rules light white:flash (of /sys/devices/platform/camera-front-flash), the first "
                                   "by name, and leave white:flash_1 (of /sys/devices/" };
        QTest::newRow("a mark neither 1 nor 0")
                << Layout{ { "white:flash", front, 1, true, { "VELTO_TORCH=yes" } } }
                << QByteArrayList{ "ok   LED: /sys/class/leds/white:flash (white:flash), flash class: brightness only: "
                                   "function \"flash\"",
                                   "warn LED: white:flash has VELTO_TORCH=\"yes\" from udev, which is neither 1 nor "
                                   "0: ignored" };
        // Without any flash LED the check fails and names TORCH_LED_PATH.
        QTest::newRow("no flash LED") << Layout{ { "red:indicator", "platform/rgb", 255, false } }
                                      << QByteArrayList{ "FAIL LED: No torch LED found: TORCH_LED_PATH is not set" };
    }

    void showsTheLedsOfThePhone()
    {
        QFETCH(Layout, layout);
        QFETCH(QByteArrayList, found);
        f->usePhone(layout);
        const CtlRun run = doctor();
        for (const QByteArray &line : found)
            QVERIFY2(run.out.contains(line), run.out + run.err);
        // The indicator is never named, neither lit nor left alone.
        QVERIFY2(!run.out.contains("red:indicator"), run.out);
        // An LED warning appears exactly when the row expects a "warn LED" line.
        QCOMPARE(linesWith(run, "warn").contains("LED"), found.join().contains("warn LED"));
    }
};

// Runs the program of its arguments with the entry of FirstEntryVariable
// first in its environment, before one of the same name, as only a program
// that builds its environment by hand can.
[[noreturn]] void execWithFirst(char *argv[], const QByteArray &first)
{
    // The decoded entry must outlive the vector that points into it, up to execve.
    QByteArray entry = QByteArray::fromPercentEncoding(first);
    const QByteArray own = QByteArray(FirstEntryVariable) + '=';
    // The entry goes first, ahead of the inherited ones.
    std::vector<char *> environment{ entry.data() };
    for (char **variable = environ; *variable; ++variable) {
        // The variable itself is dropped, so a copy of this program started next would not take
        // this path again.
        if (!QByteArray(*variable).startsWith(own))
            environment.push_back(*variable);
    }
    // execve needs the array to end with a null pointer.
    environment.push_back(nullptr);
    ::execve(argv[1], argv + 1, environment.data());
    ::_exit(127);
}

int main(int argc, char *argv[])
{
    // Checked before QCoreApplication exists, so the wrapper replaces the process without starting
    // Qt. argc > 1 requires a program to run.
    const QByteArray first = qgetenv(FirstEntryVariable);
    if (!first.isEmpty() && argc > 1)
        execWithFirst(argv, first);
    QCoreApplication app(argc, argv);
    const QByteArray systemd = qgetenv(SystemdVariable);
    // A copy started by startSystemd() becomes the fake manager and never returns.
    if (!systemd.isEmpty())
        FakeSystemd::serve(systemd);
    // Otherwise the tests run. main is written by hand rather than by a test macro because of
    // these two roles.
    DoctorTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_doctor.moc"
