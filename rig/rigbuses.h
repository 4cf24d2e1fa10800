// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RIGBUSES_H
#define RIGBUSES_H

#include "testbus.h"

#include <QDBusConnection>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

/*
 * A rig's two private buses: the session bus, which may start programs on
 * demand, and a system bus that only the logind stand-in serves, so that
 * nothing reaches the machine's.
 */
class RigBuses
{
public:
    // Before start(): the bus starts each program for its name, from
    // activation files written into `folder`...
    bool activate(const QString &folder, const QList<QPair<QString, QString>> &programs);
    // ...or from those in `directory`.
    void addServiceDirectory(const QString &directory) { m_session.addServiceDirectory(directory); }
    bool start();

    TestBus &session() { return m_session; }
    TestBus &system() { return m_system; }
    // Both buses in env, as the session's and the system's.
    void addTo(QProcessEnvironment &env) const;

    // The rig's own connection to the session bus.
    QDBusConnection client();
    // Passes these settings of env on to what the bus starts from now on.
    bool setActivationEnvironment(const QProcessEnvironment &env, const QStringList &names);
    // The process owning `name` on the session bus, or 0.
    uint pidOf(const QString &name);
    // Activated programs are the bus daemon's children and would outlive
    // it: each that runs gets SIGTERM, then SIGKILL if it keeps its name.
    void endActivated(const QStringList &names);

private:
    TestBus m_session;
    TestBus m_system{ TestBus::System };
};

#endif // RIGBUSES_H
