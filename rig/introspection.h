// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef INTROSPECTION_H
#define INTROSPECTION_H

#include <QDBusConnection>
#include <QMap>
#include <QString>
#include <QStringList>

/*
 * D-Bus introspection data reduced to what a client relies on: for each
 * interface, one sorted line per member with its arguments in order, their
 * types, directions and names, the access of properties and all annotations.
 * Formatting, member order and the DTD do not matter.
 */
QMap<QString, QStringList> interfaceMembers(const QString &xml, QString *error);

// The same, as the torch service introspects its object on the connection.
QMap<QString, QStringList> serviceMembers(const QDBusConnection &connection, QString *error);

#endif // INTROSPECTION_H
