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

// The alignment of a type on the wire, which for a fixed type is its size.
qint64 alignment(int type)
{
    switch (type) {
    case DBUS_TYPE_BYTE:
    case DBUS_TYPE_SIGNATURE:
    case DBUS_TYPE_VARIANT:
        return 1;
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16:
        return 2;
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY:
        return 8;
    default:
        return 4;
    }
}

qint64 aligned(qint64 offset, qint64 boundary)
{
    return (offset + boundary - 1) / boundary * boundary;
}

// Where the values from the iterator on end, as offsets into the body as
// the message came on the wire, padding included, for values that start
// at offset `at`. Counted only until the offset passes limit: the cost
// stays below what the limit allows, whatever the message holds.
qint64 valuesEnd(DBusMessageIter *values, qint64 at, qint64 limit)
{
    for (int type; at <= limit && (type = dbus_message_iter_get_arg_type(values)) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(values)) {
        switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH: {
            const char *text = nullptr;
            dbus_message_iter_get_basic(values, &text);
            at = aligned(at, 4) + 4;
            at += qint64(strnlen(text, size_t(qMax<qint64>(0, limit - at) + 1))) + 1;
            break;
        }
        case DBUS_TYPE_SIGNATURE: {
            const char *text = nullptr;
            dbus_message_iter_get_basic(values, &text);
            at += 1 + qint64(strlen(text)) + 1;
            break;
        }
        case DBUS_TYPE_ARRAY: {
            const int elementType = dbus_message_iter_get_element_type(values);
            DBusMessageIter elements;
            dbus_message_iter_recurse(values, &elements);
            // The length, then the padding to the first element, even
            // without elements.
            at = aligned(aligned(at, 4) + 4, alignment(elementType));
            if (dbus_type_is_fixed(elementType) && elementType != DBUS_TYPE_UNIX_FD) {
                const void *data = nullptr;
                int count = 0;
                dbus_message_iter_get_fixed_array(&elements, &data, &count);
                at += qint64(count) * alignment(elementType);
            } else {
                at = valuesEnd(&elements, at, limit);
            }
            break;
        }
        case DBUS_TYPE_VARIANT: {
            DBusMessageIter value;
            dbus_message_iter_recurse(values, &value);
            char *signature = dbus_message_iter_get_signature(&value);
            at += 1 + qint64(signature ? strlen(signature) : 0) + 1;
            dbus_free(signature);
            at = valuesEnd(&value, at, limit);
            break;
        }
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_DICT_ENTRY: {
            DBusMessageIter members;
            dbus_message_iter_recurse(values, &members);
            at = valuesEnd(&members, aligned(at, 8), limit);
            break;
        }
        default:
            at = aligned(at, alignment(type)) + alignment(type);
        }
    }
    return at;
}

// The header as it came: 16 bytes, then each field that the message has,
// a structure of its code, its type and its value, each from a boundary of
// 8 bytes, and the padding that puts the body on such a boundary.
qint64 headerSize(DBusMessage *message, qint64 limit)
{
    qint64 size = 16;
    const auto text = [&size, limit](const char *value) {
        if (value)
            size += aligned(4 + 4 + qint64(strnlen(value, size_t(limit) + 1)) + 1, 8);
    };
    // Of these, only the object path has no length limit of its own.
    text(dbus_message_get_path(message));
    text(dbus_message_get_interface(message));
    text(dbus_message_get_member(message));
    text(dbus_message_get_error_name(message));
    text(dbus_message_get_destination(message));
    text(dbus_message_get_sender(message));
    if (const char *signature = dbus_message_get_signature(message); signature && *signature)
        size += aligned(4 + 1 + qint64(strlen(signature)) + 1, 8);
    if (dbus_message_get_reply_serial(message) != 0)
        size += 8;
    if (dbus_message_contains_unix_fds(message))
        size += 8;
    return size;
}

bool isLarger(DBusMessage *message, qint64 limit)
{
    const qint64 header = headerSize(message, limit);
    DBusMessageIter arguments;
    if (header > limit || !dbus_message_iter_init(message, &arguments))
        return header > limit;
    return header + valuesEnd(&arguments, 0, limit - header) > limit;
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
