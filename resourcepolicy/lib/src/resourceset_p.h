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

Q_DECLARE_LOGGING_CATEGORY(lcResourceSet)

namespace ResourcePolicy {

/*
 * The set's link to the manager. It follows the current owner of the
 * manager's name: every owner change starts a new generation, and answers
 * or signals belonging to an older generation are dropped.
 *
 * While the name has no owner, the set asks the bus once to start the
 * manager (bus activation); it asks once more each time the manager leaves,
 * unless that manager refused the set.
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

    void queryManagerOwner();
    void setManagerOwner(const QString &owner);
    void startManager();
    void managerGone();
    void sendRegister();
    void dispatch(const QDBusMessage &message);
    QDBusPendingCallWatcher *callManager(const QString &method, const QVariantList &args,
                                         std::function<void(const QDBusMessage &)> done);
    QList<ResourceType> ownTypes(const QList<uint> &received) const;

    QDBusConnection bus;
    bool started = false;
    bool ownerChangeSeen = false;
    QString managerOwner;
    bool activationAsked = false;
    bool refused = false;
    quint64 generation = 0;
    State state = State::Unregistered;
    uint setId = 0;
    bool granted = false;
    int unansweredAcquires = 0;
    QDBusPendingCallWatcher *registerCall = nullptr;
    // Signals for this set that overtook the Register reply.
    QList<QDBusMessage> early;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_RESOURCESET_P_H
