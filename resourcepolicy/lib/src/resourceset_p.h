// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_RESOURCESET_P_H
#define RESOURCEPOLICY_RESOURCESET_P_H

#include <resourcepolicy/resourceset.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

class QDBusPendingCallWatcher;
class QElapsedTimer;

Q_DECLARE_LOGGING_CATEGORY(lcResourceSet)

namespace ResourcePolicy {

/*
 * The set's link to the manager. It follows the current owner of the
 * manager's name: every owner change starts a new generation, and answers
 * or signals belonging to an older generation are dropped.
 *
 * The first registration goes to the manager's well-known name, so that
 * the bus starts the manager if need be (bus activation); its answer tells
 * who the manager is, and carries the set's first advice where the manager
 * knows RegisterWithAdvice. Later, while the name has no owner, the set
 * asks the bus once to start the manager; it asks once more each time the
 * manager leaves, unless that manager refused the set.
 *
 * A child of the public object, so that it moves threads with it and its
 * signal hooks deliver on the set's thread.
 */
class ResourceSetPrivate : public QObject
{
    Q_OBJECT

public:
    ResourceSetPrivate(ResourceSet *q, const QString &applicationClass, bool alwaysReply,
                       bool autoRelease);
    ~ResourceSetPrivate() override;

    bool initAndConnect();
    bool acquire();
    bool release();

    ResourceSet *const q;
    const QString applicationClass;
    const bool alwaysReply;
    const bool autoRelease;
    QList<uint> types;

private Q_SLOTS:
    void onManagerSignal(const QDBusMessage &message);

private:
    enum class State { Unregistered, Registering, Registered };

    void registerByName();
    void registeredByName(const QDBusMessage &reply);
    void waitForFirstAdvice(const QElapsedTimer &waiting);
    void ownerChanged(const QString &oldOwner, const QString &newOwner);
    void queryManagerOwner();
    void setManagerOwner(const QString &owner);
    void startManager();
    void managerGone();
    void sendRegister();
    QString registerMethod() const;
    QVariantList registerArguments() const;
    void registered(const QDBusMessage &reply);
    void dispatch(const QDBusMessage &message);
    QDBusPendingCallWatcher *callManager(const QString &method, const QVariantList &args,
                                         std::function<void(const QDBusMessage &)> done);
    void warnFailed(const QString &method, const QDBusMessage &reply) const;
    QList<ResourceType> ownTypes(const QList<uint> &received) const;

    QDBusConnection bus;
    bool started = false;
    // Whether managerOwner is known: from the bus, its news, or an answer.
    bool ownerKnown = false;
    bool registeringByName = false;
    bool adviceInAnswer = true;
    // An availability report has been delivered.
    bool advised = false;
    QString managerOwner;
    bool activationAsked = false;
    bool refused = false;
    quint64 generation = 0;
    State state = State::Unregistered;
    uint setId = 0;
    bool granted = false;
    int unansweredAcquires = 0;
    QDBusPendingCallWatcher *registerCall = nullptr;
    // Signals that overtook the Register reply, maybe for this set.
    QList<QDBusMessage> early;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_RESOURCESET_P_H
