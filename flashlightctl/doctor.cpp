// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include "doctor.h"

#include "ctl.h"
#include "flashlight.h"
#include "flashlightproxy.h"

#include <droidcamnames.h>
#include <protocol.h>
#include <resourcepolicy/resourceset.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <gst/gst.h>

#include <memory>
#include <optional>

#include <unistd.h>

namespace Ctl {

namespace {

const QString &ManagerName = ResourcePolicy::Protocol::ServiceName;
const QString ServiceUnit = QStringLiteral("velto-settings-system-flashlight.service");
const QString ManagerUnit = QStringLiteral("resource-policy-manager.service");
const QString Systemd = QStringLiteral("org.freedesktop.systemd1");
const QString SystemdPath = QStringLiteral("/org/freedesktop/systemd1");
// What the plug-in and GStreamer take from the service's environment.
const char *const ServiceSettings[] = { "TORCH_LED_PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH" };
constexpr int AdviceTimeoutMs = 5000;

QString busSilent(const QDBusError &error)
{
    return QStringLiteral("the bus daemon does not answer (%1)").arg(error.message());
}

QString fromUtf8(const char *text)
{
    return QString::fromUtf8(text);
}

// The library's GError, as text, freed.
QString takeMessage(GError *error)
{
    const QString message = fromUtf8(error->message);
    g_error_free(error);
    return message;
}

// Says why, then how the user gets write access to the LEDs.
QString writeAccessFix(const char *why)
{
    return QStringLiteral("%1: %2.").arg(QLatin1String(why), fromUtf8(torch_led_write_access_fix()));
}

// "NAME=value" entries, as /proc and systemd list an environment, on top of
// `into`. Bytes as they are: a path need not be UTF-8.
void addEntries(QMap<QByteArray, QByteArray> &into, const QList<QByteArray> &entries)
{
    for (const QByteArray &entry : entries) {
        const int equals = entry.indexOf('=');
        if (equals > 0)
            into.insert(entry.left(equals), entry.mid(equals + 1));
    }
}

// The programs of a unit's ExecStart, a(sasbttttuii) on the bus.
QStringList execPrograms(const QVariant &value)
{
    QStringList programs;
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return programs;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sasbttttuii)"))
        return programs;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString program;
        QStringList arguments;
        bool ignoreFailure = false;
        quint64 times[4];
        quint32 pid = 0;
        qint32 code = 0;
        qint32 status = 0;
        argument.beginStructure();
        argument >> program >> arguments >> ignoreFailure >> times[0] >> times[1] >> times[2] >> times[3] >> pid >> code
                >> status;
        argument.endStructure();
        programs << program;
    }
    argument.endArray();
    return programs;
}

// The properties of one of systemd's interfaces, or none.
std::optional<QVariantMap> systemdProperties(const QDBusConnection &bus, const QString &path, const QString &interface,
                                             QString *error)
{
    QDBusMessage getAll = QDBusMessage::createMethodCall(
            Systemd, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    getAll << interface;
    const QDBusMessage reply = bus.call(getAll, QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        *error = describeError(reply);
        return {};
    }
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    QVariantMap properties;
    argument >> properties;
    return properties;
}

// The unit's last lines in the journal, when journalctl tells them at once.
QString lastJournalLines(const QString &unit)
{
    QProcess journal;
    journal.start(QStringLiteral("journalctl"),
                  { QStringLiteral("--user"), QStringLiteral("--unit=") + unit, QStringLiteral("--lines=3"),
                    QStringLiteral("--no-pager"), QStringLiteral("--quiet"), QStringLiteral("--output=cat") });
    if (!journal.waitForFinished(BusTimeoutMs)) {
        journal.kill();
        journal.waitForFinished(BusTimeoutMs);
        return QString();
    }
    if (journal.exitStatus() != QProcess::NormalExit || journal.exitCode() != 0)
        return QString();
    const QStringList lines =
            QString::fromUtf8(journal.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.join(QStringLiteral(" / ")).left(600);
}

// A string list property of systemd's, or none.
std::optional<QList<QByteArray>> systemdList(const QDBusConnection &bus, const QString &path, const QString &interface,
                                             const QString &property)
{
    const QDBusMessage reply = bus.call(propertyGet(Systemd, path, interface, property), QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.userType() != QMetaType::QStringList)
        return {};
    QList<QByteArray> entries;
    for (const QString &entry : value.toStringList())
        entries << entry.toUtf8();
    return entries;
}

} // namespace

int Doctor::run()
{
    const QString check = QStringLiteral("session bus");
    const QDBusConnection bus = connectSessionBus([this, &check](const QString &problem) {
        report(Fail, check, problem + QStringLiteral(". ") + SessionBusHint);
        report(Skip, QStringLiteral("torch service"), QStringLiteral("needs the session bus"));
        report(Skip, QStringLiteral("resource policy"), QStringLiteral("needs the session bus"));
    });
    if (bus.isConnected()) {
        report(Ok, check, QStringLiteral("connected"));
        m_systemd = bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.systemd1")).value();
        qCDebug(lcCtl) << "a systemd user manager runs the session:" << m_systemd;
        if (m_systemd) {
            m_serviceUnitFails = !checkUnit(bus, ServiceUnit);
#ifdef MANAGER_INSTALLED
            m_managerUnitFails = !checkUnit(bus, ManagerUnit);
#endif
        }
        checkResourcePolicy(bus, checkService(bus));
        adoptServiceEnvironment(bus);
    } else {
        report(Ok, QStringLiteral("environment"),
               QStringLiteral("flashlightctl's own, with no bus to ask about the service's: %1")
                       .arg(describeSettings()));
    }
    checkPlugins();
    checkLeds();
    checkSleep();
    if (!bus.isConnected())
        return NoSessionBus;
    return m_failed ? No : Success;
}

void Doctor::report(Verdict verdict, const QString &check, const QString &text)
{
    static const char *const labels[] = { "ok", "warn", "FAIL", "skip" };
    say(QStringLiteral("%1 %2: %3").arg(QLatin1String(labels[verdict]), -4).arg(check, text));
    if (verdict == Fail)
        m_failed = true;
}

std::optional<bool> Doctor::activatable(const QDBusConnection &bus, const QString &check, const QString &name)
{
    const QDBusReply<QStringList> names = bus.interface()->activatableServiceNames();
    if (!names.isValid()) {
        report(Fail, check, busSilent(names.error()));
        return {};
    }
    return names.value().contains(name);
}

QString Doctor::cannotStart(const QString &name, const QString &unit)
{
    return QStringLiteral("%1 is not running, and D-Bus, which starts it through systemd, cannot: see %2 above")
            .arg(name, unit);
}

QString Doctor::startCommand(const QString &unit, const QString &program) const
{
    return m_systemd ? QStringLiteral("systemctl --user start ") + unit : program + QStringLiteral(" &");
}

bool Doctor::checkService(const QDBusConnection &bus)
{
    const QString check = QStringLiteral("torch service");
    const QString &name = Flashlight::ServiceName;
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(name);
    if (!running.isValid()) {
        report(Fail, check, busSilent(running.error()));
        return false;
    }
    if (running.value()) {
        QDBusMessage get = propertyGet(name, Flashlight::ObjectPath, FlashlightProxy::staticInterfaceName(),
                                       Flashlight::OnProperty);
        get.setAutoStartService(false);
        const QDBusMessage reply = bus.call(get, QDBus::Block, ServiceTimeoutMs);
        const std::optional<bool> lit = boolAnswer(reply);
        if (!lit) {
            // A stuck service does not heed SIGTERM; its LED guard puts the torch out.
            QString restart = QStringLiteral("stop the process velto-settings-system-flashlight");
            const QDBusReply<uint> pid = bus.interface()->servicePid(name);
            if (m_systemd)
                restart = QStringLiteral("systemctl --user restart ") + ServiceUnit;
            else if (pid.isValid())
                restart = QStringLiteral("kill -KILL %1").arg(pid.value());
            report(Fail, check,
                   QStringLiteral("%1 runs but does not answer (%2). Restart it: %3")
                           .arg(name, describeError(reply), restart));
            return false;
        }
        report(Ok, check, QStringLiteral("%1 is running, the torch is %2").arg(name, *lit ? "on" : "off"));
        return *lit;
    }
    const std::optional<bool> startable = activatable(bus, check, name);
    if (!startable)
        return false;
    if (*startable && m_serviceUnitFails)
        report(Fail, check, cannotStart(name, ServiceUnit));
    else if (*startable)
        report(Ok, check, QStringLiteral("%1 is not running; D-Bus starts it on demand").arg(name));
    else
        report(Fail, check,
               QStringLiteral("%1 is neither running nor known to D-Bus. Install its D-Bus service file "
                              "(dbus-1/services/%1.service), or start it: %2")
                       .arg(name, startCommand(ServiceUnit, QStringLiteral(SERVICE_INSTALLED))));
    return false;
}

void Doctor::checkResourcePolicy(const QDBusConnection &bus, bool torchLit)
{
    using ResourcePolicy::ResourceType;
    const QString check = QStringLiteral("resource policy");
    const QDBusReply<bool> present = bus.interface()->isServiceRegistered(ManagerName);
    if (!present.isValid()) {
        report(Fail, check, busSilent(present.error()));
        return;
    }
    if (!present.value()) {
        // Nobody holds the camera without a manager, and the torch's
        // resource set has D-Bus start one.
        const std::optional<bool> startable = activatable(bus, check, ManagerName);
        if (!startable)
            return;
        if (*startable && m_managerUnitFails) {
            report(Fail, check, cannotStart(ManagerName, ManagerUnit));
            return;
        }
        if (*startable) {
            report(Ok, check, QStringLiteral("%1 is not running; D-Bus starts it on demand").arg(ManagerName));
            return;
        }
#ifdef MANAGER_INSTALLED
        const QString start =
                QStringLiteral("Start it: ") + startCommand(ManagerUnit, QStringLiteral(MANAGER_INSTALLED));
#else
        const QString start = QStringLiteral("Start the platform's resource policy manager in this session.");
#endif
        report(Fail, check,
               QStringLiteral("no resource policy manager (%1) on the session bus, and D-Bus cannot start one, "
                              "so the torch is never granted the camera. %2")
                       .arg(ManagerName, start));
        return;
    }

    // A set like the service's own: the manager's advice for it tells
    // whether the service would get the camera now.
    const auto camera = static_cast<ResourceType>(Flashlight::CameraResource);
    ResourcePolicy::ResourceSet set(Flashlight::ResourceClass, nullptr, true, true);
    set.addResource(camera);
    QEventLoop loop;
    std::optional<QList<ResourceType>> advice;
    QObject::connect(&set, &ResourcePolicy::ResourceSet::resourcesBecameAvailable, &loop,
                     [&](const QList<ResourceType> &available) {
                         advice = available;
                         loop.quit();
                     });
    QTimer::singleShot(AdviceTimeoutMs, &loop, &QEventLoop::quit);
    // The advice may come while the set registers.
    if (set.initAndConnect() && !advice)
        loop.exec();

    const QString &asked = Flashlight::ResourceClass;
    if (!advice)
        report(Fail, check,
               QStringLiteral("%1 did not advise a \"%2\" set within %3 s. It seems stuck: "
                              "restart resource-policy-manager.")
                       .arg(ManagerName, asked)
                       .arg(AdviceTimeoutMs / 1000));
    else if (advice->contains(camera))
        report(Ok, check,
               QStringLiteral("%1 offers the camera (type %2) to the \"%3\" class")
                       .arg(ManagerName)
                       .arg(camera)
                       .arg(asked));
    else if (torchLit)
        report(Ok, check, QStringLiteral("the camera (type %1) is held by the lit torch").arg(camera));
    else
        report(Fail, check,
               QStringLiteral("another application holds the camera (type %1) in a class at least as high "
                              "as \"%2\". The torch can be lit once it lets go: close the camera "
                              "application.")
                       .arg(camera)
                       .arg(asked));
}

// Where systemd runs the session, D-Bus starts the programs through their
// units: a unit that failed, or cannot start, fails every activation, while
// the bus still lists the name as one it can start.
bool Doctor::checkUnit(const QDBusConnection &bus, const QString &unit)
{
    QDBusMessage load = QDBusMessage::createMethodCall(Systemd, SystemdPath, Systemd + QStringLiteral(".Manager"),
                                                       QStringLiteral("LoadUnit"));
    load << unit;
    const QDBusReply<QDBusObjectPath> path = bus.call(load, QDBus::Block, BusTimeoutMs);
    QString error;
    const std::optional<QVariantMap> state = path.isValid()
            ? systemdProperties(bus, path.value().path(), Systemd + QStringLiteral(".Unit"), &error)
            : std::nullopt;
    const std::optional<QVariantMap> service = state
            ? systemdProperties(bus, path.value().path(), Systemd + QStringLiteral(".Service"), &error)
            : std::nullopt;
    if (!service) {
        report(Fail, unit,
               QStringLiteral("systemd's user manager does not tell about the unit (%1). Check it: "
                              "systemctl --user status %2")
                       .arg(path.isValid() ? error : path.error().message(), unit));
        return false;
    }
    const QString loaded = state->value(QStringLiteral("LoadState")).toString();
    if (loaded != QLatin1String("loaded")) {
        const QString fix = loaded == QLatin1String("masked")
                ? QStringLiteral("systemctl --user unmask %1").arg(unit)
                : QStringLiteral("install it into /usr/lib/systemd/user/, then: systemctl --user daemon-reload");
        report(Fail, unit,
               QStringLiteral("systemd cannot load the unit (%1), so D-Bus cannot start it. Fix: %2").arg(loaded, fix));
        return false;
    }

    const QString active = state->value(QStringLiteral("ActiveState")).toString();
    const QString sub = state->value(QStringLiteral("SubState")).toString();
    QStringList missing;
    for (const QString &program : execPrograms(service->value(QStringLiteral("ExecStart")))) {
        const QFileInfo file(program);
        if (!file.isFile() || !file.isExecutable())
            missing << program;
    }
    if (active != QLatin1String("failed") && missing.isEmpty()) {
        report(Ok, unit, QStringLiteral("%1 (%2)").arg(active, sub));
        return true;
    }

    QString why;
    if (active == QLatin1String("failed")) {
        const int code = service->value(QStringLiteral("ExecMainCode")).toInt();
        const int status = service->value(QStringLiteral("ExecMainStatus")).toInt();
        // CLD_EXITED; systemd's own status when it could not run the program.
        const QString exited = code == 1 && status == 203 ? QStringLiteral(", status 203/EXEC")
                : code == 1                               ? QStringLiteral(", status %1").arg(status)
                                                          : QString();
        why = QStringLiteral("failed (%1%2)").arg(service->value(QStringLiteral("Result")).toString(), exited);
    } else {
        why = QStringLiteral("%1 (%2)").arg(active, sub);
    }
    if (!missing.isEmpty())
        why += QStringLiteral(", and its ExecStart %1 does not exist").arg(missing.join(QStringLiteral(", ")));
    const QString journal = lastJournalLines(unit);
    const QString told = journal.isEmpty() ? QString() : QStringLiteral(" Its journal ends: \"%1\".").arg(journal);
    const QString fix = missing.isEmpty()
            ? QStringLiteral("See journalctl --user -u %1, fix what it says").arg(unit)
            : QStringLiteral("Reinstall the package that brings %1, or point the unit's ExecStart at the program "
                             "(systemctl --user edit --full %2)")
                      .arg(missing.constFirst(), unit);
    report(Fail, unit,
           QStringLiteral("%1, so D-Bus cannot start it.%2 %3, then: systemctl --user reset-failed %4")
                   .arg(why, told, fix, unit));
    return false;
}

// The plug-in and LED checks below read the service's settings from this
// process's environment; they take the service's own where it can be
// known. The bus daemon's activation environment cannot be read back.
void Doctor::adoptServiceEnvironment(const QDBusConnection &bus)
{
    const QString check = QStringLiteral("environment");
    QMap<QByteArray, QByteArray> settings;
    QString whose;
    const QDBusReply<uint> pid = bus.interface()->servicePid(Flashlight::ServiceName);
    QFile running(QStringLiteral("/proc/%1/environ").arg(pid.value()));
    if (pid.isValid() && running.open(QIODevice::ReadOnly)) {
        addEntries(settings, running.readAll().split('\0'));
        whose = QStringLiteral("the running service's (pid %1)").arg(pid.value());
    } else if (pid.isValid() && QFileInfo::exists(running.fileName())) {
        // What it would be started with says nothing of the one that runs.
        report(Warn, check,
               QStringLiteral("the running service (pid %1) is another user's (uid %2), whose environment "
                              "flashlightctl may not read; checking flashlightctl's own: %3")
                       .arg(pid.value())
                       .arg(QFileInfo(QStringLiteral("/proc/%1").arg(pid.value())).ownerId())
                       .arg(describeSettings()));
        return;
    } else if (m_systemd) {
        const std::optional<QList<QByteArray>> manager =
                systemdList(bus, SystemdPath, Systemd + QStringLiteral(".Manager"), QStringLiteral("Environment"));
        QDBusMessage load = QDBusMessage::createMethodCall(Systemd, SystemdPath, Systemd + QStringLiteral(".Manager"),
                                                           QStringLiteral("LoadUnit"));
        load << ServiceUnit;
        const QDBusReply<QDBusObjectPath> unit = bus.call(load, QDBus::Block, BusTimeoutMs);
        const std::optional<QList<QByteArray>> own = unit.isValid()
                ? systemdList(bus, unit.value().path(), Systemd + QStringLiteral(".Service"),
                              QStringLiteral("Environment"))
                : std::nullopt;
        if (manager && own) {
            addEntries(settings, *manager);
            addEntries(settings, *own);
            whose = QStringLiteral("what systemd starts the service with (the user manager's, then %1's)")
                            .arg(ServiceUnit);
        }
    }
    if (whose.isEmpty()) {
        report(Ok, check,
               QStringLiteral("flashlightctl's own, as the service's cannot be read (it does not run, and only "
                              "systemd tells what it would start it with): %1")
                       .arg(describeSettings()));
        return;
    }
    for (const char *name : ServiceSettings) {
        if (settings.contains(name))
            qputenv(name, settings.value(name));
        else
            qunsetenv(name);
    }
    report(Ok, check, QStringLiteral("%1: %2").arg(whose, describeSettings()));
}

QString Doctor::describeSettings()
{
    QStringList described;
    for (const char *name : ServiceSettings)
        described << (qEnvironmentVariableIsSet(name)
                              ? QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name))
                              : QStringLiteral("%1 unset").arg(QLatin1String(name)));
    return described.join(QStringLiteral(", "));
}

void Doctor::checkPlugins()
{
    const QString check = QStringLiteral("camera plug-ins");
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        report(Fail, check, QStringLiteral("GStreamer cannot start: %1").arg(QString::fromUtf8(error->message)));
        g_error_free(error);
        return;
    }
    QStringList missing;
    for (const char *name : { DROIDCAM_SRC_NAME, DROIDCAM_SINK_NAME }) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (factory)
            gst_object_unref(factory);
        else
            missing << QString::fromLatin1(name);
    }
    if (missing.isEmpty())
        report(Ok, check, QStringLiteral("GStreamer has droidcamsrc and droideglsink"));
    else
        report(Fail, check,
               QStringLiteral("GStreamer has no %1. Install the camera plug-ins into the GStreamer plug-in "
                              "folder, or name their folder in GST_PLUGIN_PATH.")
                       .arg(missing.join(QStringLiteral(" and "))));
}

// The LEDs that droidcamsrc lights, chosen by the very same code.
void Doctor::checkLeds()
{
    const QString check = QStringLiteral("LED");
    const QString maxCheck = QStringLiteral("max_brightness");
    const QString brightnessCheck = QStringLiteral("brightness");
    const QString triggerCheck = QStringLiteral("trigger");
    GError *error = nullptr;
    const std::unique_ptr<TorchLedSet, void (*)(TorchLedSet *)> set(torch_led_set_find(&error), torch_led_set_free);
    if (!set) {
        report(Fail, check,
               QStringLiteral("%1. Set TORCH_LED_PATH to the folder of the LED that lights the torch, or mark "
                              "the LED with a udev rule that sets " TORCH_LED_MARK "=1.")
                       .arg(takeMessage(error)));
        for (const QString &skipped : { maxCheck, brightnessCheck, triggerCheck })
            report(Skip, skipped, QStringLiteral("needs the LED"));
        return;
    }

    QStringList maxima, writable, notWritable, unusable, triggers, stuckTriggers;
    for (guint i = 0; i < set->n_leds; ++i) {
        const TorchLedInfo &led = set->leds[i];
        const QString name = fromUtf8(led.name);
        const QString dir = fromUtf8(led.dir);
        report(Ok, check,
               QStringLiteral("%1 (%2)%3: %4")
                       .arg(dir, name, led.flash_class ? QStringLiteral(", flash class: brightness only") : QString(),
                            fromUtf8(led.why)));
        maxima << QStringLiteral("%1 %2").arg(name).arg(led.max_brightness);

        const bool brightnessWritable = torch_led_attr_writable(led.dir, "brightness", &error);
        if (brightnessWritable)
            writable << dir + QStringLiteral("/brightness");
        else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
            notWritable << takeMessage(error);
        else
            unusable << takeMessage(error);
        error = nullptr;

        // The torch drops a trigger while lit; writing it back needs the file.
        char *trigger = torch_led_active_trigger(led.dir);
        char *triggerList = torch_led_read_attr(led.dir, "trigger", nullptr);
        if (trigger)
            triggers << QStringLiteral("\"%1\" is set by another program on %2").arg(fromUtf8(trigger), name);
        if (triggerList && (trigger || !brightnessWritable) && !torch_led_attr_writable(led.dir, "trigger", nullptr))
            stuckTriggers << dir + QStringLiteral("/trigger");
        g_free(triggerList);
        g_free(trigger);
    }
    for (char **passed = set->passed_over; *passed; ++passed)
        report(Ok, check, QStringLiteral("left alone: %1").arg(fromUtf8(*passed)));
    // What the name rules cannot know: a porter's udev rule settles it.
    for (char **doubt = set->doubts; *doubt; ++doubt)
        report(Warn, check, fromUtf8(*doubt));
    report(Ok, maxCheck, maxima.join(QStringLiteral(", ")));

    if (!unusable.isEmpty())
        report(Fail, brightnessCheck, unusable.join(QStringLiteral("; ")));
    else if (notWritable.isEmpty())
        report(Ok, brightnessCheck, QStringLiteral("%1 writable").arg(writable.join(QStringLiteral(", "))));
    else
        checkLogind(notWritable.join(QStringLiteral("; ")));

    if (triggers.isEmpty() && stuckTriggers.isEmpty())
        report(Ok, triggerCheck, QStringLiteral("none"));
    else if (stuckTriggers.isEmpty())
        report(Warn, triggerCheck,
               QStringLiteral("%1. The torch drops it while lit and sets it again when out.")
                       .arg(triggers.join(QStringLiteral("; "))));
    else
        report(Warn, triggerCheck,
               QStringLiteral("%1 not writable by this user, so a trigger that another program (a notification "
                              "daemon) set is not back after the torch%2. %3")
                       .arg(stuckTriggers.join(QStringLiteral(", ")),
                            triggers.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(triggers.join("; ")),
                            writeAccessFix("To have it back, let the user write the LED's brightness and "
                                           "trigger")));
}

// Where brightness is not writable, the plug-in asks logind to set it,
// which logind does for a process of the active session only.
void Doctor::checkLogind(const QString &notWritable)
{
    const QString check = QStringLiteral("brightness");
    const QString howToFix =
            writeAccessFix("Run the torch in the user's active session, or let the user write the file");
    const QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        report(Fail, check,
               QStringLiteral("%1 and the system bus, needed to ask systemd-logind, cannot be reached "
                              "(%2). %3")
                       .arg(notWritable, system.lastError().message(), howToFix));
        return;
    }
    const QDBusMessage reply = system.call(
            propertyGet(QStringLiteral(TORCH_LED_LOGIND_NAME), QStringLiteral(TORCH_LED_LOGIND_SESSION_PATH),
                        QStringLiteral(TORCH_LED_LOGIND_SESSION_INTERFACE), QStringLiteral(TORCH_LED_LOGIND_ACTIVE)),
            QDBus::Block, BusTimeoutMs);
    const std::optional<bool> active = boolAnswer(reply);
    if (!active)
        report(Fail, check,
               QStringLiteral("%1 and systemd-logind knows no session of this process (%2). %3")
                       .arg(notWritable, describeError(reply), howToFix));
    else if (!*active)
        report(Fail, check,
               QStringLiteral("%1 and this logind session is not the active one, so logind refuses to set "
                              "it. Switch to this session, or let the user write the file.")
                       .arg(notWritable));
    else
        report(Ok, check, QStringLiteral("%1; set through the active logind session").arg(notWritable));
}

// A lit torch holds logind's inhibitor locks so that the phone does not go
// to sleep under it: taking them for a moment tells whether it can. A
// warning only, since the torch lights either way.
void Doctor::checkSleep()
{
    const QString check = QStringLiteral("sleep");
    const QString asleep = QStringLiteral("so a lit torch does not keep the phone awake: the phone may go to sleep "
                                          "while it is lit, and the torch then stays lit or goes out unnoticed");
    GError *error = nullptr;
    // Through GDBus, as the plug-in takes them.
    GDBusConnection *system = torch_led_logind_connect_within(BusTimeoutMs, &error);
    if (!system) {
        report(Warn, check,
               QStringLiteral("the system bus cannot be reached (%1), %2. Run the torch where the system bus and "
                              "systemd-logind (or elogind) run.")
                       .arg(takeMessage(error), asleep));
        return;
    }
    QStringList refused;
    bool denied = false;
    bool delayed = true;
    for (const auto &[what, mode] : { std::pair(TORCH_LED_INHIBIT_BLOCK_WHAT, TORCH_LED_INHIBIT_BLOCK_MODE),
                                      std::pair(TORCH_LED_INHIBIT_DELAY_WHAT, TORCH_LED_INHIBIT_DELAY_MODE) }) {
        const int lock = torch_led_logind_inhibit_sync(system, what, mode, BusTimeoutMs, &error);
        if (lock >= 0) {
            close(lock);
            continue;
        }
        char *remote = g_dbus_error_get_remote_error(error);
        const QString name = fromUtf8(remote);
        g_free(remote);
        g_dbus_error_strip_remote_error(error);
        denied = denied || name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")
                || name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
        delayed = delayed && qstrcmp(mode, TORCH_LED_INHIBIT_DELAY_MODE) != 0;
        refused << QStringLiteral("\"%1\" in %2 mode (%3%4)")
                           .arg(QLatin1String(what), QLatin1String(mode),
                                name.isEmpty() ? QString() : name + QStringLiteral(": "), takeMessage(error));
        error = nullptr;
    }
    g_object_unref(system);
    if (refused.isEmpty())
        report(Ok, check,
               QStringLiteral("a lit torch keeps the phone awake: systemd-logind grants its locks (\"%1\" blocked, "
                              "\"%2\" delayed until the torch is out)")
                       .arg(QLatin1String(TORCH_LED_INHIBIT_BLOCK_WHAT), QLatin1String(TORCH_LED_INHIBIT_DELAY_WHAT)));
    else
        report(Warn, check,
               QStringLiteral("systemd-logind does not grant the torch's lock %1, %2. %3")
                       .arg(refused.join(QStringLiteral("; ")),
                            delayed ? QStringLiteral("so a lit torch does not keep the phone awake; should the "
                                                     "phone go to sleep, the torch goes out first")
                                    : asleep,
                            denied ? QStringLiteral("Run the torch in the user's active session, or let polkit "
                                                    "allow org.freedesktop.login1.inhibit-block-sleep and "
                                                    "org.freedesktop.login1.inhibit-block-idle for the user.")
                                   : QStringLiteral("Make sure that systemd-logind (or elogind) runs: "
                                                    "systemctl status systemd-logind")));
}

} // namespace Ctl
