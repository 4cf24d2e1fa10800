// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "resourceset_p.h"

#include <protocol.h>

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <limits>
#include <utility>

Q_LOGGING_CATEGORY(lcResourceSet, "velto.resourcepolicy.lib", QtInfoMsg)

namespace ResourcePolicy {

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString NameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
const QString ServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
const QString NoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
const QString UnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");

// How long initAndConnect() waits for the manager's first advice.
constexpr int FirstAdviceTimeoutMs = 2000;

QDBusMessage managerCall(const QString &owner, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, Protocol::ObjectPath, Protocol::Interface, method);
    call.setArguments(args);
    return call;
}

} // namespace

ResourceSetPrivate::ResourceSetPrivate(ResourceSet *q, const QString &applicationClass,
                                       bool alwaysReply, bool autoRelease)
    : QObject(q)
    , q(q)
    , applicationClass(applicationClass)
    , alwaysReply(alwaysReply)
    , autoRelease(autoRelease)
    , bus(QString())
{
}

ResourceSetPrivate::~ResourceSetPrivate()
{
    if (state == State::Registered) {
        bus.send(managerCall(managerOwner, QStringLiteral("Unregister"), { setId }));
    } else if (state == State::Registering && registerCall) {
        // The manager creates the set whether or not anyone still listens;
        // let the pending answer tell which set to forget.
        registerCall->disconnect(this);
        registerCall->setParent(nullptr);
        QDBusConnection connection = bus;
        QObject::connect(registerCall, &QDBusPendingCallWatcher::finished,
                         [connection](QDBusPendingCallWatcher *call) mutable {
                             call->deleteLater();
                             const QDBusMessage reply = call->reply();
                             if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                                 connection.send(managerCall(reply.service(), QStringLiteral("Unregister"),
                                                             { reply.arguments().constFirst() }));
                         });
    }
}

bool ResourceSetPrivate::initAndConnect()
{
    if (started)
        return true;
    bus = QDBusConnection::sessionBus();
    // The caller learns this from the result; its own messages say more.
    if (!bus.isConnected())
        return false;
    started = true;
    QElapsedTimer waiting;
    waiting.start();

    // An empty service name: naming the manager would make Qt look up its
    // owner with a blocking call. The sender is checked in dispatch(), and
    // so is the signal, which an empty name leaves open: one match rule
    // for the four, not four.
    bus.connect(QString(), Protocol::ObjectPath, Protocol::Interface, QString(), this,
                SLOT(onManagerSignal(QDBusMessage)));

    // Watch before registering, so that no owner change slips in between.
    auto *watcher = new QDBusServiceWatcher(Protocol::ServiceName, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                ownerChanged(oldOwner, newOwner);
            });
    registerByName();

    QThread *thread = QThread::currentThread();
    if (q->thread() == thread && thread->loopLevel() == 0)
        waitForFirstAdvice(waiting);
    return true;
}

// Addressed to the well-known name, the call has the bus start the manager
// if need be and hold the call until the manager owns the name; the answer
// then tells who the manager is. No need to ask the bus first. It asks
// for the first advice in the answer, which a manager of another platform
// may not know: that one gets a Register, and advises by signal.
void ResourceSetPrivate::registerByName()
{
    registeringByName = true;
    state = State::Registering;
    // The bus bounds an activation, and answers for a manager that leaves
    // without answering; a late answer still registers the set.
    registerCall = new QDBusPendingCallWatcher(
            bus.asyncCall(managerCall(Protocol::ServiceName, registerMethod(), registerArguments()),
                          std::numeric_limits<int>::max()),
            this);
    connect(registerCall, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        registeredByName(call->reply());
    });
}

void ResourceSetPrivate::registeredByName(const QDBusMessage &reply)
{
    registerCall = nullptr;
    const QString sender = reply.service();
    if (sender.startsWith(QLatin1Char(':'))) {
        if (adviceInAnswer && reply.errorName() == UnknownMethod) {
            qCDebug(lcResourceSet, "the resource manager %s advises by signal only", qPrintable(sender));
            adviceInAnswer = false;
            registerByName();
            return;
        }
        // Whoever answers owns the name: the manager to follow.
        qCDebug(lcResourceSet, "the resource manager is %s", qPrintable(sender));
        registeringByName = false;
        ownerKnown = true;
        managerOwner = sender;
        if (reply.type() == QDBusMessage::ErrorMessage)
            warnFailed(registerMethod(), reply);
        registered(reply);
        return;
    }

    // The bus answered: nothing can start the manager, it failed to start,
    // or it left without answering.
    registeringByName = false;
    early.clear();
    state = State::Unregistered;
    if (reply.errorName() == ServiceUnknown)
        qCDebug(lcResourceSet, "nothing can start the resource manager; waiting for it");
    else
        qCWarning(lcResourceSet, "ResourcePolicy: the resource manager could not be reached: %s: %s",
                  qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
    // The bus has tried to start it, unless one was there and left.
    activationAsked = reply.errorName() != NoReply;
    queryManagerOwner();
}

// Blocking calls run nothing else of the caller's. The manager answers a
// connection's calls in the order they come, so once a call sent after the
// registration is answered, the registration's answer is in, and so is an
// Advice that follows it. Addressed to the name, the call waits with the
// registration for a start of the manager; should that start have failed
// before the call reaches the bus, the bus tries once more.
void ResourceSetPrivate::waitForFirstAdvice(const QElapsedTimer &waiting)
{
    QDBusMessage after =
            QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath,
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    after << Protocol::Interface;
    QPointer<ResourceSetPrivate> alive(this);
    while (registeringByName) {
        const qint64 left = FirstAdviceTimeoutMs - waiting.elapsed();
        if (left > 0)
            bus.call(after, QDBus::Block, int(left));
        if (!registerCall->isFinished()) {
            qCDebug(lcResourceSet, "no answer from the resource manager within %d ms; not waiting any longer",
                    FirstAdviceTimeoutMs);
            return;
        }
        // Taken here, not once the event loop would deliver it.
        QDBusPendingCallWatcher *call = std::exchange(registerCall, nullptr);
        const QDBusMessage reply = call->reply();
        delete call;
        registeredByName(reply);
        if (!alive)
            return;
    }
    qCDebug(lcResourceSet, "registration answered in %lld ms", waiting.elapsed());
    if (adviceInAnswer || state != State::Registered || advised)
        return;

    // A manager that advises by signal only. Qt passes a signal on once an
    // event loop runs, so one runs here until the advice, within the bound:
    // the only case in which the caller's thread runs anything meanwhile.
    const qint64 left = FirstAdviceTimeoutMs - waiting.elapsed();
    if (left <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(int(left), &loop, &QEventLoop::quit);
    // Its first availability report, or the manager gone.
    connect(q, &ResourceSet::resourcesBecameAvailable, &loop, &QEventLoop::quit);
    qCDebug(lcResourceSet, "waiting up to %lld ms for the resource manager's Advice", left);
    loop.exec();
}

void ResourceSetPrivate::ownerChanged(const QString &oldOwner, const QString &newOwner)
{
    // The answer to the registration tells the owner.
    if (registeringByName)
        return;
    // Older than the owner the set follows: an answer from it was taken
    // before the news of its arrival.
    if (ownerKnown && oldOwner != managerOwner)
        return;
    ownerKnown = true;
    setManagerOwner(newOwner);
}

void ResourceSetPrivate::queryManagerOwner()
{
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, QStringLiteral("/org/freedesktop/DBus"),
                                                       BusService, QStringLiteral("GetNameOwner"));
    call.setArguments({ Protocol::ServiceName });
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        // The watcher's news may have been overtaken by this answer, never
        // the other way round.
        if (ownerKnown)
            return;
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            ownerKnown = true;
            setManagerOwner(reply.arguments().constFirst().toString());
        } else if (reply.errorName() == NameHasNoOwner) {
            ownerKnown = true;
            setManagerOwner(QString());
        } else {
            qCWarning(lcResourceSet, "ResourcePolicy: cannot find the resource manager: %s: %s",
                      qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
        }
    });
}

void ResourceSetPrivate::setManagerOwner(const QString &owner)
{
    if (owner != managerOwner) {
        const bool hadManager = !managerOwner.isEmpty();
        managerOwner = owner;
        ++generation;
        registerCall = nullptr;
        early.clear();
        if (hadManager) {
            qCDebug(lcResourceSet, "the resource manager left the bus");
            QPointer<ResourceSet> alive(q);
            managerGone();
            if (!alive)
                return;
        }
        if (!managerOwner.isEmpty()) {
            qCDebug(lcResourceSet, "the resource manager is %s", qPrintable(managerOwner));
            activationAsked = false;
            refused = false;
            sendRegister();
        }
    }
    if (managerOwner.isEmpty())
        startManager();
}

// The answer comes once the manager owns its name, which the watcher sees
// anyway; only a failure is worth a word.
void ResourceSetPrivate::startManager()
{
    if (activationAsked || refused)
        return;
    activationAsked = true;
    qCDebug(lcResourceSet, "asking the bus to start the resource manager");
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, QStringLiteral("/org/freedesktop/DBus"), BusService,
                                                       QStringLiteral("StartServiceByName"));
    call << Protocol::ServiceName << 0u;
    // The bus daemon bounds how long a start may take.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, std::numeric_limits<int>::max()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        if (reply.errorName() == ServiceUnknown)
            qCDebug(lcResourceSet, "nothing can start the resource manager; waiting for it");
        else if (reply.type() == QDBusMessage::ErrorMessage)
            qCWarning(lcResourceSet, "ResourcePolicy: the resource manager could not be started: %s: %s",
                      qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
    });
}

void ResourceSetPrivate::managerGone()
{
    state = State::Unregistered;
    setId = 0;
    const bool wasGranted = std::exchange(granted, false);
    int unanswered = std::exchange(unansweredAcquires, 0);

    // Any of these may delete the set.
    QPointer<ResourceSet> alive(q);
    if (wasGranted)
        emit q->lostResources();
    while (alive && unanswered-- > 0)
        emit q->resourcesDenied();
    if (alive)
        emit q->resourcesBecameAvailable({});
}

void ResourceSetPrivate::sendRegister()
{
    state = State::Registering;
    registerCall = callManager(QStringLiteral("Register"), registerArguments(),
                               [this](const QDBusMessage &reply) { registered(reply); });
}

QString ResourceSetPrivate::registerMethod() const
{
    return adviceInAnswer ? QStringLiteral("RegisterWithAdvice") : QStringLiteral("Register");
}

QVariantList ResourceSetPrivate::registerArguments() const
{
    return { applicationClass, QVariant::fromValue(types), alwaysReply, autoRelease };
}

void ResourceSetPrivate::registered(const QDBusMessage &reply)
{
    registerCall = nullptr;
    const QList<QDBusMessage> overtaking = std::exchange(early, {});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Not the bus saying the manager went away.
        refused = reply.service() == managerOwner;
        state = State::Unregistered;
        return;
    }
    const QList<QVariant> answer = reply.arguments();
    setId = answer.value(0).toUInt();
    state = State::Registered;
    QPointer<ResourceSetPrivate> alive(this);
    // RegisterWithAdvice's answer carries what the first Advice would.
    if (answer.size() > 1) {
        advised = true;
        emit q->resourcesBecameAvailable(ownTypes(qdbus_cast<QList<uint>>(answer.at(1))));
    }
    for (const QDBusMessage &message : overtaking) {
        if (!alive)
            return;
        if (message.service() == managerOwner)
            dispatch(message);
    }
}

bool ResourceSetPrivate::acquire()
{
    if (state != State::Registered)
        return false;
    if (alwaysReply)
        ++unansweredAcquires;
    callManager(QStringLiteral("Acquire"), { setId }, [this](const QDBusMessage &reply) {
        // The manager will not answer a refused request; the caller still
        // waits for one.
        if (reply.type() == QDBusMessage::ErrorMessage && unansweredAcquires > 0) {
            --unansweredAcquires;
            emit q->resourcesDenied();
        }
    });
    return true;
}

bool ResourceSetPrivate::release()
{
    if (state != State::Registered)
        return false;
    granted = false;
    callManager(QStringLiteral("Release"), { setId }, nullptr);
    return true;
}

QDBusPendingCallWatcher *ResourceSetPrivate::callManager(const QString &method, const QVariantList &args,
                                                         std::function<void(const QDBusMessage &)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(managerCall(managerOwner, method, args)), this);
    const quint64 sentIn = generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method, sentIn, done](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                if (sentIn != generation)
                    return;
                const QDBusMessage reply = call->reply();
                if (reply.type() == QDBusMessage::ErrorMessage)
                    warnFailed(method, reply);
                if (done)
                    done(reply);
            });
    return watcher;
}

void ResourceSetPrivate::warnFailed(const QString &method, const QDBusMessage &reply) const
{
    qCWarning(lcResourceSet, "ResourcePolicy: %s for class \"%s\" failed: %s: %s", qPrintable(method),
              qPrintable(applicationClass), qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
}

void ResourceSetPrivate::onManagerSignal(const QDBusMessage &message)
{
    // Kept until the answer tells who sends for the manager.
    if (registeringByName) {
        early.append(message);
        return;
    }
    if (managerOwner.isEmpty() || message.service() != managerOwner)
        return;
    if (state == State::Registering)
        early.append(message);
    else if (state == State::Registered)
        dispatch(message);
}

void ResourceSetPrivate::dispatch(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.isEmpty() || args.constFirst().toUInt() != setId)
        return;
    const QString member = message.member();
    const QString signature = message.signature();

    if (signature == QLatin1String("uau")) {
        const QList<ResourceType> list = ownTypes(qdbus_cast<QList<uint>>(args.at(1)));
        if (member == QLatin1String("Advice")) {
            advised = true;
            emit q->resourcesBecameAvailable(list);
        } else if (member == QLatin1String("Granted")) {
            granted = true;
            if (unansweredAcquires > 0)
                --unansweredAcquires;
            emit q->resourcesGranted(list);
        }
    } else if (signature == QLatin1String("u")) {
        if (member == QLatin1String("Denied")) {
            if (unansweredAcquires > 0)
                --unansweredAcquires;
            emit q->resourcesDenied();
        } else if (member == QLatin1String("Lost")) {
            granted = false;
            emit q->lostResources();
        }
    }
}

// Only types this set asked for can come back as enum values.
QList<ResourceType> ResourceSetPrivate::ownTypes(const QList<uint> &received) const
{
    QList<ResourceType> result;
    for (uint type : received) {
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
