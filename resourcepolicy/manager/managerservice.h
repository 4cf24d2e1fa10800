// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_MANAGERSERVICE_H
#define RESOURCEPOLICY_MANAGERSERVICE_H

#include "arbiter.h"

#include <protocol.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcManager)

namespace ResourcePolicy {

/*
 * Puts the arbiter on the bus: turns method calls into arbiter operations
 * and its notices into signals addressed to the connections owning the sets.
 *
 * Tells when it has nothing left to do: its bus connection closed, or no
 * set has been registered for the idle time.
 */
class ManagerService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", RESOURCEPOLICY_MANAGER_INTERFACE)

public:
    explicit ManagerService(const QDBusConnection &bus, QObject *parent = nullptr);

    // At most this many sets per connection, so that one client cannot grow
    // the manager without bound.
    static constexpr int MaxSetsPerConnection = 1024;

    // Exports the object and claims the name; on failure says why. With an
    // idle time of 0 the manager never idles out.
    bool start(int idleSeconds, QString *error);

Q_SIGNALS:
    void busClosed();
    void idle();

public Q_SLOTS:
    Q_SCRIPTABLE uint Register(const QString &applicationClass, const QList<uint> &types,
                               bool alwaysReply, bool autoRelease);
    // Register, answered with the new set's first advice as well; no Advice
    // signal follows for it. A client whose event loop does not run yet
    // learns from the answer what it may have.
    Q_SCRIPTABLE uint RegisterWithAdvice(const QString &applicationClass, const QList<uint> &types, bool alwaysReply,
                                         bool autoRelease, QList<uint> &available);
    // What a set of the class and types would be advised now, asked
    // without registering one: taking nothing, it changes nothing.
    Q_SCRIPTABLE QList<uint> QueryAdvice(const QString &applicationClass, const QList<uint> &types);
    Q_SCRIPTABLE void Acquire(uint setId);
    Q_SCRIPTABLE void Release(uint setId);
    Q_SCRIPTABLE void Unregister(uint setId);

private Q_SLOTS:
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner,
                            const QDBusMessage &message);

private:
    void registerSet(const QString &applicationClass, const QList<uint> &types, bool alwaysReply, bool autoRelease,
                     bool adviceInReply);
    // The class's rank and the types as a mask, or a refusal of the call.
    bool readSet(const QString &applicationClass, const QList<uint> &types, int *rank, quint32 *mask);
    bool refuse(const QString &errorName, const QString &text);
    bool isCallersSet(uint setId);
    void deliver(const Arbiter::Notices &notices);
    void checkIdle();

    QDBusConnection m_bus;
    Arbiter m_arbiter;
    QTimer m_idleTimer;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_MANAGERSERVICE_H
