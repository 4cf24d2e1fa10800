// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef ADVICEMONITOR_H
#define ADVICEMONITOR_H

#include <QSet>
#include <QString>

#include <mutex>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

/*
 * Sees, as a monitor of the bus, every advice the resource policy manager
 * sends, as an Advice signal or in the answer to RegisterWithAdvice: a
 * manager's advice to a client is unicast, and it is what tells that the
 * client's set is registered and that the client knows what is free. It
 * remembers who advised whom, not how often, so that it stays small under
 * any number of signals.
 */
class AdviceMonitor
{
public:
    explicit AdviceMonitor(const QString &address);
    ~AdviceMonitor();
    AdviceMonitor(const AdviceMonitor &) = delete;
    AdviceMonitor &operator=(const AdviceMonitor &) = delete;

    bool isValid() const { return m_filter != 0; }

    // Whether the connection `sender` has advised the connection
    // `destination` (unique names) since the monitor started.
    bool hasAdvised(const QString &sender, const QString &destination) const;

private:
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, int incoming, void *monitor);

    GDBusConnection *m_connection = nullptr;
    unsigned m_filter = 0;
    mutable std::mutex m_lock;
    QSet<QString> m_advised;
};

#endif // ADVICEMONITOR_H
