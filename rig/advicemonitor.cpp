// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <gio/gio.h>

#include "advicemonitor.h"

#include <protocol.h>

namespace {

const QByteArray Interface = ResourcePolicy::Protocol::Interface.toUtf8();
const QByteArray Advice = ResourcePolicy::Protocol::AdviceSignal.toUtf8();
// The answer to RegisterWithAdvice: the set's id and its first advice.
const QByteArray AdvisingAnswer = QByteArrayLiteral("uau");

QString pair(const char *sender, const char *destination)
{
    return QString::fromUtf8(sender) + QLatin1Char(' ') + QString::fromUtf8(destination);
}

} // namespace

AdviceMonitor::AdviceMonitor(const QString &address)
{
    GError *error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
            address.toUtf8().constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    if (!m_connection) {
        qWarning("AdviceMonitor: cannot connect: %s", error->message);
        g_error_free(error);
        return;
    }
    // In place before the bus sends the first copy.
    const unsigned filter = g_dbus_connection_add_filter(m_connection, &AdviceMonitor::filter, this, nullptr);
    const QByteArray signalRule = "type='signal',interface='" + Interface + "',member='" + Advice + "'";
    const QByteArray answerRule = "type='method_return'";
    const char *rules[] = { signalRule.constData(), answerRule.constData(), nullptr };
    GVariant *reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        qWarning("AdviceMonitor: the bus refuses a monitor: %s", error->message);
        g_error_free(error);
        g_dbus_connection_remove_filter(m_connection, filter);
        return;
    }
    g_variant_unref(reply);
    m_filter = filter;
}

// Filters run on GDBus's worker thread, which also closes the connection:
// once closed, no filter runs any more, and this object may go.
AdviceMonitor::~AdviceMonitor()
{
    if (m_connection)
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    if (m_filter)
        g_dbus_connection_remove_filter(m_connection, m_filter);
    g_clear_object(&m_connection);
}

bool AdviceMonitor::hasAdvised(const QString &sender, const QString &destination) const
{
    const std::lock_guard<std::mutex> locked(m_lock);
    return m_advised.contains(sender + QLatin1Char(' ') + destination);
}

// On GDBus's worker thread. A monitor may send nothing, so the copies end
// here; what is addressed to the monitor itself, the reply to
// BecomeMonitor, goes on to its caller.
GDBusMessage *AdviceMonitor::filter(GDBusConnection *connection, GDBusMessage *message, int incoming, void *monitor)
{
    if (!incoming)
        return message;
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_SIGNAL && type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
        return message;
    const char *sender = g_dbus_message_get_sender(message);
    const char *destination = g_dbus_message_get_destination(message);
    const char *own = g_dbus_connection_get_unique_name(connection);
    if (destination && own && g_str_equal(destination, own))
        return message;
    const bool advice = type == G_DBUS_MESSAGE_TYPE_SIGNAL
            ? Interface == g_dbus_message_get_interface(message) && Advice == g_dbus_message_get_member(message)
            : AdvisingAnswer == g_dbus_message_get_signature(message);
    if (sender && destination && advice) {
        auto *self = static_cast<AdviceMonitor *>(monitor);
        const std::lock_guard<std::mutex> locked(self->m_lock);
        self->m_advised.insert(pair(sender, destination));
    }
    g_object_unref(message);
    return nullptr;
}
