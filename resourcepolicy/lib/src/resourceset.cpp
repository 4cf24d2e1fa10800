// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "resourceset_p.h"

#include <protocol.h>

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QPointer>

#include <limits>
#include <utility>

Q_LOGGING_CATEGORY(lcResourceSet, "velto.resourcepolicy.lib", QtInfoMsg)

namespace ResourcePolicy {

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString NameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
const QString ServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");

QString managerService() { return QString::fromLatin1(Protocol::ServiceName); }

QDBusMessage managerCall(const QString &owner, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(Protocol::ObjectPath),
                                                       QString::fromLatin1(Protocol::Interface), method);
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
        const QString owner = managerOwner;
        QObject::connect(registerCall, &QDBusPendingCallWatcher::finished,
                         [connection, owner](QDBusPendingCallWatcher *call) mutable {
                             call->deleteLater();
                             const QDBusMessage reply = call->reply();
                             if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                                 connection.send(managerCall(owner, QStringLiteral("Unregister"),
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

    // An empty service name: naming the manager would make Qt look up its
    // owner with a blocking call. The sender is checked in dispatch().
    const QString path = QString::fromLatin1(Protocol::ObjectPath);
    const QString interface = QString::fromLatin1(Protocol::Interface);
    for (const char *name : { "Advice", "Granted", "Denied", "Lost" })
        bus.connect(QString(), path, interface, QString::fromLatin1(name), this,
                    SLOT(onManagerSignal(QDBusMessage)));

    // Watch before asking, so that no owner change slips in between.
    auto *watcher = new QDBusServiceWatcher(managerService(), bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                ownerChangeSeen = true;
                setManagerOwner(newOwner);
            });
    queryManagerOwner();
    return true;
}

void ResourceSetPrivate::queryManagerOwner()
{
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, QStringLiteral("/org/freedesktop/DBus"),
                                                       BusService, QStringLiteral("GetNameOwner"));
    call.setArguments({ managerService() });
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        // The watcher's news may have been overtaken by this answer, never
        // the other way round.
        if (ownerChangeSeen)
            return;
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            setManagerOwner(reply.arguments().constFirst().toString());
        else if (reply.errorName() == NameHasNoOwner)
            setManagerOwner(QString());
        else
            qCWarning(lcResourceSet, "ResourcePolicy: cannot find the resource manager: %s: %s",
                      qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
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
    call << managerService() << 0u;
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
    registerCall = callManager(QStringLiteral("Register"),
                               { applicationClass, QVariant::fromValue(types), alwaysReply, autoRelease },
                               [this](const QDBusMessage &reply) {
                                   registerCall = nullptr;
                                   const QList<QDBusMessage> overtaking = std::exchange(early, {});
                                   if (reply.type() != QDBusMessage::ReplyMessage) {
                                       // Not the bus saying the manager went away.
                                       refused = reply.service() == managerOwner;
                                       state = State::Unregistered;
                                       return;
                                   }
                                   setId = reply.arguments().value(0).toUInt();
                                   state = State::Registered;
                                   QPointer<ResourceSetPrivate> alive(this);
                                   for (const QDBusMessage &message : overtaking) {
                                       if (!alive)
                                           return;
                                       dispatch(message);
                                   }
                               });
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
                    qCWarning(lcResourceSet, "ResourcePolicy: %s for class \"%s\" failed: %s: %s", qPrintable(method),
                              qPrintable(applicationClass), qPrintable(reply.errorName()),
                              qPrintable(reply.errorMessage()));
                if (done)
                    done(reply);
            });
    return watcher;
}

void ResourceSetPrivate::onManagerSignal(const QDBusMessage &message)
{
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
