#include "ctl.h"

#include <QDBusVariant>

#include <cstdio>

namespace Ctl {

const QString ServiceName = QStringLiteral("com.velto.settings.system.flashlight");
const QString ObjectPath = QStringLiteral("/com/velto/settings/system/flashlight");
const QString Interface = QStringLiteral("com.velto.settings.system.flashlight");

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void complain(const QString &text)
{
    std::fprintf(stderr, "flashlightctl: %s\n", qPrintable(text));
}

QDBusMessage busDaemonCall(const QString &method, const QVariantList &arguments)
{
    const QString bus = QStringLiteral("org.freedesktop.DBus");
    QDBusMessage call = QDBusMessage::createMethodCall(bus, QStringLiteral("/org/freedesktop/DBus"), bus, method);
    call.setArguments(arguments);
    return call;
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
    if (value.type() != QVariant::Bool)
        return {};
    return value.toBool();
}

QString describeError(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return QStringLiteral("unexpected answer of signature \"%1\"").arg(reply.signature());
}

} // namespace Ctl
