// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef MANAGERSIGNALS_H
#define MANAGERSIGNALS_H

#include <protocol.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

// What the resource policy manager sent to one connection, as text:
// "Granted 4", "Advice 5 [13]", "Advice 5 []".
class ManagerSignals : public QObject
{
    Q_OBJECT
public:
    // An empty service matches these signals from any sender on the object path and interface;
    // each of the four names is routed to record().
    explicit ManagerSignals(QDBusConnection connection)
    {
        namespace Protocol = ResourcePolicy::Protocol;
        for (const QString &name :
             { Protocol::AdviceSignal, Protocol::GrantedSignal, Protocol::DeniedSignal, Protocol::LostSignal })
            connection.connect(QString(), Protocol::ObjectPath, Protocol::Interface, name, this,
                               SLOT(record(QDBusMessage)));
    }
    QStringList entries;
    int count(const QString &entry) const { return entries.count(entry); }

public Q_SLOTS:
    void record(const QDBusMessage &message)
    {
        // Member name then the first argument as text, for example "Granted 4".
        QString entry = message.member() + QLatin1Char(' ') + message.arguments().value(0).toString();
        // Only a signal with a second argument gets the bracketed part, read as a list of unsigned
        // integers: "Advice 5 [13]", or "Advice 5 []" for an empty list.
        if (message.arguments().size() > 1) {
            QStringList types;
            for (uint type : qdbus_cast<QList<uint>>(message.arguments().at(1)))
                types.append(QString::number(type));
            entry += QStringLiteral(" [%1]").arg(types.join(QLatin1Char(',')));
        }
        // Entries stay in arrival order, and count() matches whole entries only.
        entries.append(entry);
    }
};

#endif // MANAGERSIGNALS_H
