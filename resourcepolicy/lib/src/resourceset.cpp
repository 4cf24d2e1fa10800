// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "resourceset_p.h"

#include <protocol.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <utility>

Q_LOGGING_CATEGORY(lcResourceSet, "velto.resourcepolicy.lib", QtInfoMsg)

namespace ResourcePolicy {

namespace {

const QString ServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
const QString UnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");

// How long initAndConnect() waits for the manager's first advice.
constexpr int FirstWaitMs = 2000;
// A registration unanswered for this long is asked again. Well above the
// first wait, so that a manager busy starting up is not asked twice.
constexpr int RegisterTimeoutMs = 8000;
// The waits before asking a failing manager again, doubling in between.
constexpr int FirstRetryMs = 1000;
constexpr int MaxRetryMs = 8000;
// A registration held this long counts as a working manager again.
constexpr int StableLinkMs = 10000;
// Advice kept while the set does not know its manager yet. Only one can
// be the set's; the few are for the other sets of the same connection.
constexpr int MaxEarlyAdvice = 4;

const char *const LinkNames[] = { "unstarted", "registering", "registered", "waiting to retry", "gone" };

QString memberName(int member)
{
    const QString *const names[] = {
        &Protocol::RegisterMethod, &Protocol::RegisterWithAdviceMethod,
        &Protocol::AcquireMethod,  &Protocol::ReleaseMethod,
        &Protocol::AdviceSignal,   &Protocol::GrantedSignal,
        &Protocol::DeniedSignal,   &Protocol::LostSignal,
    };
    return *names[member];
}

// Of the answers to the methods, and of the signals, in the order of Member.
const char *const Signatures[] = { "u", "uau", "", "", "uau", "uau", "u", "u" };

QDBusMessage managerCall(const QString &owner, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, Protocol::ObjectPath, Protocol::Interface, method);
    call.setArguments(args);
    return call;
}

// A set the manager made for a registration that nobody waits for any
// longer: forgotten again, without waiting.
void unregisterLate(QDBusConnection bus, const QDBusMessage &reply, const char *signature)
{
    if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String(signature)
        && reply.service().startsWith(QLatin1Char(':'))) {
        bus.send(managerCall(reply.service(), Protocol::UnregisterMethod, { reply.arguments().constFirst() }));
    }
}

} // namespace

ResourceSetPrivate::ResourceSetPrivate(ResourceSet *q, const QString &applicationClass, bool alwaysReply,
                                       bool autoRelease)
    : QObject(q)
    , q(q)
    , applicationClass(applicationClass)
    , alwaysReply(alwaysReply)
    , autoRelease(autoRelease)
    , bus(QString())
    , retryTimer(new QTimer(this))
    , retryDelayMs(FirstRetryMs)
{
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, [this] { setLinkState(Link::Registering); });
}

ResourceSetPrivate::~ResourceSetPrivate()
{
    if (link == Link::Registered) {
        bus.send(managerCall(manager, Protocol::UnregisterMethod, { setId }));
    } else if (link == Link::Registering && registerCall) {
        // The manager creates the set whether or not anyone still listens;
        // let the pending answer tell which set to forget.
        registerCall->disconnect(this);
        registerCall->setParent(nullptr);
        QDBusConnection connection = bus;
        const char *signature = Signatures[adviceInAnswer ? RegisterWithAdvice : Register];
        QObject::connect(registerCall, &QDBusPendingCallWatcher::finished,
                         [connection, signature](QDBusPendingCallWatcher *call) {
                             call->deleteLater();
                             unregisterLate(connection, call->reply(), signature);
                         });
    }
}

bool ResourceSetPrivate::initAndConnect()
{
    if (link != Link::Unstarted)
        return true;
    bus = QDBusConnection::sessionBus();
    // The caller learns this from the result; its own messages say more.
    if (!bus.isConnected())
        return false;
    QElapsedTimer waiting;
    waiting.start();

    // An empty service name: naming the manager would make Qt look up its
    // owner with a blocking call. The sender is checked in
    // onManagerSignal(), and so is the signal, which an empty name leaves
    // open: one match rule for the four, not four.
    bus.connect(QString(), Protocol::ObjectPath, Protocol::Interface, QString(), this,
                SLOT(onManagerSignal(QDBusMessage)));

    // Watch before registering, so that no owner change slips in between.
    ownerWatcher = new QDBusServiceWatcher(Protocol::ServiceName, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                ownerChanged(oldOwner, newOwner);
            });
    setLinkState(Link::Registering);

    QThread *thread = QThread::currentThread();
    if (q->thread() == thread && thread->loopLevel() == 0)
        waitForFirstReport(waiting);
    return true;
}

// Every change of the link goes through here; the table in the header
// says which events lead where.
void ResourceSetPrivate::setLinkState(Link to)
{
    const Link from = std::exchange(link, to);
    qCDebug(lcResourceSet, "link to the resource manager: %s -> %s", LinkNames[int(from)], LinkNames[int(to)]);
    // Nothing asked of the old link is awaited any longer.
    ++generation;
    registerCall = nullptr;
    early.clear();
    retryTimer->stop();
    if (from == Link::Registered) {
        setId = 0;
        granted = false;
        unansweredAcquires = 0;
        if (registeredFor.elapsed() >= StableLinkMs)
            retryDelayMs = FirstRetryMs;
    }

    switch (to) {
    case Link::Registering:
        sendRegister();
        break;
    case Link::Registered:
        registeredFor.start();
        warnedSignatures = 0;
        break;
    case Link::WaitingToRetry:
        manager.clear();
        // Only a manager that failed moves the next start back: news of
        // one already gone, asked in vain at its unique name, started
        // nothing and leaves the schedule as it was.
        if (from == Link::Registered || registerStarts) {
            nextStart.setRemainingTime(retryDelayMs);
            qCDebug(lcResourceSet, "waiting %d ms before asking the resource manager again", retryDelayMs);
            retryDelayMs = qMin(2 * retryDelayMs, MaxRetryMs);
        } else {
            qCDebug(lcResourceSet, "asking the resource manager again when the wait is over, in %lld ms",
                    nextStart.remainingTime());
        }
        retryTimer->start(int(nextStart.remainingTime()));
        break;
    case Link::Unstarted:
    case Link::Gone:
        break;
    }
}

void ResourceSetPrivate::ownerChanged(const QString &oldOwner, const QString &newOwner)
{
    if (link == Link::Unstarted)
        return;
    if (link == Link::Registering && manager.isEmpty() && oldOwner.isEmpty()) {
        // The manager the bus started for the registration, which then
        // goes there.
        manager = newOwner;
        return;
    }
    // About an owner the set has already left behind.
    if (!manager.isEmpty() && oldOwner != manager)
        return;

    // The manager followed (or, not known yet, the one asked) has left
    // the name.
    const bool left = !manager.isEmpty();
    const bool wasGranted = granted;
    int unanswered = unansweredAcquires;
    if (!newOwner.isEmpty()) {
        // The name moved on with the old manager still on the bus: it
        // forgets the set, and gives back what it granted, before the new
        // one hears of it.
        if (link == Link::Registered)
            bus.send(managerCall(manager, Protocol::UnregisterMethod, { setId }));
        manager = newOwner;
        setLinkState(Link::Registering);
    } else if (link == Link::Gone) {
        // Nothing is started for a manager that refused the set; a new one
        // is asked once it turns up.
        manager.clear();
    } else if (link != Link::WaitingToRetry) {
        setLinkState(Link::WaitingToRetry);
    }
    if (!left)
        return;

    qCDebug(lcResourceSet, "the resource manager left the bus");
    // Any of these may delete the set.
    QPointer<ResourceSet> alive(q);
    if (wasGranted)
        emit q->lostResources();
    while (alive && unanswered-- > 0)
        emit q->resourcesDenied();
    if (alive)
        emit q->resourcesBecameAvailable({});
}

// Addressed to the well-known name, the call has the bus start the manager
// if need be and hold the call until the manager owns the name; the answer
// then tells who the manager is. A manager seen taking the name is asked
// at its unique name instead: the news may be stale, and a call to the
// well-known name after it has gone would start another at once, a storm
// with a manager that dies on every registration. Only the retry timer
// starts managers. It asks for the first advice in the answer, which a
// manager of another platform may not know: that one gets a Register, and
// advises by signal.
void ResourceSetPrivate::sendRegister()
{
    const Member method = adviceInAnswer ? RegisterWithAdvice : Register;
    const QVariantList args = { applicationClass, QVariant::fromValue(types), alwaysReply, autoRelease };
    registerStarts = manager.isEmpty();
    const QString destination = registerStarts ? Protocol::ServiceName : manager;
    registerCall = new QDBusPendingCallWatcher(
            bus.asyncCall(managerCall(destination, memberName(method), args), RegisterTimeoutMs), this);
    const quint64 sentIn = generation;
    connect(registerCall, &QDBusPendingCallWatcher::finished, this,
            [this, sentIn, method](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                registerAnswered(sentIn, method, call->reply());
            });
}

void ResourceSetPrivate::registerAnswered(quint64 sentIn, Member method, const QDBusMessage &reply)
{
    if (sentIn != generation) {
        unregisterLate(bus, reply, Signatures[method]);
        return;
    }
    registerCall = nullptr;
    const QString sender = reply.service();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (!sender.startsWith(QLatin1Char(':'))) {
            // The bus (or Qt) answered: nothing can start the manager, it
            // failed to start, it left without answering, or it did not
            // answer in time.
            if (reply.errorName() == ServiceUnknown && registerStarts) {
                qCDebug(lcResourceSet, "nothing can start the resource manager; waiting for it");
                manager.clear();
                setLinkState(Link::Gone);
            } else {
                // Said once for a run of failures, not at every retry.
                if (retryDelayMs == FirstRetryMs)
                    qCWarning(lcResourceSet, "ResourcePolicy: the resource manager could not be reached: %s: %s",
                              qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
                else
                    qCDebug(lcResourceSet, "the resource manager could not be reached again: %s",
                            qPrintable(reply.errorName()));
                setLinkState(Link::WaitingToRetry);
            }
            return;
        }
        manager = sender;
        if (method == RegisterWithAdvice && reply.errorName() == UnknownMethod) {
            qCDebug(lcResourceSet, "the resource manager %s advises by signal only", qPrintable(sender));
            adviceInAnswer = false;
            setLinkState(Link::Registering);
            return;
        }
        warnFailed(method, reply);
        setLinkState(Link::Gone);
        return;
    }
    manager = sender;
    if (!hasSignature(method, reply)) {
        setLinkState(Link::Gone);
        return;
    }

    qCDebug(lcResourceSet, "registered with the resource manager %s", qPrintable(sender));
    const QList<QDBusMessage> overtaking = std::exchange(early, {});
    const QList<QVariant> answer = reply.arguments();
    setLinkState(Link::Registered);
    setId = answer.constFirst().toUInt();
    QPointer<ResourceSetPrivate> alive(this);
    // RegisterWithAdvice's answer carries what the first Advice would.
    if (method == RegisterWithAdvice) {
        advised = true;
        emit q->resourcesBecameAvailable(ownTypes(answer.at(1)));
    }
    for (const QDBusMessage &message : overtaking) {
        if (!alive || link != Link::Registered)
            return;
        if (message.service() == manager)
            dispatch(message);
    }
}

// Runs nothing else of the caller's: only what the bus has delivered to
// the set itself, the answers and signals of the manager and the news of
// its name, in the order they came. There is no event loop to wake this
// thread when they come, nor to run the retry timer, so it looks again
// and again, soon at first, then every millisecond, within the bound: a
// manager whose first start failed at once is asked again from here.
void ResourceSetPrivate::waitForFirstReport(const QElapsedTimer &waiting)
{
    QPointer<ResourceSetPrivate> alive(this);
    unsigned long pauseUs = 50;
    for (;;) {
        if (link == Link::Registering && registerCall && registerCall->isFinished()) {
            QDBusPendingCallWatcher *call = std::exchange(registerCall, nullptr);
            const QDBusMessage reply = call->reply();
            delete call;
            registerAnswered(generation, adviceInAnswer ? RegisterWithAdvice : Register, reply);
            if (!alive)
                return;
            continue;
        }
        if (link == Link::WaitingToRetry && retryTimer->remainingTime() == 0) {
            setLinkState(Link::Registering);
            continue;
        }
        QCoreApplication::sendPostedEvents(ownerWatcher, QEvent::MetaCall);
        if (!alive)
            return;
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        if (!alive)
            return;

        const qint64 left = FirstWaitMs - waiting.elapsed();
        const bool retryInTime = link == Link::WaitingToRetry && retryTimer->remainingTime() < left;
        if (advised || !(link == Link::Registering || link == Link::Registered || retryInTime))
            break;
        if (left <= 0) {
            qCDebug(lcResourceSet, "no report from the resource manager within %d ms; not waiting any longer",
                    FirstWaitMs);
            return;
        }
        QThread::usleep(pauseUs);
        pauseUs = qMin(2 * pauseUs, 1000ul);
    }
    qCDebug(lcResourceSet, "first wait over in %lld ms", waiting.elapsed());
}

bool ResourceSetPrivate::acquire()
{
    if (link != Link::Registered)
        return false;
    if (alwaysReply)
        ++unansweredAcquires;
    callManager(Acquire, { setId }, [this](bool answered) {
        // The manager will not answer a failed request; the caller still
        // waits for one.
        if (!answered && unansweredAcquires > 0) {
            --unansweredAcquires;
            emit q->resourcesDenied();
        }
    });
    return true;
}

bool ResourceSetPrivate::release()
{
    if (link != Link::Registered)
        return false;
    granted = false;
    callManager(Release, { setId }, nullptr);
    return true;
}

void ResourceSetPrivate::callManager(Member method, const QVariantList &args, std::function<void(bool)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(managerCall(manager, memberName(method), args)), this);
    const quint64 sentIn = generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method, sentIn, done](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                if (sentIn != generation)
                    return;
                const QDBusMessage reply = call->reply();
                bool answered = false;
                if (reply.type() == QDBusMessage::ErrorMessage)
                    warnFailed(method, reply);
                else
                    answered = hasSignature(method, reply);
                if (done)
                    done(answered);
            });
}

bool ResourceSetPrivate::hasSignature(Member member, const QDBusMessage &message)
{
    const QString seen = message.signature();
    if (seen == QLatin1String(Signatures[member]))
        return true;
    const uint bit = 1u << member;
    if (!(warnedSignatures & bit)) {
        warnedSignatures |= bit;
        qCWarning(lcResourceSet, "ResourcePolicy: %s from the resource manager has the signature \"%s\", not \"%s\"",
                  qPrintable(memberName(member)), qPrintable(seen), Signatures[member]);
    }
    return false;
}

void ResourceSetPrivate::warnFailed(Member method, const QDBusMessage &reply) const
{
    qCWarning(lcResourceSet, "ResourcePolicy: %s for class \"%s\" failed: %s: %s", qPrintable(memberName(method)),
              qPrintable(applicationClass), qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
}

void ResourceSetPrivate::onManagerSignal(const QDBusMessage &message)
{
    const QString sender = message.service();
    if (link == Link::Registered) {
        if (sender == manager)
            dispatch(message);
        return;
    }
    // Perhaps the first Advice, overtaking the answer to the registration.
    if (link != Link::Registering || (!manager.isEmpty() && sender != manager)
        || message.member() != Protocol::AdviceSignal || message.signature() != QLatin1String(Signatures[Advice]))
        return;
    if (early.size() == MaxEarlyAdvice)
        early.removeFirst();
    early.append(message);
}

void ResourceSetPrivate::dispatch(const QDBusMessage &message)
{
    const QString name = message.member();
    int member = Advice;
    while (member < MemberCount && memberName(member) != name)
        ++member;
    // Read no argument before the signature is known to be right.
    if (member == MemberCount || !hasSignature(Member(member), message))
        return;
    const QList<QVariant> args = message.arguments();
    if (args.constFirst().toUInt() != setId)
        return;

    switch (member) {
    case Advice:
        advised = true;
        emit q->resourcesBecameAvailable(ownTypes(args.at(1)));
        break;
    case Granted:
        granted = true;
        if (unansweredAcquires > 0)
            --unansweredAcquires;
        emit q->resourcesGranted(ownTypes(args.at(1)));
        break;
    case Denied:
        if (unansweredAcquires > 0)
            --unansweredAcquires;
        emit q->resourcesDenied();
        break;
    case Lost:
        granted = false;
        emit q->lostResources();
        break;
    }
}

// Only types this set asked for can come back as enum values.
QList<ResourceType> ResourceSetPrivate::ownTypes(const QVariant &received) const
{
    QList<ResourceType> result;
    for (uint type : qdbus_cast<QList<uint>>(received)) {
        if (types.contains(type) && !result.contains(ResourceType(type)))
            result.append(ResourceType(type));
    }
    return result;
}

ResourceSet::ResourceSet(const QString &applicationClass, QObject *parent, bool alwaysReply,
                         bool autoRelease)
    : QObject(parent)
    , d(new ResourceSetPrivate(this, applicationClass, alwaysReply, autoRelease))
{
}

ResourceSet::~ResourceSet() = default;

void ResourceSet::addResource(ResourcePolicy::ResourceType type)
{
    if (!d->types.contains(uint(type)))
        d->types.append(uint(type));
}

bool ResourceSet::initAndConnect()
{
    return d->initAndConnect();
}

bool ResourceSet::acquire()
{
    return d->acquire();
}

bool ResourceSet::release()
{
    return d->release();
}

} // namespace ResourcePolicy
