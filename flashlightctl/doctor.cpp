#include "doctor.h"

#include "ctl.h"
#include "flashlightproxy.h"
#include "torchservice.h"

#include <resourcepolicy/resourceset.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <gst/gst.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace Ctl {

namespace {

const QString ManagerName = QStringLiteral("com.velto.ResourcePolicy1");
const QString ServiceUnit = QStringLiteral("velto-settings-system-flashlight.service");
const QString SysClassLeds = QStringLiteral("/sys/class/leds");
constexpr int AdviceTimeoutMs = 5000;

QString busSilent(const QDBusError &error)
{
    return QStringLiteral("the bus daemon does not answer (%1)").arg(error.message());
}

QString readAttribute(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return QString();
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The kernel lists every trigger of an LED and brackets the active one.
QString activeTrigger(const QString &list)
{
    const int start = list.indexOf(QLatin1Char('['));
    const int end = list.indexOf(QLatin1Char(']'), start + 1);
    if (start < 0 || end < 0)
        return QString();
    const QString trigger = list.mid(start + 1, end - start - 1);
    return trigger == QLatin1String("none") ? QString() : trigger;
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
        checkResourcePolicy(bus, checkService(bus));
    }
    checkPlugins();
    checkLed(findLed());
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

QString Doctor::startCommand(const QString &unit, const QString &program) const
{
    return m_systemd ? QStringLiteral("systemctl --user start ") + unit : program + QStringLiteral(" &");
}

bool Doctor::checkService(const QDBusConnection &bus)
{
    const QString check = QStringLiteral("torch service");
    const QString &name = TorchService::Name;
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(name);
    if (!running.isValid()) {
        report(Fail, check, busSilent(running.error()));
        return false;
    }
    if (running.value()) {
        QDBusMessage get = propertyGet(name, TorchService::Path, FlashlightProxy::staticInterfaceName(),
                                       QStringLiteral("flashlightOn"));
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
    if (*startable)
        report(Ok, check, QStringLiteral("%1 is not running; D-Bus starts it on demand").arg(name));
    else
        report(Fail, check,
               QStringLiteral("%1 is neither running nor known to D-Bus. Install its D-Bus service file "
                              "(dbus-1/services/%1.service), or start it: %2")
                       .arg(name,
                            startCommand(ServiceUnit,
                                         QStringLiteral(SERVICE_INSTALLED))));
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
        if (*startable) {
            report(Ok, check, QStringLiteral("%1 is not running; D-Bus starts it on demand").arg(ManagerName));
            return;
        }
#ifdef MANAGER_INSTALLED
        const QString start = QStringLiteral("Start it: ")
                + startCommand(QStringLiteral("resource-policy-manager.service"), QStringLiteral(MANAGER_INSTALLED));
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
    ResourcePolicy::ResourceSet set(QStringLiteral("background"), nullptr, true, true);
    set.addResource(ResourcePolicy::CameraType);
    QEventLoop loop;
    std::optional<QList<ResourceType>> advice;
    QObject::connect(&set, &ResourcePolicy::ResourceSet::resourcesBecameAvailable, &loop,
                     [&](const QList<ResourceType> &available) {
                         advice = available;
                         loop.quit();
                     });
    QTimer::singleShot(AdviceTimeoutMs, &loop, &QEventLoop::quit);
    if (set.initAndConnect())
        loop.exec();

    if (!advice)
        report(Fail, check,
               QStringLiteral("%1 did not advise a \"background\" set within %2 s. It seems stuck: "
                              "restart resource-policy-manager.")
                       .arg(ManagerName)
                       .arg(AdviceTimeoutMs / 1000));
    else if (advice->contains(ResourcePolicy::CameraType))
        report(Ok, check, QStringLiteral("%1 offers the camera (type 13) to the \"background\" class").arg(ManagerName));
    else if (torchLit)
        report(Ok, check, QStringLiteral("the camera (type 13) is held by the lit torch"));
    else
        report(Fail, check,
               QStringLiteral("another application holds the camera (type 13) in a class at least as high "
                              "as \"background\". The torch can be lit once it lets go: close the camera "
                              "application."));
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
    for (const char *name : { "droidcamsrc", "droideglsink" }) {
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

// The rule of droidcamsrc: TORCH_LED_PATH, else the first flash or torch LED
// by name.
QString Doctor::findLed()
{
    const QString check = QStringLiteral("LED");
    const QString path = qEnvironmentVariable("TORCH_LED_PATH");
    if (!path.isEmpty()) {
        if (QFileInfo(path).isDir()) {
            report(Ok, check, QStringLiteral("%1 (TORCH_LED_PATH)").arg(path));
            return path;
        }
        report(Fail, check,
               QStringLiteral("TORCH_LED_PATH names %1, which is not a directory. Point it at the flash "
                              "LED's folder, the one holding brightness and max_brightness.")
                       .arg(path));
        return QString();
    }
    const QStringList entries =
            QDir(SysClassLeds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.contains(QLatin1String("flash")) || entry.contains(QLatin1String("torch"))) {
            const QString led = SysClassLeds + QLatin1Char('/') + entry;
            report(Ok, check, QStringLiteral("%1 (first flash or torch LED)").arg(led));
            return led;
        }
    }
    report(Fail, check,
           QStringLiteral("TORCH_LED_PATH is not set and no entry of %1 has \"flash\" or \"torch\" in its "
                          "name. Set TORCH_LED_PATH to the flash LED's folder.")
                   .arg(SysClassLeds));
    return QString();
}

void Doctor::checkLed(const QString &led)
{
    const QString maxCheck = QStringLiteral("max_brightness");
    const QString brightnessCheck = QStringLiteral("brightness");
    const QString triggerCheck = QStringLiteral("trigger");
    if (led.isEmpty()) {
        for (const QString &check : { maxCheck, brightnessCheck, triggerCheck })
            report(Skip, check, QStringLiteral("needs the LED"));
        return;
    }

    QString error;
    const QString maxPath = led + QStringLiteral("/max_brightness");
    const QString max = readAttribute(maxPath, &error);
    if (max.isNull())
        report(Fail, maxCheck, QStringLiteral("cannot read %1: %2").arg(maxPath, error));
    else if (max.toUInt() == 0)
        report(Fail, maxCheck,
               QStringLiteral("%1 holds \"%2\", not a positive number: the torch cannot be lit. This is "
                              "not a usable flash LED; point TORCH_LED_PATH at another one.")
                       .arg(maxPath, max));
    else
        report(Ok, maxCheck, max);

    const QString brightness = led + QStringLiteral("/brightness");
    if (!QFileInfo::exists(brightness))
        report(Fail, brightnessCheck,
               QStringLiteral("%1 does not exist: %2 is not an LED class device.").arg(brightness, led));
    else if (::faccessat(AT_FDCWD, QFile::encodeName(brightness).constData(), W_OK, AT_EACCESS) == 0)
        report(Ok, brightnessCheck, QStringLiteral("%1 is writable").arg(brightness));
    else
        checkLogind(brightness, errno);

    const QString triggerPath = led + QStringLiteral("/trigger");
    const QString trigger = activeTrigger(readAttribute(triggerPath, &error));
    if (trigger.isEmpty())
        report(Ok, triggerCheck, QStringLiteral("none"));
    else
        report(Warn, triggerCheck,
               QStringLiteral("\"%1\" is set by another program. The torch drops it while lit and sets it "
                              "again when out, which needs write access to %2.")
                       .arg(trigger, triggerPath));
}

// Where brightness is not writable, the plug-in asks logind to set it,
// which logind does for a process of the active session only.
void Doctor::checkLogind(const QString &brightness, int accessError)
{
    const QString check = QStringLiteral("brightness");
    const QString notWritable = QStringLiteral("%1 is not writable by this user (%2)")
                                        .arg(brightness, QString::fromLocal8Bit(std::strerror(accessError)));
    const QString howToFix = QStringLiteral("Run the torch in the user's active session, or let the user "
                                            "write the file (a udev rule giving it to a group of the user).");
    const QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        report(Fail, check,
               QStringLiteral("%1 and the system bus, needed to ask systemd-logind, cannot be reached "
                              "(%2). %3")
                       .arg(notWritable, system.lastError().message(), howToFix));
        return;
    }
    const QDBusMessage reply = system.call(propertyGet(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1/session/auto"),
                                                       QStringLiteral("org.freedesktop.login1.Session"),
                                                       QStringLiteral("Active")),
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

} // namespace Ctl
