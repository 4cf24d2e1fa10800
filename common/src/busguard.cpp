// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <velto/busguard.h>

#include <QString>

#include <dbus/dbus.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <dlfcn.h>

namespace {

// Where a connection keeps its size check. Zero: messages of any size pass.
struct SizeCheck
{
    std::atomic<qint64> limit{ 0 };
    bool installed = false;
};

dbus_int32_t checkSlot()
{
    static dbus_int32_t slot = -1;
    static const bool allocated = dbus_connection_allocate_data_slot(&slot);
    return allocated ? slot : -1;
}

qint64 fixedSize(int type)
{
    switch (type) {
    case DBUS_TYPE_BYTE:
        return 1;
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16:
        return 2;
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE:
        return 8;
    default:
        return 4;
    }
}

// What the values from the iterator on take on the wire, without padding,
// counted only until the count passes budget: the cost stays below what
// the budget allows, whatever the message holds.
qint64 wireSize(DBusMessageIter *values, qint64 budget)
{
    qint64 size = 0;
    for (int type; size <= budget && (type = dbus_message_iter_get_arg_type(values)) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(values)) {
        switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE: {
            const char *text = nullptr;
            dbus_message_iter_get_basic(values, &text);
            size += 5 + qint64(strnlen(text, size_t(budget - size) + 1));
            break;
        }
        case DBUS_TYPE_ARRAY: {
            const int elementType = dbus_message_iter_get_element_type(values);
            DBusMessageIter elements;
            dbus_message_iter_recurse(values, &elements);
            if (dbus_type_is_fixed(elementType) && elementType != DBUS_TYPE_UNIX_FD) {
                const void *data = nullptr;
                int count = 0;
                dbus_message_iter_get_fixed_array(&elements, &data, &count);
                size += 4 + qint64(count) * fixedSize(elementType);
            } else {
                size += 4 + wireSize(&elements, budget - size);
            }
            break;
        }
        case DBUS_TYPE_VARIANT:
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_DICT_ENTRY: {
            DBusMessageIter members;
            dbus_message_iter_recurse(values, &members);
            size += 1 + wireSize(&members, budget - size);
            break;
        }
        default:
            size += fixedSize(type);
        }
    }
    return size;
}

bool isLarger(DBusMessage *message, qint64 limit)
{
    // Of the header, only the object path has no length limit of its own.
    const char *path = dbus_message_get_path(message);
    qint64 size = path ? qint64(strnlen(path, size_t(limit) + 1)) : 0;
    DBusMessageIter arguments;
    if (size <= limit && dbus_message_iter_init(message, &arguments))
        size += wireSize(&arguments, limit - size);
    return size > limit;
}

DBusHandlerResult refuseLarge(DBusConnection *connection, DBusMessage *message, void *data)
{
    const qint64 limit = static_cast<SizeCheck *>(data)->limit.load(std::memory_order_relaxed);
    if (limit <= 0 || !isLarger(message, limit))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL && !dbus_message_get_no_reply(message)) {
        DBusMessage *error = dbus_message_new_error_printf(
                message, DBUS_ERROR_LIMITS_EXCEEDED, "The message is larger than %lld bytes, the most accepted here",
                static_cast<long long>(limit));
        if (error) {
            dbus_connection_send(connection, error, nullptr);
            dbus_message_unref(error);
        }
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

using AddFilter = dbus_bool_t (*)(DBusConnection *, DBusHandleMessageFunction, void *, DBusFreeFunction);

} // namespace

/*
 * Qt hands every message to the filter that it adds when it opens a
 * connection, and that filter unpacks all arguments first. libdbus runs
 * filters in the order they were added, and Qt's is added before the
 * connection is anyone else's, so the size check takes its place ahead of
 * it here: the first filter of each connection comes after the check. Until
 * refuseLargeMessages() gives it a limit, the check lets everything pass.
 */
extern "C" dbus_bool_t dbus_connection_add_filter(DBusConnection *connection, DBusHandleMessageFunction function,
                                                  void *userData, DBusFreeFunction freeUserData)
{
    static const auto next = reinterpret_cast<AddFilter>(dlsym(RTLD_NEXT, "dbus_connection_add_filter"));
    if (!next)
        return false;
    const dbus_int32_t slot = checkSlot();
    if (slot >= 0 && function != refuseLarge && !dbus_connection_get_data(connection, slot)) {
        auto *check = new SizeCheck;
        if (dbus_connection_set_data(connection, slot, check,
                                     [](void *data) { delete static_cast<SizeCheck *>(data); }))
            check->installed = next(connection, refuseLarge, check, nullptr);
        else
            delete check;
    }
    return next(connection, function, userData, freeUserData);
}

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

bool refuseLargeMessages(const QDBusConnection &connection, qint64 limit)
{
    auto *raw = static_cast<DBusConnection *>(connection.internalPointer());
    const dbus_int32_t slot = checkSlot();
    if (!raw || !connection.isConnected() || slot < 0 || limit <= 0)
        return false;
    auto *check = static_cast<SizeCheck *>(dbus_connection_get_data(raw, slot));
    if (!check || !check->installed)
        return false;
    check->limit.store(limit, std::memory_order_relaxed);
    return true;
}

bool connectClosed(QDBusConnection connection, QObject *receiver, const char *member)
{
    // libdbus hands its own connection this signal when the connection ends.
    return connection.connect(QString(), QStringLiteral(DBUS_PATH_LOCAL), QStringLiteral(DBUS_INTERFACE_LOCAL),
                              QStringLiteral("Disconnected"), receiver, member);
}

} // namespace Velto
