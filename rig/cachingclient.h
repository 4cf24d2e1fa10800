// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef CACHINGCLIENT_H
#define CACHINGCLIENT_H

#include <QList>
#include <QString>
#include <QVariant>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusProxy GDBusProxy;

/*
 * A client that caches the service's properties, as a GDBus proxy of a
 * settings page does, on a GDBus connection of its own; its signals come
 * through the default GLib main context, which Qt's event loop runs.
 */
class CachingClient
{
public:
    explicit CachingClient(const QString &address);
    ~CachingClient();
    CachingClient(const CachingClient &) = delete;
    CachingClient &operator=(const CachingClient &) = delete;

    // What each PropertiesChanged said of flashlightOn.
    QList<bool> changes() const { return m_changes; }
    void clearChanges() { m_changes.clear(); }
    // Once true, every PropertiesChanged that the service sent before is
    // in changes(): a round trip to the service has come back behind them.
    bool catchUp();
    // flashlightOn as the proxy believes it: invalid until it has read it.
    QVariant cachedFlashlightOn() const;

private:
    GDBusConnection *m_bus = nullptr;
    GDBusProxy *m_proxy = nullptr;
    unsigned m_watch = 0;
    QList<bool> m_changes;
    int m_roundTrips = 0;
};

#endif // CACHINGCLIENT_H
