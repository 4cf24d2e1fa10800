// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <velto/busguard.h>

#include <QString>

#include <dbus/dbus.h>

#include <climits>

namespace Velto {

bool acceptEveryMessage(const QDBusConnection &connection)
{
    auto *raw = static_cast<DBusConnection *>(connection.internalPointer());
    if (!raw || !connection.isConnected())
        return false;
    dbus_connection_set_max_message_size(raw, DBUS_MAXIMUM_MESSAGE_LENGTH);
    dbus_connection_set_max_received_size(raw, LONG_MAX);
    // Out of descriptors, libdbus drops the connection rather than stalling.
    dbus_connection_set_max_received_unix_fds(raw, LONG_MAX);
    return true;
}

bool connectClosed(QDBusConnection connection, QObject *receiver, const char *member)
{
    // libdbus hands its own connection this signal when the connection ends.
    return connection.connect(QString(), QStringLiteral(DBUS_PATH_LOCAL), QStringLiteral(DBUS_INTERFACE_LOCAL),
                              QStringLiteral("Disconnected"), receiver, member);
}

} // namespace Velto
