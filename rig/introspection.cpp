// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "introspection.h"

#include "flashlight.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QXmlStreamReader>

// Walks the XML once, holding the current interface, the current member's header and the details
// gathered for it; a member's line is only built at its end tag, as the header followed by its
// details in document order in parentheses.
QMap<QString, QStringList> interfaceMembers(const QString &xml, QString *error)
{
    QMap<QString, QStringList> interfaces;
    QXmlStreamReader reader(xml);
    QString interface;
    QString member;
    QStringList details;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        const QString tag = reader.name().toString();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (token == QXmlStreamReader::StartElement) {
            if (tag == QLatin1String("interface")) {
                interface = attributes.value(QLatin1String("name")).toString();
                // Indexing creates an empty list, so an interface without members or annotations
                // still shows up in the map.
                interfaces[interface];
            } else if (tag == QLatin1String("method") || tag == QLatin1String("signal")) {
                member = tag + QLatin1Char(' ') + attributes.value(QLatin1String("name")).toString();
            } else if (tag == QLatin1String("property")) {
                // A property's header carries its name, type and access; any annotations inside it
                // then fill the parentheses as arguments do for a method.
                member = QStringLiteral("property %1 %2 %3")
                                 .arg(attributes.value(QLatin1String("name")).toString(),
                                      attributes.value(QLatin1String("type")).toString(),
                                      attributes.value(QLatin1String("access")).toString());
            } else if (tag == QLatin1String("arg")) {
                // Signal arguments are always sent; "out" is their only direction.
                QString direction = attributes.value(QLatin1String("direction")).toString();
                // A method's argument with no direction is taken as "in"; the header's "method"
                // prefix picks that case, and everything else falls to "out".
                if (direction.isEmpty())
                    direction =
                            member.startsWith(QLatin1String("method")) ? QStringLiteral("in") : QStringLiteral("out");
                // trimmed() drops the trailing space left by an argument without a name, giving
                // "in s" rather than "in s ".
                details.append(QStringLiteral("%1 %2 %3")
                                       .arg(direction, attributes.value(QLatin1String("type")).toString(),
                                            attributes.value(QLatin1String("name")).toString())
                                       .trimmed());
            } else if (tag == QLatin1String("annotation")) {
                const QString annotation =
                        QStringLiteral("@%1=%2").arg(attributes.value(QLatin1String("name")).toString(),
                                                     attributes.value(QLatin1String("value")).toString());
                // An annotation outside any member belongs to the interface itself and becomes its
                // own line, sorted in with the members.
                if (member.isEmpty())
                    interfaces[interface].append(annotation);
                else
                    details.append(annotation);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (tag == QLatin1String("method") || tag == QLatin1String("signal") || tag == QLatin1String("property")) {
                // For example, a property Brightness of type i, readwrite, without annotations,
                // becomes "property Brightness i readwrite()".
                interfaces[interface].append(member + QLatin1Char('(') + details.join(QLatin1String(", "))
                                             + QLatin1Char(')'));
                // Clearing both sends later interface-level annotations to the interface again and
                // keeps one member's arguments from reaching the next.
                member.clear();
                details.clear();
            } else if (tag == QLatin1String("interface")) {
                // Sorting makes member order in the XML irrelevant; annotation lines start with
                // "@", which sorts before the lowercase member prefixes.
                interfaces[interface].sort();
                interface.clear();
            }
        }
    }
    // Whatever was parsed before an error is still returned; on success error is left as it was.
    if (reader.hasError() && error)
        *error = reader.errorString();
    return interfaces;
}

QMap<QString, QStringList> serviceMembers(const QDBusConnection &connection, QString *error)
{
    const QDBusReply<QString> xml = connection.call(QDBusMessage::createMethodCall(
            Flashlight::ServiceName, Flashlight::ObjectPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
            QStringLiteral("Introspect")));
    // Here error must not be null: a failed call yields an empty map and the bus error's message.
    if (!xml.isValid()) {
        *error = xml.error().message();
        return {};
    }
    return interfaceMembers(xml.value(), error);
}
