// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "ctl.h"
#include "flashlight.h"
#include "flashlightproxy.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

#include <velto/stopsignalnotifier.h>

#include <optional>

namespace Ctl {

namespace {

// A service that D-Bus has just started answers false until the resource
// policy manager has told it that the camera is free; it waits for that
// before it takes its name, but not for a manager slower than 2 s.
constexpr int StartupPatienceMs = 3000;
constexpr int RetryIntervalMs = 100;

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

// Whether the service owns its name, as the bus daemon tells.
std::optional<bool> serviceRunning(const QDBusConnection &bus)
{
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(Flashlight::ServiceName);
    if (!running.isValid()) {
        complain(QStringLiteral("the session bus does not answer (%1)").arg(running.error().message()));
        return {};
    }
    return running.value();
}

std::optional<bool> flashlightOn(FlashlightProxy &torch)
{
    // The proxy's typed getter cannot tell a failed call from "off".
    const QVariant on = torch.property(qUtf8Printable(Flashlight::OnProperty));
    if (!on.isValid()) {
        complain(serviceProblem(torch.lastError()));
        return {};
    }
    qCDebug(lcCtl) << "flashlightOn is" << on.toBool();
    return on.toBool();
}

// Prints the torch state, every change the service reports, and "off" when
// the service leaves the bus; it reads the state again when one comes back.
class Watcher : public QObject
{
    Q_OBJECT
public:
    explicit Watcher(const QDBusConnection &bus)
        : m_torch(Flashlight::ServiceName, Flashlight::ObjectPath, bus)
        , m_owner(Flashlight::ServiceName, bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        connect(&m_torch, &FlashlightProxy::flashlightOnChanged, this, &Watcher::changed);
        connect(&m_owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &Watcher::ownerChanged);
    }

    // Asks a running service for its state, without starting one.
    void readState()
    {
        QDBusMessage get = propertyGet(m_torch.service(), m_torch.path(), m_torch.interface(), Flashlight::OnProperty);
        get.setAutoStartService(false);
        const quint64 asked = ++m_news;
        auto *pending = new QDBusPendingCallWatcher(m_torch.connection().asyncCall(get, ServiceTimeoutMs), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this, asked](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            // What was printed since the question is newer than its answer.
            if (asked != m_news)
                return;
            const QDBusPendingReply<QDBusVariant> reply = *call;
            if (reply.isError())
                complain(QStringLiteral("cannot read the torch state (%1); waiting for changes")
                                 .arg(serviceProblem(reply.error())));
            else
                say(onOff(reply.value().variant().toBool()));
        });
    }

private:
    void changed(bool on)
    {
        ++m_news;
        say(onOff(on));
    }

    void ownerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
    {
        qCDebug(lcCtl) << "the torch service's owner changed from" << oldOwner << "to" << newOwner;
        // A service that is gone has put the torch out, or its LED guard has.
        if (!oldOwner.isEmpty()) {
            ++m_news;
            complain(QStringLiteral("the torch service left the bus; watching for its return"));
            say(onOff(false));
        }
        if (!newOwner.isEmpty())
            readState();
    }

    FlashlightProxy m_torch;
    QDBusServiceWatcher m_owner;
    quint64 m_news = 0;
};

} // namespace

int status(const QDBusConnection &bus)
{
    FlashlightProxy torch(Flashlight::ServiceName, Flashlight::ObjectPath, bus);
    torch.setTimeout(ServiceTimeoutMs);
    const std::optional<bool> on = flashlightOn(torch);
    if (!on)
        return ServiceUnreachable;
    say(onOff(*on));
    return *on ? Success : No;
}

int toggle(const QDBusConnection &bus)
{
    const std::optional<bool> wasRunning = serviceRunning(bus);
    if (!wasRunning)
        return NoSessionBus;
    FlashlightProxy torch(Flashlight::ServiceName, Flashlight::ObjectPath, bus);
    torch.setTimeout(ServiceTimeoutMs);
    const std::optional<bool> wasOn = flashlightOn(torch);
    if (!wasOn)
        return ServiceUnreachable;

    const QDeadlineTimer patience(*wasRunning ? 0 : StartupPatienceMs);
    for (int calls = 1;; ++calls) {
        const QDBusReply<bool> started = torch.toggleFlashlight();
        if (!started.isValid()) {
            complain(serviceProblem(started.error()));
            return ServiceUnreachable;
        }
        qCDebug(lcCtl) << "toggleFlashlight answered" << started.value() << "on call" << calls;
        if (started.value())
            break;
        if (patience.hasExpired()) {
            say(QStringLiteral("Nothing changed: the service cannot have the camera now (another application "
                               "holds it, or the resource policy manager has not answered), or a request "
                               "still waiting for it was withdrawn. 'flashlightctl doctor' tells more."));
            return No;
        }
        QThread::msleep(RetryIntervalMs);
    }
    say(*wasOn ? QStringLiteral("Torch switched off.")
               : QStringLiteral("Torch asked for: it lights once the resource policy manager grants the camera."));
    return Success;
}

int watch(const QDBusConnection &bus)
{
    // Listening first, so that nothing after the look below is missed.
    Watcher watcher(bus);
    const std::optional<bool> running = serviceRunning(bus);
    if (!running)
        return NoSessionBus;
    if (*running) {
        watcher.readState();
    } else {
        const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
        if (!activatable.isValid()) {
            complain(QStringLiteral("the session bus does not answer (%1)").arg(activatable.error().message()));
            return NoSessionBus;
        }
        if (!activatable.value().contains(Flashlight::ServiceName)) {
            complain(serviceNotThere());
            return ServiceUnreachable;
        }
        // Not started just to be watched: until something starts it, it is out.
        say(QStringLiteral("off"));
    }
    Velto::StopSignalNotifier stopSignals;
    if (!stopSignals.isActive()) {
        complain(stopSignals.errorString());
        return No;
    }
    QObject::connect(&stopSignals, &Velto::StopSignalNotifier::activated, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

} // namespace Ctl

#include "commands.moc"
