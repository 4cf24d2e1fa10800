// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VELTO_BUSGUARD_H
#define VELTO_BUSGUARD_H

#include <QDBusConnection>

class QObject;

/*
 * Keeps a Qt bus connection from wedging, and tells when it is gone.
 *
 * libdbus stops reading a connection once the messages it has read but not
 * yet freed pass its receive limits (63 MiB, 4096 file descriptors), and
 * starts again when they are freed. Qt, 5 and 6 alike, reads in a thread
 * of its own but frees messages in the receiver's thread, where it cannot
 * switch its socket notifier back on: one big message, or a flood while the
 * event loop is busy, silences the connection for good. Here libdbus never
 * stops reading and takes every message the bus can deliver, up to the
 * protocol's 128 MiB, so that each one is answered. It drops the connection
 * only for what it cannot read at all, such as descriptors that the process
 * has no room for; the owner sees that as the connection closing.
 */
namespace Velto {

// Far above any real call to the programs that refuse bigger ones.
constexpr qint64 MaxMessageSize = 64 * 1024;

// Set before anything is sent or received. False when the connection is not
// open.
bool acceptEveryMessage(const QDBusConnection &connection);

// Qt unpacks every argument of a message before it looks at it, which costs
// a few times the message's size in memory and seconds of the bus thread
// for the megabytes that a caller may send. From now on, messages over
// limit bytes are answered before that: a method call with the error
// org.freedesktop.DBus.Error.LimitsExceeded, anything else is dropped.
// False when the connection is not open, or when the check could not be
// put ahead of Qt's own handling (a Qt that loads libdbus at run time).
bool refuseLargeMessages(const QDBusConnection &connection, qint64 limit = MaxMessageSize);

// Calls the receiver's slot or signal (no arguments) once the connection
// has closed, whether the bus went away or libdbus dropped it.
bool connectClosed(QDBusConnection connection, QObject *receiver, const char *member);

} // namespace Velto

#endif // VELTO_BUSGUARD_H
