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

namespace {

// Line and paragraph separators, and bidirectional and zero-width marks
// (Unicode's format characters), move or hide text as controls do.
bool unsafe(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
}

// The length of the UTF-8 sequence at `at` and its character; 0 where the
// bytes are not a well-formed sequence (overlong, a surrogate, too large).
int decodeUtf8(const QByteArray &bytes, int at, char32_t *c)
{
    const auto lead = uchar(bytes[at]);
    int length = 0;
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xc2 && lead < 0xe0)
        length = 2;
    else if (lead >= 0xe0 && lead < 0xf0)
        length = 3;
    else if (lead >= 0xf0 && lead < 0xf5)
        length = 4;
    if (length == 0 || at + length > bytes.size())
        return 0;
    char32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = uchar(bytes[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3f);
    }
    static const char32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (value < least[length] || value > 0x10ffff || (value >= 0xd800 && value < 0xe000))
        return 0;
    *c = value;
    return length;
}

void appendShown(QString &out, char32_t c)
{
    switch (c) {
    case '\\':
        out += QLatin1String("\\\\");
        return;
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    case '\t':
        out += QLatin1String("\\t");
        return;
    }
    if (c < 0x80 && unsafe(c))
        out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    else if (unsafe(c))
        out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    else
        out += QString::fromUcs4(&c, 1);
}

} // namespace

QString shown(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (int at = 0; at < bytes.size();) {
        char32_t c = 0;
        const int length = decodeUtf8(bytes, at, &c);
        if (length == 0) {
            out += QStringLiteral("\\x%1").arg(uint(uchar(bytes[at])), 2, 16, QLatin1Char('0'));
            ++at;
            continue;
        }
        appendShown(out, c);
        at += length;
    }
    return out;
}

QString shown(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4())
        appendShown(out, c);
    return out;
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
        return shown(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
    return QStringLiteral("unexpected answer of signature \"%1\"").arg(shown(reply.signature()));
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
            return QStringLiteral("D-Bus could not start the torch service: %1").arg(shown(error.message()));
        return QStringLiteral("the torch service answered with an error: %1: %2")
                .arg(shown(error.name()), shown(error.message()));
    }
}

} // namespace Ctl
