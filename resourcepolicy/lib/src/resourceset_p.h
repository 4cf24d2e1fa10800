// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_RESOURCESET_P_H
#define RESOURCEPOLICY_RESOURCESET_P_H

#include <resourcepolicy/resourceset.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcResourceSet)

namespace ResourcePolicy {

/*
 * The set's link to the manager, and its whole life in one place.
 *
 * Registrations go to the manager's well-known name, so that the bus starts
 * the manager if need be; whoever answers is the manager the set follows,
 * and only its signals count. The name's owner changes are watched: the
 * manager leaving, or the name moving to another owner while a
 * registration waits there, ends that link.
 *
 *  from            event                                         to
 *  Unstarted       initAndConnect()                              Registering
 *  Registering     a set id in the answer                        Registered
 *  Registering     RegisterWithAdvice unknown to the manager     Registering (Register; advice by signal)
 *  Registering     the manager refuses, or answers wrongly       Gone (refused by that manager)
 *  Registering     nothing can start a manager                   Gone
 *  Registering     the start failed, the manager left, or no     WaitingToRetry
 *                  answer within RegisterTimeoutMs
 *  Registering     the name moved to another owner               Registering (there)
 *  Registered      the manager left; the name has a new owner    Registering (there)
 *  Registered      the manager left; the name has no owner       WaitingToRetry
 *  WaitingToRetry  the retry timer                               Registering
 *  WaitingToRetry  the name got an owner                         Registering (there)
 *  Gone            the name got another owner                    Registering (there)
 *
 * Leaving Registered reports what the set had: lostResources() for a
 * grant, resourcesDenied() for each always-reply acquire() not answered,
 * then an empty availability. Each failure of a manager, whether its start
 * failed, it died before answering, or it left after registering the set,
 * waits twice as long as the last, from FirstRetryMs up to MaxRetryMs, so
 * that a manager that keeps failing is started a few times in ten seconds
 * at most; only a registration that has held for StableLinkMs brings the
 * wait back down. An owner that turns up by itself is asked at once: the
 * set started nothing. If it is gone by then, the set waits out the wait
 * it was in, no longer.
 *
 * Every change of the link starts a new generation; answers that belong
 * to an older one are dropped, and a late set id is unregistered.
 *
 * A child of the public object, so that it moves threads with it and its
 * signal hooks deliver on the set's thread.
 */
class ResourceSetPrivate : public QObject
{
    Q_OBJECT

public:
    enum class Link { Unstarted, Registering, Registered, WaitingToRetry, Gone };

    ResourceSetPrivate(ResourceSet *q, const QString &applicationClass, bool alwaysReply, bool autoRelease);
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
    // What the manager answers and sends, each with the one signature it
    // may have.
    enum Member { Register, RegisterWithAdvice, Acquire, Release, Advice, Granted, Denied, Lost, MemberCount };

    void setLinkState(Link to);
    void ownerChanged(const QString &oldOwner, const QString &newOwner);
    void sendRegister();
    void registerAnswered(quint64 sentIn, Member method, const QDBusMessage &reply);
    void waitForFirstReport(const QElapsedTimer &waiting);
    void dispatch(const QDBusMessage &message);
    bool hasSignature(Member member, const QDBusMessage &message);
    void callManager(Member method, const QVariantList &args, std::function<void(bool)> done);
    void warnFailed(Member method, const QDBusMessage &reply) const;
    QList<ResourceType> ownTypes(const QVariant &received) const;

    QDBusConnection bus;
    QDBusServiceWatcher *ownerWatcher = nullptr;
    Link link = Link::Unstarted;
    // The manager the set follows: the one asked (once known), the one that
    // registered the set, or the one that refused it.
    QString manager;
    quint64 generation = 0;
    // The registration on its way, if any.
    QDBusPendingCallWatcher *registerCall = nullptr;
    // Whether it went to the well-known name, which the bus starts a
    // manager for, or to a manager's unique name.
    bool registerStarts = true;
    bool adviceInAnswer = true;
    uint setId = 0;
    bool advised = false;
    bool granted = false;
    int unansweredAcquires = 0;
    QTimer *const retryTimer;
    // The wait after the next failure, and when the last one ends.
    int retryDelayMs;
    QDeadlineTimer nextStart;
    QElapsedTimer registeredFor;
    // Advice that overtook the answer to the registration, from the
    // manager asked (or anyone, while that is unknown): the newest few.
    QList<QDBusMessage> early;
    // Wrong signatures already logged, one bit per member, for this manager.
    uint warnedSignatures = 0;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_RESOURCESET_P_H
