// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include "doctor.h"

#include "ctl.h"
#include "flashlightproxy.h"
#include "torchservice.h"

#include <resourcepolicy/resourceset.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <gst/gst.h>

#include <memory>
#include <optional>

namespace Ctl {

namespace {

const QString ManagerName = QStringLiteral("com.velto.ResourcePolicy1");
const QString ServiceUnit = QStringLiteral("velto-settings-system-flashlight.service");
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

const QString TriggerFix = QStringLiteral("To have it back, let the user write the LED's brightness and trigger: "
                                          "install 70-velto-torch-leds.rules into /lib/udev/rules.d and add the "
                                          "user to the group \"video\".");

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
    checkLeds();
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
               QStringLiteral("%1. Set TORCH_LED_PATH to the folder of the LED that lights the torch.")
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
                            TriggerFix));
}

// Where brightness is not writable, the plug-in asks logind to set it,
// which logind does for a process of the active session only.
void Doctor::checkLogind(const QString &notWritable)
{
    const QString check = QStringLiteral("brightness");
    const QString howToFix = QStringLiteral("Run the torch in the user's active session, or let the user write "
                                            "the file: install 70-velto-torch-leds.rules into /lib/udev/rules.d and "
                                            "add the user to the group \"video\".");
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
