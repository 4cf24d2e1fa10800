// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bigcalls.h"

#include "flashlight.h"

#include <dbus/dbus.h>

#include <string>

namespace {

const int AnswerTimeoutMs = 120000;

} // namespace

BigCalls::BigCalls(const QString &address, const QString &service, const QString &path, int senders, int bytes,
                   std::function<void()> notify)
    : m_notify(std::move(notify))
{
    // libdbus must be set up for threads before any connection is made, because run() later uses
    // these connections on m_thread while the constructor made them on the caller's thread.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // Stops at the first failure. Connections opened before it stay in m_connections, and the
    // destructor closes them.
    for (int i = 0; i < senders && m_setUpError.isEmpty(); ++i) {
        DBusConnection *connection = dbus_connection_open_private(address.toUtf8().constData(), &error);
        if (connection) {
            m_connections.push_back(connection);
            // A dropped connection must not end the whole bench process; the failed call shows up
            // instead as a missing or error answer.
            dbus_connection_set_exit_on_disconnect(connection, FALSE);
        }
        // dbus_bus_register sends Hello, which a connection needs before it can call a name on the
        // bus. The error text is copied before dbus_error_free releases it.
        if (!connection || !dbus_bus_register(connection, &error)) {
            m_setUpError = QString::fromUtf8(error.message);
            dbus_error_free(&error);
        }
    }
    if (!m_setUpError.isEmpty())
        return;
    m_call = dbus_message_new_method_call(service.toUtf8().constData(), path.toUtf8().constData(),
                                          "org.freedesktop.DBus.Properties", "Get");
    // An interface name of `bytes` copies of 'x', so 8000000 bytes give an 8 MB string. It names
    // no interface the service has, which makes the call wrong on purpose.
    const std::string interface(size_t(bytes), 'x');
    const QByteArray property = Flashlight::OnProperty.toUtf8();
    const char *interfaceName = interface.c_str();
    const char *propertyName = property.constData();
    // dbus_message_append_args copies both strings into the message, so the locals may go when the
    // constructor returns.
    if (!m_call
        || !dbus_message_append_args(m_call, DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_STRING, &propertyName,
                                     DBUS_TYPE_INVALID))
        m_setUpError = QStringLiteral("out of memory building the call");
}

BigCalls::~BigCalls()
{
    // The thread must finish with the connections before they are closed and unreferenced below.
    if (m_thread.joinable())
        m_thread.join();
    for (DBusConnection *connection : m_connections) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    if (m_call)
        dbus_message_unref(m_call);
}

void BigCalls::send()
{
    m_thread = std::thread([this] { run(); });
}

void BigCalls::run()
{
    std::vector<DBusPendingCall *> pending(m_connections.size(), nullptr);
    // Each connection numbers its messages itself; the one serial that the
    // shared message carries is fresh on every connection, which has sent
    // nothing since Hello.
    for (size_t i = 0; i < m_connections.size(); ++i)
        dbus_connection_send_with_reply(m_connections[i], m_call, &pending[i], AnswerTimeoutMs);
    for (DBusConnection *connection : m_connections)
        dbus_connection_flush(connection);
    // Set only after every connection has flushed, so every call is in the bus's hands by the time
    // the notify runs.
    m_written = true;
    m_notify();
    for (DBusPendingCall *call : pending) {
        if (!call)
            continue;
        // Answers are awaited in sender order, each at most AnswerTimeoutMs; libdbus turns an
        // unanswered call into an error reply.
        dbus_pending_call_block(call);
        DBusMessage *answer = dbus_pending_call_steal_reply(call);
        // Only a reply that is not an error counts. A timed-out or refused call does not.
        if (answer && dbus_message_get_type(answer) != DBUS_MESSAGE_TYPE_ERROR)
            ++m_accepted;
        if (answer)
            dbus_message_unref(answer);
        dbus_pending_call_unref(call);
    }
    m_answered = true;
    m_notify();
}
