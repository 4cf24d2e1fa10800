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

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ctl {

namespace {

namespace Protocol = ResourcePolicy::Protocol;
const QString &ManagerName = Protocol::ServiceName;
const QString ServiceUnit = QStringLiteral("velto-settings-system-flashlight.service");
const QString ManagerUnit = QStringLiteral("resource-policy-manager.service");
const QString Systemd = QStringLiteral("org.freedesktop.systemd1");
const QString SystemdPath = QStringLiteral("/org/freedesktop/systemd1");
// What the plug-in and GStreamer take from the service's environment;
// GStreamer prefers the names with _1_0.
const char *const ServiceSettings[] = { "TORCH_LED_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH",
                                        "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH" };
// How long reportAdvice waits for the manager's advice; a manager that takes longer is reported as
// seeming stuck.
constexpr int AdviceTimeoutMs = 5000;
// A first scan of the plug-ins loads each of them.
constexpr int InspectTimeoutMs = 30000;
// Run by elementExists; when it cannot start or finish, checkPlugins reports a warning, not a
// failure.
const char Inspect[] = "gst-inspect-1.0";
// The polkit actions that logind asks about before it grants the torch's locks.
const char *const InhibitActions[] = { "org.freedesktop.login1.inhibit-block-sleep",
                                       "org.freedesktop.login1.inhibit-block-idle",
                                       "org.freedesktop.login1.inhibit-delay-sleep" };
// The third of InhibitActions; checkSleep words its warning by whether this action, or only the
// blocking ones, would be refused.
const char *const DelayAction = InhibitActions[2];

// Wording for a failed call to the bus daemon itself; the error text is escaped as it comes from
// outside.
QString busSilent(const QDBusError &error)
{
    return QStringLiteral("the bus daemon does not answer (%1)").arg(shown(error.message()));
}

// What a library says, escaped: it quotes paths and peers.
QString fromOutside(const char *text)
{
    return shown(QByteArray(text));
}

// The library's GError, as text, freed.
QString takeMessage(GError *error)
{
    // The message is copied before g_error_free(), so error must be the one a failing library call
    // set; it is not usable afterwards.
    const QString message = fromOutside(error->message);
    g_error_free(error);
    return message;
}

// Says why, then how the user gets write access to the LEDs.
QString writeAccessFix(const char *why)
{
    // For example, why "X" gives "X: " followed by the library's own fix text and a full stop.
    return QStringLiteral("%1: %2.").arg(QLatin1String(why), QLatin1String(torch_led_write_access_fix()));
}

// An exact byte match against ServiceSettings, so a name that differs only in case is not a
// setting.
bool isServiceSetting(const QByteArray &name)
{
    for (const char *setting : ServiceSettings) {
        if (name == setting)
            return true;
    }
    return false;
}

// The settings among "NAME=value" entries. A process's own environment
// gives the first entry of a name, as getenv() reads it; systemd's lists
// give the last, as systemd merges them.
enum Entries { FirstWins, LastWins };
// Matches are gathered in `found` first and then merged into `into`, so a name found here replaces
// the one already there while other names stay. That is how adoptSystemdSettings lays the unit's
// settings over the manager's. An entry with no '=' (indexOf gives -1) or one starting with '=' is
// skipped by equals > 0. For "GST_PLUGIN_PATH=/a" then "GST_PLUGIN_PATH=/b", FirstWins keeps /a
// and LastWins keeps /b.
void addEntries(Doctor::Settings &into, const QList<QByteArray> &entries, Entries which)
{
    Doctor::Settings found;
    for (const QByteArray &entry : entries) {
        const int equals = entry.indexOf('=');
        const QByteArray name = entry.left(equals);
        if (equals > 0 && isServiceSetting(name) && (which == LastWins || !found.contains(name)))
            found.insert(name, entry.mid(equals + 1));
    }
    for (auto setting = found.cbegin(); setting != found.cend(); ++setting)
        into.insert(setting.key(), setting.value());
}

// A variable that is set but empty is kept, so describe shows it as "NAME=" and not among the
// unset ones.
Doctor::Settings ownSettings()
{
    Doctor::Settings own;
    for (const char *name : ServiceSettings) {
        if (qEnvironmentVariableIsSet(name))
            own.insert(name, qgetenv(name));
    }
    return own;
}

// Names come in ServiceSettings order, values escaped. With only TORCH_LED_PATH=/x set it gives
// "TORCH_LED_PATH=/x, unset: GST_PLUGIN_PATH_1_0, GST_PLUGIN_PATH, GST_PLUGIN_SYSTEM_PATH_1_0,
// GST_PLUGIN_SYSTEM_PATH".
QString describe(const Doctor::Settings &settings)
{
    QStringList set, unset;
    for (const char *name : ServiceSettings) {
        if (settings.contains(name))
            set << QStringLiteral("%1=%2").arg(QLatin1String(name), shown(settings.value(name)));
        else
            unset << QLatin1String(name);
    }
    if (!unset.isEmpty())
        set << QStringLiteral("unset: ") + unset.join(QStringLiteral(", "));
    return set.join(QStringLiteral(", "));
}

// Falls back to the bare uid when there is no entry or the lookup fails, which includes an entry
// too large for the 1024-byte buffer; the user name is escaped as it comes from the system's
// database.
QString userName(uint uid)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return QStringLiteral("uid %1").arg(uid);
    return QStringLiteral("uid %1, %2").arg(uid).arg(shown(QByteArray(found->pw_name)));
}

// Reads until end of file, retrying after EINTR; any other error ends the loop and returns what
// was read so far.
QByteArray readAll(int fd)
{
    QByteArray all;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            all.append(buffer, int(got));
        else if (got == 0 || errno != EINTR)
            return all;
    }
}

/*
 * The environment of process `pid`, when it is this user's. Its /proc
 * folder is opened once and every read goes through that descriptor, which
 * stays with the process it was opened on: its owner is checked, and then
 * `stillThere` confirms that the pid still named the service once the folder
 * was open, so that a process that took the pid after the service ended is
 * never read in its place.
 */
std::optional<QByteArray> ownProcessEnvironment(uint pid, const std::function<bool()> &stillThere, QString *why)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid);
    const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *why = QStringLiteral("%1 cannot be opened (%2)").arg(shown(path), shown(QByteArray(strerror(errno))));
        return {};
    }
    std::optional<QByteArray> environment;
    struct stat status;
    // Ownership is checked on the open descriptor, not on the path again, so the check and the
    // later read concern the same process.
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid()) {
        *why = QStringLiteral("%1 belongs to another user (%2)").arg(shown(path), userName(status.st_uid));
    } else if (!stillThere()) {
        *why = QStringLiteral("it left the bus while it was looked at");
    } else {
        // Opened relative to the folder, with O_NOFOLLOW, so a symbolic link named environ is not
        // followed.
        const int file = ::openat(folder, "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (file >= 0) {
            // The file holds NUL-separated "NAME=value" entries; adoptRunningService splits them
            // on '\0'.
            environment = readAll(file);
            ::close(file);
        } else {
            *why = QStringLiteral("%1/environ cannot be read (%2)")
                           .arg(shown(path), shown(QByteArray(strerror(errno))));
        }
    }
    ::close(folder);
    // Empty whenever a step failed, with *why then telling which; set only after a read of
    // environ.
    return environment;
}

// The programs of a unit's ExecStart, a(sasbttttuii) on the bus.
QStringList execPrograms(const QVariant &value)
{
    QStringList programs;
    // Any other type or shape gives an empty list, which checkUnit takes as no program missing.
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
        // The fields after the program are read only to move past each structure; only the program
        // path is kept.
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
    // The reply must be the a{sv} map; anything else, errors included, is described into *error.
    const QDBusMessage reply = bus.call(getAll, QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("a{sv}")) {
        *error = describeError(reply);
        return {};
    }
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    QVariantMap properties;
    argument >> properties;
    return properties;
}

// "failed (RESULT, status N)", as systemd tells of a unit's last run.
QString howItFailed(const QVariantMap &service)
{
    // code 1 with status 203 gives ", status 203/EXEC"; code 1 with status 2 gives ", status 2";
    // any other code gives no status. So Result "R", code 1, status 2 reads "failed (R, status
    // 2)".
    const int code = service.value(QStringLiteral("ExecMainCode")).toInt();
    const int status = service.value(QStringLiteral("ExecMainStatus")).toInt();
    // CLD_EXITED; systemd's own status when it could not run the program.
    const QString exited = code == 1 && status == 203 ? QStringLiteral(", status 203/EXEC")
            : code == 1                               ? QStringLiteral(", status %1").arg(status)
                                                      : QString();
    return QStringLiteral("failed (%1%2)").arg(shown(service.value(QStringLiteral("Result")).toString()), exited);
}

// The unit's last lines in the journal, when journalctl tells them at once.
QString lastJournalLines(const QString &unit)
{
    QProcess journal;
    journal.start(QStringLiteral("journalctl"),
                  { QStringLiteral("--user"), QStringLiteral("--unit=") + unit, QStringLiteral("--lines=3"),
                    QStringLiteral("--no-pager"), QStringLiteral("--quiet"), QStringLiteral("--output=cat") });
    // A journalctl that does not finish in time is killed and waited for, so the QProcess is not
    // destroyed while it runs; an empty result means there is nothing to quote.
    if (!journal.waitForFinished(BusTimeoutMs)) {
        journal.kill();
        journal.waitForFinished(BusTimeoutMs);
        return QString();
    }
    if (journal.exitStatus() != QProcess::NormalExit || journal.exitCode() != 0)
        return QString();
    QStringList lines;
    for (const QByteArray &line : journal.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            lines << shown(line);
    }
    // Each line is escaped, blank lines are dropped, and the joined text is cut to 600 characters
    // to keep the report on one line.
    return lines.join(QStringLiteral(" / ")).left(600);
}

// A string list property of systemd's, as bytes, or none.
std::optional<QList<QByteArray>> systemdList(const QDBusConnection &bus, const QString &path, const QString &interface,
                                             const QString &property)
{
    const QDBusMessage reply = bus.call(propertyGet(Systemd, path, interface, property), QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    // Only a string list is accepted; a failed call, another reply shape or type gives none, which
    // adoptSystemdSettings takes as unreadable.
    if (value.userType() != QMetaType::QStringList)
        return {};
    QList<QByteArray> entries;
    // Turned into UTF-8 bytes, the form Doctor::Settings holds, so systemd's values and a
    // process's environment are handled alike.
    for (const QString &entry : value.toStringList())
        entries << entry.toUtf8();
    return entries;
}

QDBusMessage managerCall(const QString &owner, const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, Protocol::ObjectPath, Protocol::Interface, method);
    // No auto-start: the question reaches only a manager that already runs.
    call.setAutoStartService(false);
    return call;
}

// One LED's part of the brightness and trigger checks.
void lookAt(const TorchLedInfo &led, LedFiles &files)
{
    const QString name = fromOutside(led.name);
    const QString dir = fromOutside(led.dir);
    // One "name max" entry per LED, for the max_brightness line of checkLeds.
    files.maxima << QStringLiteral("%1 %2").arg(name).arg(led.max_brightness);
    GError *error = nullptr;
    const bool brightnessWritable = torch_led_attr_writable(led.dir, "brightness", &error);
    // A permission denial goes to notWritable, for which checkLogind may still find a way; any
    // other error goes to unusable, which reportBrightness fails at once. error is set only when
    // the file is not writable, and takeMessage frees it in both branches.
    if (brightnessWritable)
        files.writable << dir + QStringLiteral("/brightness");
    else if (g_error_matches(error, TORCH_LED_ERROR, TORCH_LED_ERROR_PERMISSION_DENIED))
        files.notWritable << takeMessage(error);
    else
        files.unusable << takeMessage(error);

    // The torch drops a trigger while lit; writing it back needs the file.
    char *trigger = torch_led_active_trigger(led.dir);
    // Null when the trigger file cannot be read; then the trigger file is never listed as stuck.
    char *triggerList = torch_led_read_attr(led.dir, "trigger", nullptr);
    if (trigger)
        files.triggers << QStringLiteral("\"%1\" is set by another program on %2").arg(fromOutside(trigger), name);
    // The trigger file counts as stuck only where it can be read, something needs writing it (a
    // trigger is set, or brightness is written through logind), and this user cannot write it.
    if (triggerList && (trigger || !brightnessWritable) && !torch_led_attr_writable(led.dir, "trigger", nullptr))
        files.stuckTriggers << dir + QStringLiteral("/trigger");
    g_free(triggerList);
    g_free(trigger);
}

// Whether the bus tells that `name` is owned; no answer counts as no.
bool nameHasOwner(GDBusConnection *bus, const char *name)
{
    // No error is asked for and none is kept: a timeout, a failed call or a reply of another type
    // leaves has at FALSE.
    GVariant *owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, BusTimeoutMs, nullptr, nullptr);
    gboolean has = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
    }
    return has;
}

// Why polkit would not let logind grant this process `action`, asked
// without interaction; empty when it would.
QString polkitRefusal(GDBusConnection *system, const char *action)
{
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    // The subject is this connection's unique name on the system bus, so polkit judges this
    // process as logind would judge the plug-in's.
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(system)));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    GError *error = nullptr;
    GVariant *answer = g_dbus_connection_call_sync(
            system, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
            g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action, &details, 0u, ""),
            G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, BusTimeoutMs, nullptr, &error);
    if (!answer)
        return QStringLiteral("%1: polkit does not answer, and logind then refuses (%2)")
                .arg(QLatin1String(action), takeMessage(error));
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    // The details map polkit returns is skipped by passing nullptr for it.
    g_variant_get(answer, "((bb@a{ss}))", &authorized, &challenge, nullptr);
    g_variant_unref(answer);
    if (authorized)
        return QString();
    // challenge means polkit would allow it only after the user authenticates, which a request
    // without interaction never does.
    return QStringLiteral("%1: %2").arg(QLatin1String(action),
                                        challenge ? QStringLiteral("only after the user authenticates")
                                                  : QStringLiteral("not allowed"));
}

} // namespace

int Doctor::run()
{
    // Each check reports its findings and what to do about them; those that
    // need the bus report nothing without it.
    using Check = void (Doctor::*)();
    // The order matters: checkSessionBus sets m_bus; checkUnits sets m_systemd and the unit
    // failures that checkService and reportNoManager read; checkService sets m_torchLit for
    // reportAdvice; checkEnvironment sets m_settings for checkPlugins and checkLeds.
    static const Check checks[] = {
        &Doctor::checkSessionBus,  &Doctor::checkUnits,   &Doctor::checkService, &Doctor::checkResourcePolicy,
        &Doctor::checkEnvironment, &Doctor::checkPlugins, &Doctor::checkLeds,    &Doctor::checkSleep,
    };
    for (const Check check : checks)
        (this->*check)();
    // Without a bus the exit code is NoSessionBus, whatever the later checks found; otherwise any
    // Fail gives No.
    if (!m_bus.isConnected())
        return NoSessionBus;
    return m_failed ? No : Success;
}

void Doctor::report(Verdict verdict, const QString &check, const QString &finding, const QString &advice)
{
    // Indexed by the Verdict value, so its order must follow the enum's.
    static const char *const labels[] = { "ok", "warn", "FAIL", "skip" };
    const QString text = advice.isEmpty() ? finding : finding + QLatin1Char(' ') + advice;
    // A field width of -4 left-aligns the label in four characters, so "ok" lines up with "warn":
    // "ok   session bus: connected".
    say(QStringLiteral("%1 %2: %3").arg(QLatin1String(labels[verdict]), -4).arg(check, text));
    if (verdict == Fail)
        m_failed = true;
}

void Doctor::checkSessionBus()
{
    const QString check = QStringLiteral("session bus");
    // The callback runs on the watchdog thread before the process exits when the daemon stays
    // silent, or on this thread when the connection fails. Capturing check by reference holds
    // because connectSessionBus waits for the watchdog. It also skips the two checks that need the
    // bus, since they later return without a word.
    m_bus = connectSessionBus([this, &check](const QString &problem) {
        report(Fail, check, shown(problem) + QLatin1Char('.'), SessionBusHint);
        report(Skip, QStringLiteral("torch service"), QStringLiteral("needs the session bus"));
        report(Skip, QStringLiteral("resource policy"), QStringLiteral("needs the session bus"));
    });
    if (m_bus.isConnected())
        report(Ok, check, QStringLiteral("connected"));
}

void Doctor::checkUnits()
{
    if (!m_bus.isConnected())
        return;
    // An invalid reply gives false from value(), so a daemon that does not answer counts as no
    // systemd manager.
    m_systemd = m_bus.interface()->isServiceRegistered(Systemd).value();
    qCDebug(lcCtl) << "a systemd user manager runs the session:" << m_systemd;
    if (!m_systemd)
        return;
    // Remembered so that checkService and reportNoManager can tell an activatable name that cannot
    // actually start.
    m_serviceUnitFails = !checkUnit(ServiceUnit);
#ifdef MANAGER_INSTALLED
    m_managerUnitFails = !checkUnit(ManagerUnit);
#endif
}

// Empty after reporting a Fail when the daemon does not answer; otherwise whether `name` has a
// service file D-Bus can start.
std::optional<bool> Doctor::activatable(const QString &check, const QString &name)
{
    const QDBusReply<QStringList> names = m_bus.interface()->activatableServiceNames();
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
    // With systemd, "systemctl --user start <unit>"; without it, the program path followed by "
    // &".
    return m_systemd ? QStringLiteral("systemctl --user start ") + unit : program + QStringLiteral(" &");
}

void Doctor::checkService()
{
    if (!m_bus.isConnected())
        return;
    const QString check = QStringLiteral("torch service");
    const QString &name = Flashlight::ServiceName;
    const QDBusReply<bool> running = m_bus.interface()->isServiceRegistered(name);
    if (!running.isValid()) {
        report(Fail, check, busSilent(running.error()));
        return;
    }
    if (running.value()) {
        QDBusMessage get = propertyGet(name, Flashlight::ObjectPath, FlashlightProxy::staticInterfaceName(),
                                       Flashlight::OnProperty);
        // No auto-start, so looking at the service never starts it.
        get.setAutoStartService(false);
        const QDBusMessage reply = m_bus.call(get, QDBus::Block, ServiceTimeoutMs);
        const std::optional<bool> lit = boolAnswer(reply);
        if (!lit) {
            // A stuck service does not heed SIGTERM; its LED guard puts the torch out.
            QString restart = QStringLiteral("stop the process velto-settings-system-flashlight");
            // The advice prefers a systemd restart, then a kill of the pid the daemon reports,
            // then the generic text when neither is known.
            const QDBusReply<uint> pid = m_bus.interface()->servicePid(name);
            if (m_systemd)
                restart = QStringLiteral("systemctl --user restart ") + ServiceUnit;
            else if (pid.isValid())
                restart = QStringLiteral("kill -KILL %1").arg(pid.value());
            report(Fail, check, QStringLiteral("%1 runs but does not answer (%2).").arg(name, describeError(reply)),
                   QStringLiteral("Restart it: ") + restart);
            return;
        }
        // Read by reportAdvice: a lit torch explains why the camera is not offered.
        m_torchLit = *lit;
        report(Ok, check, QStringLiteral("%1 is running, the torch is %2").arg(name, *lit ? "on" : "off"));
        return;
    }
    const std::optional<bool> startable = activatable(check, name);
    if (!startable)
        return;
    // Activatable but with a failing unit is a Fail, since every activation would fail;
    // activatable alone is Ok; neither running nor activatable is a Fail with install or start
    // advice.
    if (*startable && m_serviceUnitFails)
        report(Fail, check, cannotStart(name, ServiceUnit));
    else if (*startable)
        report(Ok, check, QStringLiteral("%1 is not running; D-Bus starts it on demand").arg(name));
    else
        report(Fail, check, QStringLiteral("%1 is neither running nor known to D-Bus.").arg(name),
               QStringLiteral("Install its D-Bus service file (dbus-1/services/%1.service), or start it: %2")
                       .arg(name, startCommand(ServiceUnit, QStringLiteral(SERVICE_INSTALLED))));
}

void Doctor::checkResourcePolicy()
{
    if (!m_bus.isConnected())
        return;
    const QString check = QStringLiteral("resource policy");
    const QDBusReply<bool> present = m_bus.interface()->isServiceRegistered(ManagerName);
    // An unanswered query is a Fail; a running manager is asked for advice; an absent one is
    // judged by whether D-Bus can start it.
    if (!present.isValid())
        report(Fail, check, busSilent(present.error()));
    else if (present.value())
        reportAdvice(check);
    else
        reportNoManager(check);
}

// Nobody holds the camera without a manager, and the torch's resource set
// has D-Bus start one.
void Doctor::reportNoManager(const QString &check)
{
    // Same three cases as checkService, for the manager and its unit.
    const std::optional<bool> startable = activatable(check, ManagerName);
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
    const QString start = QStringLiteral("Start it: ") + startCommand(ManagerUnit, QStringLiteral(MANAGER_INSTALLED));
#else
    const QString start = QStringLiteral("Start the platform's resource policy manager in this session.");
#endif
    report(Fail, check,
           QStringLiteral("no resource policy manager (%1) on the session bus, and D-Bus cannot start one, "
                          "so the torch is never granted the camera.")
                   .arg(ManagerName),
           start);
}

/*
 * Doctor only looks: it asks the manager what a set like the service's
 * would be advised, without registering one, at the running manager's
 * unique name, so that the question starts no manager.
 */
void Doctor::reportAdvice(const QString &check)
{
    const QString &asked = Flashlight::ResourceClass;
    // Asked by unique name: a manager that left between the two queries is treated as not there,
    // and the call cannot start a new one.
    const QDBusReply<QString> owner = m_bus.interface()->serviceOwner(ManagerName);
    if (!owner.isValid()) {
        reportNoManager(check);
        return;
    }
    QDBusMessage question = managerCall(owner.value(), Protocol::QueryAdviceMethod);
    // The resource class and a list holding only the camera's resource type, as the service's set
    // would ask.
    question << asked << QVariant::fromValue(QList<uint>{ uint(Flashlight::CameraResource) });
    const QDBusMessage answer = m_bus.call(question, QDBus::Block, AdviceTimeoutMs);
    const uint camera = Flashlight::CameraResource;
    // A manager without the query is a warning only; any other failure, or a reply that is not an
    // "au" list, suggests it is stuck. A list with the camera means it would be granted; without
    // it, the lit torch itself may hold it, else another application does.
    if (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        report(Warn, check,
               QStringLiteral("%1 cannot tell what it would give the torch without a resource set, and doctor "
                              "registers none (%2).")
                       .arg(ManagerName, describeError(answer)),
               QStringLiteral("Whether another application holds the camera shows when the torch is toggled."));
    else if (answer.type() != QDBusMessage::ReplyMessage || answer.signature() != QLatin1String("au"))
        report(Fail, check,
               QStringLiteral("%1 did not advise a \"%2\" set within %3 s (%4). It seems stuck:")
                       .arg(ManagerName, asked)
                       .arg(AdviceTimeoutMs / 1000)
                       .arg(describeError(answer)),
               QStringLiteral("restart resource-policy-manager."));
    else if (qdbus_cast<QList<uint>>(answer.arguments().at(0)).contains(camera))
        report(Ok, check,
               QStringLiteral("%1 offers the camera (type %2) to the \"%3\" class")
                       .arg(ManagerName)
                       .arg(camera)
                       .arg(asked));
    else if (m_torchLit)
        report(Ok, check, QStringLiteral("the camera (type %1) is held by the lit torch").arg(camera));
    else
        report(Fail, check,
               QStringLiteral("another application holds the camera (type %1) in a class at least as high as "
                              "\"%2\".")
                       .arg(camera)
                       .arg(asked),
               QStringLiteral("The torch can be lit once it lets go: close the camera application."));
}

// Where systemd runs the session, D-Bus starts the programs through their
// units: a unit that failed, or cannot start, fails every activation, while
// the bus still lists the name as one it can start.
bool Doctor::checkUnit(const QString &unit)
{
    // LoadUnit gives the unit's object path; its Unit properties are read, then its Service ones
    // only if that worked, and error keeps the text of whichever step failed.
    QDBusMessage load = QDBusMessage::createMethodCall(Systemd, SystemdPath, Systemd + QStringLiteral(".Manager"),
                                                       QStringLiteral("LoadUnit"));
    load << unit;
    const QDBusReply<QDBusObjectPath> path = m_bus.call(load, QDBus::Block, BusTimeoutMs);
    QString error;
    const std::optional<QVariantMap> state = path.isValid()
            ? systemdProperties(m_bus, path.value().path(), Systemd + QStringLiteral(".Unit"), &error)
            : std::nullopt;
    const std::optional<QVariantMap> service = state
            ? systemdProperties(m_bus, path.value().path(), Systemd + QStringLiteral(".Service"), &error)
            : std::nullopt;
    if (!service) {
        report(Fail, unit,
               QStringLiteral("systemd's user manager does not tell about the unit (%1).")
                       .arg(path.isValid() ? error : shown(path.error().message())),
               QStringLiteral("Check it: systemctl --user status %1").arg(unit));
        return false;
    }
    const QString loaded = shown(state->value(QStringLiteral("LoadState")).toString());
    if (loaded != QLatin1String("loaded")) {
        // A masked unit gets unmask advice; any other state, such as a unit that is not found,
        // gets install advice.
        report(Fail, unit, QStringLiteral("systemd cannot load the unit (%1), so D-Bus cannot start it.").arg(loaded),
               QStringLiteral("Fix: ")
                       + (loaded == QLatin1String("masked")
                                  ? QStringLiteral("systemctl --user unmask %1").arg(unit)
                                  : QStringLiteral("install it into /usr/lib/systemd/user/, then: systemctl --user "
                                                   "daemon-reload")));
        return false;
    }
    QStringList missing;
    // Any ExecStart program that is not an executable regular file is collected, escaped.
    for (const QString &program : execPrograms(service->value(QStringLiteral("ExecStart")))) {
        const QFileInfo file(program);
        if (!file.isFile() || !file.isExecutable())
            missing << shown(program);
    }
    const QString active = shown(state->value(QStringLiteral("ActiveState")).toString());
    const QString sub = shown(state->value(QStringLiteral("SubState")).toString());
    // Only a unit that is not failed and has all its programs counts as Ok; inactive or activating
    // pass, since D-Bus starts the unit on demand.
    if (active != QLatin1String("failed") && missing.isEmpty()) {
        report(Ok, unit, QStringLiteral("%1 (%2)").arg(active, sub));
        return true;
    }
    QString why =
            active == QLatin1String("failed") ? howItFailed(*service) : QStringLiteral("%1 (%2)").arg(active, sub);
    if (!missing.isEmpty())
        why += QStringLiteral(", and its ExecStart %1 does not exist").arg(missing.join(QStringLiteral(", ")));
    const QString journal = lastJournalLines(unit);
    const QString told = journal.isEmpty() ? QString() : QStringLiteral(" Its journal ends: \"%1\".").arg(journal);
    // With missing programs the advice names the first; otherwise it points to the journal. Both
    // are followed by reset-failed for the unit.
    const QString fix = missing.isEmpty()
            ? QStringLiteral("See journalctl --user -u %1, fix what it says").arg(unit)
            : QStringLiteral("Reinstall the package that brings %1, or point the unit's ExecStart at the program "
                             "(systemctl --user edit --full %2)")
                      .arg(missing.constFirst(), unit);
    report(Fail, unit, QStringLiteral("%1, so D-Bus cannot start it.%2").arg(why, told),
           QStringLiteral("%1, then: systemctl --user reset-failed %2").arg(fix, unit));
    return false;
}

/*
 * The plug-in and LED checks look where the service looks: at its own
 * settings where they can be known, else at flashlightctl's. They are taken
 * only from what this user controls, the service's process or the user's
 * systemd manager, since they name code that the checks load: never from a
 * process of another user. The bus daemon's activation environment cannot
 * be read back.
 */
void Doctor::checkEnvironment()
{
    const QString check = QStringLiteral("environment");
    // flashlightctl's own settings come first and remain in use unless a source below replaces
    // them.
    m_settings = ownSettings();
    if (!m_bus.isConnected()) {
        report(Ok, check,
               QStringLiteral("flashlightctl's own, with no bus to ask about the service's: %1")
                       .arg(describe(m_settings)));
        return;
    }
    // Each helper returns true once it has reported, so exactly one environment line is printed;
    // the systemd source is asked only when the running service gives nothing.
    if (adoptRunningService(check) || (m_systemd && adoptSystemdSettings(check)))
        return;
    report(Ok, check,
           QStringLiteral("flashlightctl's own, as the service's cannot be read (it does not run, and only systemd "
                          "tells what it would start it with): %1")
                   .arg(describe(m_settings)));
}

bool Doctor::adoptRunningService(const QString &check)
{
    QDBusConnectionInterface *daemon = m_bus.interface();
    const QDBusReply<QString> owner = daemon->serviceOwner(Flashlight::ServiceName);
    if (!owner.isValid())
        return false;
    // uid and pid are asked for the unique name, so both are about the same connection even if the
    // well-known name moves.
    const QDBusReply<uint> uid = daemon->serviceUid(owner.value());
    const QDBusReply<uint> pid = daemon->servicePid(owner.value());
    if (!uid.isValid() || !pid.isValid())
        return false;
    QString why;
    std::optional<QByteArray> environment;
    if (uid.value() != geteuid()) {
        why = QStringLiteral("is another user's (%1)").arg(userName(uid.value()));
    } else {
        // Asked again after the /proc folder is open: the same pid for the same unique name means
        // the folder belongs to the service.
        const auto stillThere = [&] {
            const QDBusReply<uint> now = daemon->servicePid(owner.value());
            return now.isValid() && now.value() == pid.value();
        };
        environment = ownProcessEnvironment(pid.value(), stillThere, &why);
    }
    // Any failure is a warning and keeps flashlightctl's settings; returning true keeps systemd
    // from being asked as well.
    if (!environment) {
        report(Warn, check,
               QStringLiteral("the running service (pid %1) %2, so flashlightctl does not adopt its environment, "
                              "since what it names would be loaded and trusted as this user.")
                       .arg(pid.value())
                       .arg(why),
               QStringLiteral("Checking flashlightctl's own instead: %1").arg(describe(m_settings)));
        return true;
    }
    // Cleared first, so a setting the service lacks counts as unset even when flashlightctl has
    // it.
    m_settings.clear();
    addEntries(m_settings, environment->split('\0'), FirstWins);
    report(Ok, check, QStringLiteral("the running service's (pid %1): %2").arg(pid.value()).arg(describe(m_settings)));
    return true;
}

// What systemd starts the service with: the user manager's environment,
// the unit's on top. Only a manager of this user is asked.
bool Doctor::adoptSystemdSettings(const QString &check)
{
    const QDBusReply<QString> owner = m_bus.interface()->serviceOwner(Systemd);
    if (!owner.isValid())
        return false;
    const QDBusReply<uint> uid = m_bus.interface()->serviceUid(owner.value());
    if (!uid.isValid())
        return false;
    // A manager of another user is a warning; returning true keeps flashlightctl's own settings
    // without a second report.
    if (uid.value() != geteuid()) {
        report(Warn, check,
               QStringLiteral("the session's systemd manager is another user's (%1), so flashlightctl does not "
                              "adopt what it starts the service with, since what it names would be loaded and "
                              "trusted as this user.")
                       .arg(userName(uid.value())),
               QStringLiteral("Checking flashlightctl's own instead: %1").arg(describe(m_settings)));
        return true;
    }
    const QString managerInterface = Systemd + QStringLiteral(".Manager");
    const std::optional<QList<QByteArray>> manager =
            systemdList(m_bus, SystemdPath, managerInterface, QStringLiteral("Environment"));
    // Sent to the unique name whose uid was just checked, not the well-known name.
    QDBusMessage load =
            QDBusMessage::createMethodCall(owner.value(), SystemdPath, managerInterface, QStringLiteral("LoadUnit"));
    load << ServiceUnit;
    const QDBusReply<QDBusObjectPath> unit = m_bus.call(load, QDBus::Block, BusTimeoutMs);
    const std::optional<QList<QByteArray>> own = unit.isValid()
            ? systemdList(m_bus, unit.value().path(), Systemd + QStringLiteral(".Service"),
                          QStringLiteral("Environment"))
            : std::nullopt;
    // When either list cannot be read, false lets checkEnvironment fall back to flashlightctl's
    // own settings.
    if (!manager || !own)
        return false;
    m_settings.clear();
    // Manager first, unit second, both LastWins: a manager's GST_PLUGIN_PATH=/a and the unit's
    // GST_PLUGIN_PATH=/b give /b.
    addEntries(m_settings, *manager, LastWins);
    addEntries(m_settings, *own, LastWins);
    report(Ok, check,
           QStringLiteral("what systemd starts the service with (the user manager's, then %1's): %2")
                   .arg(ServiceUnit, describe(m_settings)));
    return true;
}

/*
 * GStreamer loads every plug-in it finds to learn what it offers, so the
 * plug-ins are looked for by gst-inspect-1.0, given the service's plug-in
 * folders in its own environment: flashlightctl's stays as it is.
 */
std::optional<bool> Doctor::elementExists(const char *element, QString *problem) const
{
    // Each service setting is removed, then put back only if the adopted settings hold it, so a
    // variable that only flashlightctl has does not reach gst-inspect.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : ServiceSettings) {
        environment.remove(QLatin1String(name));
        if (m_settings.contains(name))
            environment.insert(QLatin1String(name), QFile::decodeName(m_settings.value(name)));
    }
    QProcess inspect;
    inspect.setProcessEnvironment(environment);
    // stdout is discarded; stderr is kept for the failure text below.
    inspect.setStandardOutputFile(QProcess::nullDevice());
    // Without a version it asks for GStreamer's own, which a plug-in of
    // another project does not have.
    inspect.start(QLatin1String(Inspect),
                  { QStringLiteral("--exists"), QStringLiteral("--atleast-version=0.0.0"), QLatin1String(element) });
    // A program that cannot start, or does not finish in time, leaves the answer unknown; a
    // running one is killed and waited for before returning.
    if (!inspect.waitForFinished(InspectTimeoutMs)) {
        *problem = inspect.error() == QProcess::FailedToStart
                ? QStringLiteral("%1 cannot run (%2)").arg(QLatin1String(Inspect), shown(inspect.errorString()))
                : QStringLiteral("%1 did not finish within %2 s")
                          .arg(QLatin1String(Inspect))
                          .arg(InspectTimeoutMs / 1000);
        inspect.kill();
        inspect.waitForFinished(BusTimeoutMs);
        return {};
    }
    // Exit code 0 means found and 1 not found; a crash or any higher code is a failure, quoted
    // from up to 300 bytes of stderr.
    if (inspect.exitStatus() != QProcess::NormalExit || inspect.exitCode() > 1) {
        *problem = QStringLiteral("%1 failed: %2")
                           .arg(QLatin1String(Inspect), shown(inspect.readAllStandardError().trimmed().left(300)));
        return {};
    }
    return inspect.exitCode() == 0;
}

void Doctor::checkPlugins()
{
    const QString check = QStringLiteral("camera plug-ins");
    QStringList missing;
    // The first element that cannot be looked for ends the check with a warning, so a missing tool
    // never reads as missing plug-ins.
    for (const char *name : { DROIDCAM_SRC_NAME, DROIDCAM_SINK_NAME }) {
        QString problem;
        const std::optional<bool> exists = elementExists(name, &problem);
        if (!exists) {
            report(Warn, check, QStringLiteral("cannot be looked for: %1.").arg(problem),
                   QStringLiteral("Install gstreamer1.0-tools if it is missing; %1 %2 tells more.")
                           .arg(QLatin1String(Inspect), QLatin1String(name)));
            return;
        }
        if (!*exists)
            missing << QLatin1String(name);
    }
    if (missing.isEmpty())
        report(Ok, check, QStringLiteral("GStreamer has droidcamsrc and droideglsink"));
    else
        report(Fail, check, QStringLiteral("GStreamer has no %1.").arg(missing.join(QStringLiteral(" and "))),
               QStringLiteral("Install the camera plug-ins into the GStreamer plug-in folder, or name their folder "
                              "in GST_PLUGIN_PATH."));
}

// The LEDs that droidcamsrc lights, chosen by the very same code.
void Doctor::checkLeds()
{
    const QString check = QStringLiteral("LED");
    GError *error = nullptr;
    // The adopted TORCH_LED_PATH is passed to the same lookup the plug-in uses; null lets the
    // library choose by its own rules.
    const auto named = m_settings.constFind("TORCH_LED_PATH");
    const char *path = named == m_settings.constEnd() ? nullptr : named->constData();
    // Frees the set on every return below.
    const std::unique_ptr<TorchLedSet, void (*)(TorchLedSet *)> set(torch_led_set_find_with(path, &error),
                                                                    torch_led_set_free);
    // Without an LED the three file checks are reported as skipped, so each still has a line.
    if (!set) {
        report(Fail, check, takeMessage(error) + QLatin1Char('.'),
               QStringLiteral("Set TORCH_LED_PATH to the folder of the LED that lights the torch, or mark the LED "
                              "with a udev rule that sets " TORCH_LED_MARK "=1."));
        for (const char *skipped : { "max_brightness", "brightness", "trigger" })
            report(Skip, QLatin1String(skipped), QStringLiteral("needs the LED"));
        return;
    }
    LedFiles files;
    for (guint i = 0; i < set->n_leds; ++i) {
        const TorchLedInfo &led = set->leds[i];
        report(Ok, check,
               QStringLiteral("%1 (%2)%3: %4")
                       .arg(fromOutside(led.dir), fromOutside(led.name),
                            led.flash_class ? QStringLiteral(", flash class: brightness only") : QString(),
                            fromOutside(led.why)));
        lookAt(led, files);
    }
    // passed_over and doubts are null-terminated arrays of the set.
    for (char **passed = set->passed_over; *passed; ++passed)
        report(Ok, check, QStringLiteral("left alone: %1").arg(fromOutside(*passed)));
    // What the name rules cannot know: a porter's udev rule settles it.
    for (char **doubt = set->doubts; *doubt; ++doubt)
        report(Warn, check, fromOutside(*doubt));
    report(Ok, QStringLiteral("max_brightness"), files.maxima.join(QStringLiteral(", ")));
    // Both reports read the files that lookAt gathered over all LEDs.
    reportBrightness(files);
    reportTriggers(files);
}

void Doctor::reportBrightness(const LedFiles &files)
{
    const QString check = QStringLiteral("brightness");
    // Any LED with an unusable file fails; all writable is Ok; otherwise some are denied, and
    // whether logind can write them for this process decides.
    if (!files.unusable.isEmpty())
        report(Fail, check, files.unusable.join(QStringLiteral("; ")));
    else if (files.notWritable.isEmpty())
        report(Ok, check, QStringLiteral("%1 writable").arg(files.writable.join(QStringLiteral(", "))));
    else
        checkLogind(files.notWritable.join(QStringLiteral("; ")));
}

void Doctor::reportTriggers(const LedFiles &files)
{
    const QString check = QStringLiteral("trigger");
    const QString triggers = files.triggers.join(QStringLiteral("; "));
    // No trigger and no stuck file is Ok; triggers whose files can be written back only warn; a
    // stuck file warns with the fix for write access.
    if (files.triggers.isEmpty() && files.stuckTriggers.isEmpty())
        report(Ok, check, QStringLiteral("none"));
    else if (files.stuckTriggers.isEmpty())
        report(Warn, check,
               QStringLiteral("%1. The torch drops it while lit and sets it again when out.").arg(triggers));
    else
        report(Warn, check,
               QStringLiteral("%1 not writable by this user, so a trigger that another program (a notification "
                              "daemon) set is not back after the torch%2.")
                       .arg(files.stuckTriggers.join(QStringLiteral(", ")),
                            triggers.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(triggers)),
               writeAccessFix("To have it back, let the user write the LED's brightness and trigger"));
}

// Where brightness is not writable, the plug-in asks logind to set it,
// which logind does for a process of the active session only.
void Doctor::checkLogind(const QString &notWritable)
{
    const QString check = QStringLiteral("brightness");
    const QString howToFix =
            writeAccessFix("Run the torch in the user's active session, or let the user write the file");
    // Qt's system bus connection, used for the same logind property the plug-in reads.
    const QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        report(Fail, check,
               QStringLiteral("%1 and the system bus, needed to ask systemd-logind, cannot be reached (%2).")
                       .arg(notWritable, shown(system.lastError().message())),
               howToFix);
        return;
    }
    const QDBusMessage reply = system.call(
            propertyGet(QStringLiteral(TORCH_LED_LOGIND_NAME), QStringLiteral(TORCH_LED_LOGIND_SESSION_PATH),
                        QStringLiteral(TORCH_LED_LOGIND_SESSION_INTERFACE), QStringLiteral(TORCH_LED_LOGIND_ACTIVE)),
            QDBus::Block, BusTimeoutMs);
    // No boolean answer means logind knows no session for this process; false means a session that
    // is not the active one.
    const std::optional<bool> active = boolAnswer(reply);
    if (!active)
        report(Fail, check,
               QStringLiteral("%1 and systemd-logind knows no session of this process (%2).")
                       .arg(notWritable, describeError(reply)),
               howToFix);
    else if (!*active)
        report(Fail, check,
               QStringLiteral("%1 and this logind session is not the active one, so logind refuses to set it.")
                       .arg(notWritable),
               QStringLiteral("Switch to this session, or let the user write the file."));
    else
        report(Ok, check, QStringLiteral("%1; set through the active logind session").arg(notWritable));
}

/*
 * A lit torch holds logind's inhibitor locks so that the phone does not go
 * to sleep under it. Whether logind would grant them is asked without
 * taking one: logind grants them to root, and to anyone else as polkit
 * allows, which polkit tells without asking the user anything. A warning
 * only, since the torch lights either way.
 */
void Doctor::checkSleep()
{
    const QString check = QStringLiteral("sleep");
    const QString asleep = QStringLiteral("so a lit torch does not keep the phone awake: the phone may go to sleep "
                                          "while it is lit, and the torch then stays lit or goes out unnoticed");
    GError *error = nullptr;
    // Through GDBus, as the plug-in asks logind.
    GDBusConnection *system = torch_led_logind_connect_within(BusTimeoutMs, &error);
    if (!system) {
        report(Warn, check,
               QStringLiteral("the system bus cannot be reached (%1), %2.").arg(takeMessage(error), asleep),
               QStringLiteral("Run the torch where the system bus and systemd-logind (or elogind) run."));
        return;
    }
    // Unrefs the connection on every return below.
    const std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus(system, g_object_unref);
    if (!nameHasOwner(system, TORCH_LED_LOGIND_NAME)) {
        report(Warn, check, QStringLiteral("systemd-logind does not run on the system bus, %1.").arg(asleep),
               QStringLiteral("Make sure that systemd-logind (or elogind) runs: systemctl status systemd-logind"));
        return;
    }
    // Root needs no polkit answer, as logind grants it the locks.
    if (geteuid() == 0) {
        report(Ok, check, QStringLiteral("a lit torch keeps the phone awake: systemd-logind grants root its locks"));
        return;
    }
    QStringList refused;
    // Stays true only when the delay action is not refused. If just the two blocking actions are
    // refused, the delay lock still puts the torch out before sleep; if the delay is refused too,
    // the longer asleep warning is used.
    bool delayed = true;
    for (const char *action : InhibitActions) {
        const QString refusal = polkitRefusal(system, action);
        if (refusal.isEmpty())
            continue;
        refused << refusal;
        delayed = delayed && qstrcmp(action, DelayAction) != 0;
    }
    if (refused.isEmpty())
        report(Ok, check,
               QStringLiteral("a lit torch keeps the phone awake: polkit lets systemd-logind grant its locks "
                              "(\"%1\" blocked, \"%2\" delayed until the torch is out)")
                       .arg(QLatin1String(TORCH_LED_INHIBIT_BLOCK_WHAT), QLatin1String(TORCH_LED_INHIBIT_DELAY_WHAT)));
    else
        report(Warn, check,
               QStringLiteral("systemd-logind would not grant the torch's locks (%1), %2.")
                       .arg(refused.join(QStringLiteral("; ")),
                            delayed ? QStringLiteral("so a lit torch does not keep the phone awake; should the "
                                                     "phone go to sleep, the torch goes out first")
                                    : asleep),
               QStringLiteral("Run the torch in the user's active session, or let polkit allow "
                              "org.freedesktop.login1.inhibit-block-sleep and "
                              "org.freedesktop.login1.inhibit-block-idle for the user."));
}

} // namespace Ctl
