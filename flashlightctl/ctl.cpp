// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ctl.h"

#include "flashlight.h"

#include <QDBusConnectionInterface>
#include <QDBusVariant>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCtl, "velto.flashlightctl", QtWarningMsg)

namespace Ctl {

const QString SessionBusHint = QStringLiteral("Run this in the user's session, or set DBUS_SESSION_BUS_ADDRESS.");

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void complain(const QString &text)
{
    std::fprintf(stderr, "flashlightctl: %s\n", qPrintable(text));
}

/*
 * QDBusConnection::sessionBus() connects, authenticates and says Hello
 * synchronously, with no timeout the caller can set, on QtDBus's one
 * connection thread: a bus daemon that is stopped, or a socket that accepts
 * and never speaks, holds it there. That thread cannot be abandoned, since
 * every later QtDBus connection (the system bus for logind, the resource
 * policy library) queues behind it; nor can a check of the socket beforehand
 * help, as the daemon may stop between the check and the connect. So a
 * watchdog thread waits for the connect; past its deadline it reports and
 * ends the process with _exit(), which needs nothing from the stuck thread.
 * Once connected, every call carries a timeout of its own.
 */
QDBusConnection connectSessionBus(const std::function<void(const QString &problem)> &noBus)
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    qCDebug(lcCtl) << "connecting to the session bus at" << address;
    std::mutex mutex;
    std::condition_variable settled;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (settled.wait_for(lock, std::chrono::milliseconds(BusTimeoutMs), [&] { return returned; }))
            return;
        noBus(QStringLiteral("the session bus does not answer: no reply from %1 within %2 s")
                      .arg(address.isEmpty() ? QStringLiteral("its default address") : address)
                      .arg(BusTimeoutMs / 1000));
        std::fflush(stdout);
        ::_exit(NoSessionBus);
    });
    const QDBusConnection bus = QDBusConnection::sessionBus();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        returned = true;
    }
    settled.notify_one();
    watchdog.join();

    if (bus.isConnected()) {
        qCDebug(lcCtl) << "connected as" << bus.baseService();
        bus.interface()->setTimeout(BusTimeoutMs);
    } else {
        noBus(QStringLiteral("cannot connect to the session bus (%1)").arg(bus.lastError().message()));
    }
    return bus;
}

QDBusMessage propertyGet(const QString &service, const QString &path, const QString &interface,
                         const QString &property)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << property;
    return call;
}

std::optional<bool> boolAnswer(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    QVariant value = reply.arguments().constFirst();
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (value.userType() != QMetaType::Bool)
        return {};
    return value.toBool();
}

QString describeError(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return QStringLiteral("unexpected answer of signature \"%1\"").arg(reply.signature());
}

QString serviceNotThere()
{
    return QStringLiteral("the torch service is not there: %1 is not running, and D-Bus has no service file "
                          "to start it. 'flashlightctl doctor' tells more.")
            .arg(Flashlight::ServiceName);
}

QString serviceProblem(const QDBusError &error)
{
    qCDebug(lcCtl) << "the torch service's call failed:" << error.name() << error.message();
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return serviceNotThere();
    case QDBusError::NoReply:
    case QDBusError::Timeout:
        return QStringLiteral("the torch service did not answer within %1 s. 'flashlightctl doctor' tells more.")
                .arg(ServiceTimeoutMs / 1000);
    case QDBusError::Disconnected:
        return QStringLiteral("the session bus went away");
    default:
        if (error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
            return QStringLiteral("D-Bus could not start the torch service: %1").arg(error.message());
        return QStringLiteral("the torch service answered with an error: %1: %2").arg(error.name(), error.message());
    }
}

} // namespace Ctl
