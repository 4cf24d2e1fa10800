// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TESTBUS_H
#define TESTBUS_H

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

/*
 * A private dbus-daemon for one test: started by start(), killed with the
 * object. Any user may connect and own any name, so that tests can also run
 * clients under another uid.
 */
class TestBus
{
public:
    enum Kind { Session, System };

    explicit TestBus(Kind kind = Session);
    ~TestBus();

    // Lets the bus start the services described in `directory` on demand;
    // call before start().
    void addServiceDirectory(const QString &directory);

    bool start();
    QString address() const { return m_address; }

    // A fresh connection of this test process to the bus; each name gives
    // its own connection.
    QDBusConnection connect(const QString &connectionName);

    // The current environment with this bus as the session (or system) bus.
    QProcessEnvironment environment() const;
    void addTo(QProcessEnvironment &env) const;

    // Waits, serving the event loop, until the name has an owner (or not).
    bool waitForOwner(const QString &name, bool owned = true, int timeoutMs = 10000);

private:
    Kind m_kind;
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connectionNames;
    QStringList m_serviceDirectories;
};

#endif // TESTBUS_H
