// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <gio/gio.h>

#include "cachingclient.h"

#include "flashlight.h"

#include <QTest>

// Connects to the bus at `address` and builds a proxy of the torch service that never starts it.
// If either step fails, `m_proxy` stays null, and `cachedFlashlightOn` and `catchUp` then report
// nothing.
CachingClient::CachingClient(const QString &address)
{
    GError *error = nullptr;
    m_bus = g_dbus_connection_new_for_address_sync(
            address.toUtf8().constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    const QByteArray service = Flashlight::ServiceName.toUtf8(), path = Flashlight::ObjectPath.toUtf8(),
                     interface = Flashlight::Interface.toUtf8();
    if (m_bus)
        m_proxy = g_dbus_proxy_new_sync(m_bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, service.constData(),
                                        path.constData(), interface.constData(), nullptr, &error);
    // Reached both when the connection fails and when the proxy fails. In each case `error` was
    // set by whichever call returned null.
    if (!m_proxy) {
        qWarning("CachingClient: no GDBus proxy: %s", error->message);
        g_error_free(error);
        return;
    }
    // The proxy's own change signal also reports its first reading.
    const auto recordChange = [](GDBusConnection *, const char *, const char *, const char *, const char *,
                                 GVariant *parameters, gpointer client) {
        // The PropertiesChanged arguments are (interface, changed, invalidated), so child 1 is the
        // changed dictionary. A change that only invalidates the property, or that carries it with
        // another type, adds nothing to `m_changes`.
        GVariant *changed = g_variant_get_child_value(parameters, 1);
        gboolean on = FALSE;
        if (g_variant_lookup(changed, Flashlight::OnProperty.toUtf8().constData(), "b", &on))
            static_cast<CachingClient *>(client)->m_changes.append(on);
        g_variant_unref(changed);
    };
    // The last string filters on the signal's first argument, so only changes to the flashlight
    // interface reach `recordChange`.
    m_watch = g_dbus_connection_signal_subscribe(m_bus, service.constData(), "org.freedesktop.DBus.Properties",
                                                 "PropertiesChanged", path.constData(), interface.constData(),
                                                 G_DBUS_SIGNAL_FLAGS_NONE, recordChange, this, nullptr);
}

// Unsubscribes while the connection still exists, so `recordChange` cannot run on this object
// after it is gone.
CachingClient::~CachingClient()
{
    if (m_watch)
        g_dbus_connection_signal_unsubscribe(m_bus, m_watch);
    g_clear_object(&m_proxy);
    g_clear_object(&m_bus);
}

// Gives an invalid value for a missing proxy, an uncached property or a non-boolean one.
QVariant CachingClient::cachedFlashlightOn() const
{
    GVariant *on =
            m_proxy ? g_dbus_proxy_get_cached_property(m_proxy, Flashlight::OnProperty.toUtf8().constData()) : nullptr;
    if (!on)
        return QVariant();
    const QVariant value =
            g_variant_is_of_type(on, G_VARIANT_TYPE_BOOLEAN) ? QVariant(bool(g_variant_get_boolean(on))) : QVariant();
    g_variant_unref(on);
    return value;
}

bool CachingClient::catchUp()
{
    if (!m_proxy)
        return false;
    // Answered on the main context, after the signals that came before.
    const int before = m_roundTrips;
    // Replies and signals arrive in order on this one connection. A reply to Ping therefore comes
    // after every signal the service sent before it.
    g_dbus_connection_call(
            m_bus, Flashlight::ServiceName.toUtf8().constData(), Flashlight::ObjectPath.toUtf8().constData(),
            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
            [](GObject *bus, GAsyncResult *result, gpointer client) {
                GVariant *answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                if (answer) {
                    g_variant_unref(answer);
                    // Only a successful Ping counts. If the Ping fails, the count stays at
                    // `before` and `qWaitFor` gives up and returns false.
                    ++static_cast<CachingClient *>(client)->m_roundTrips;
                }
            },
            this);
    // `qWaitFor` runs Qt's event loop, which also dispatches the GLib callbacks above.
    return QTest::qWaitFor([&] { return m_roundTrips > before; });
}
