// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "managerservice.h"

#include <QDBusConnectionInterface>
#include <QStringList>

#include <algorithm>

#include <velto/busguard.h>

Q_LOGGING_CATEGORY(lcManager, "velto.resourcepolicy.manager", QtInfoMsg)

namespace ResourcePolicy {

namespace {

// Only NameOwnerChanged sent by the bus itself is trusted; any other sender of that signal is
// ignored in onNameOwnerChanged.
const QString BusService = QStringLiteral("org.freedesktop.DBus");

QList<uint> typeList(quint32 mask)
{
    QList<uint> types;
    // Bits above Protocol::MaxResourceType are not listed. For example, mask 0b1010 gives [1, 3].
    for (uint type = 0; type <= Protocol::MaxResourceType; ++type) {
        if (mask & (1u << type))
            types.append(type);
    }
    return types;
}

// Callers can send megabytes where a short name belongs; the log and the
// error reply show only the start of it.
QString shortened(const QString &text)
{
    constexpr int MaxShown = 64;
    // A 70-character name is shown as its first 64 characters followed by "...".
    return text.size() <= MaxShown ? text : text.left(MaxShown) + QStringLiteral("...");
}

QByteArray describe(quint32 mask)
{
    QStringList names;
    for (uint type : typeList(mask))
        names.append(QString::number(type));
    // For example, mask 0b101 gives "[0,2]".
    return '[' + names.join(QLatin1Char(',')).toLatin1() + ']';
}

} // namespace

ManagerService::ManagerService(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

bool ManagerService::start(int idleSeconds, QString *error)
{
    // A silly call (megabytes of class name, a million types) is refused
    // with an error, before it is unpacked; the manager does not go away
    // for it.
    if (!Velto::acceptEveryMessage(m_bus) || !Velto::connectClosed(m_bus, this, SIGNAL(busClosed()))) {
        *error = QStringLiteral("cannot watch the bus connection");
        return false;
    }
    if (!Velto::refuseLargeMessages(m_bus))
        qCWarning(lcManager, "cannot refuse large messages unread: each is unpacked in full");

    // Every connection that leaves is seen, even one whose sets arrive in
    // the same breath as its departure.
    m_bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus"), BusService,
                  QStringLiteral("NameOwnerChanged"), this,
                  SLOT(onNameOwnerChanged(QString, QString, QString, QDBusMessage)));

    // Only slots marked scriptable become bus methods.
    if (!m_bus.registerObject(Protocol::ObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
        *error = QStringLiteral("cannot export %1").arg(Protocol::ObjectPath);
        return false;
    }
    const QString name = Protocol::ServiceName;
    // DontQueueService makes a second manager fail at once instead of waiting in line for the
    // name.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        m_bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                           QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        *error = QStringLiteral("cannot claim %1: %2").arg(name, reply.error().message());
        return false;
    }
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *error = QStringLiteral("%1 is already owned by another manager").arg(name);
        return false;
    }

    // With an idle time of 0, the interval stays 0 and checkIdle never starts the timer.
    if (idleSeconds > 0) {
        m_idleTimer.setSingleShot(true);
        m_idleTimer.setInterval(idleSeconds * 1000);
        connect(&m_idleTimer, &QTimer::timeout, this, &ManagerService::idle);
        // With no sets yet, the countdown starts at once, so a manager that is started but never
        // used still exits.
        checkIdle();
    }
    return true;
}

uint ManagerService::Register(const QString &applicationClass, const QList<uint> &types,
                              bool alwaysReply, bool autoRelease)
{
    registerSet(applicationClass, types, alwaysReply, autoRelease, false);
    // registerSet marks the reply as delayed, so this 0 is never sent; registerSet, or refuse on
    // error, sends the one answer.
    return 0;
}

uint ManagerService::RegisterWithAdvice(const QString &applicationClass, const QList<uint> &types, bool alwaysReply,
                                        bool autoRelease, QList<uint> &)
{
    registerSet(applicationClass, types, alwaysReply, autoRelease, true);
    // The out-list argument is left unused: the advice is added to the hand-built reply in
    // registerSet.
    return 0;
}

// Answers by itself: the answer must be on its way before the set's first
// Advice, or carry it.
void ManagerService::registerSet(const QString &applicationClass, const QList<uint> &types, bool alwaysReply,
                                 bool autoRelease, bool adviceInReply)
{
    // Marked before any check, so the error reply from refuse, or the hand-built reply below, is
    // the only answer the caller gets.
    setDelayedReply(true);
    int rank = -1;
    quint32 mask = 0;
    if (!readSet(applicationClass, types, &rank, &mask))
        return;

    const QString owner = message().service();
    // Counts only the calling connection's sets; other connections have their own limit.
    if (m_arbiter.setCount(owner) >= MaxSetsPerConnection) {
        refuse(QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"),
               QStringLiteral("a connection may have %1 sets at most").arg(MaxSetsPerConnection));
        return;
    }

    // A set now exists, so the idle countdown stops. Refused calls leave it running.
    m_idleTimer.stop();
    Arbiter::Notices notices;
    const quint32 id = m_arbiter.addSet(owner, rank, mask, alwaysReply, autoRelease, notices);
    qCInfo(lcManager, "register set %u for %s: %s %s%s%s", id, qPrintable(owner), qPrintable(applicationClass),
           describe(mask).constData(), alwaysReply ? " always-reply" : "", autoRelease ? " auto-release" : "");

    // The reply is sent before deliver, so the caller learns the set's number before any signal
    // that names it.
    QDBusMessage reply = message().createReply(id);
    if (adviceInReply) {
        // addSet always appends an Advice for the new set, so the search finds it. Erasing it
        // stops the same advice from also going out as a signal.
        const auto advice = std::find_if(notices.begin(), notices.end(), [id](const Arbiter::Notice &notice) {
            return notice.kind == Arbiter::Notice::Advice && notice.setId == id;
        });
        qCDebug(lcManager, "advise set %u %s in the answer", id, describe(advice->types).constData());
        reply << QVariant::fromValue(typeList(advice->types));
        notices.erase(advice);
    }
    m_bus.send(reply);
    deliver(notices);
}

QList<uint> ManagerService::QueryAdvice(const QString &applicationClass, const QList<uint> &types)
{
    int rank = -1;
    quint32 mask = 0;
    // After an error reply the returned value is not sent.
    if (!readSet(applicationClass, types, &rank, &mask))
        return {};
    // Creates no set. The answer reflects only the current holders.
    const quint32 advice = m_arbiter.advice(rank, mask);
    qCInfo(lcManager, "advise %s on %s %s: %s", qPrintable(message().service()), qPrintable(applicationClass),
           describe(mask).constData(), describe(advice).constData());
    return typeList(advice);
}

void ManagerService::Acquire(uint setId)
{
    if (!isCallersSet(setId))
        return;
    qCInfo(lcManager, "acquire set %u", setId);
    Arbiter::Notices notices;
    m_arbiter.acquire(setId, notices);
    // Logged only; the arbiter's notices already tell the caller whatever they must hear.
    if (m_arbiter.isWaiting(setId))
        qCInfo(lcManager, "set %u waits", setId);
    deliver(notices);
}

void ManagerService::Release(uint setId)
{
    if (!isCallersSet(setId))
        return;
    qCInfo(lcManager, "release set %u", setId);
    Arbiter::Notices notices;
    m_arbiter.release(setId, notices);
    deliver(notices);
}

void ManagerService::Unregister(uint setId)
{
    if (!isCallersSet(setId))
        return;
    qCInfo(lcManager, "unregister set %u", setId);
    Arbiter::Notices notices;
    m_arbiter.removeSet(setId, notices);
    deliver(notices);
    // The last set leaving restarts the idle countdown.
    checkIdle();
}

void ManagerService::onNameOwnerChanged(const QString &name, const QString &, const QString &newOwner,
                                        const QDBusMessage &message)
{
    // Acts only on the bus's own signal, only on departures (the new owner is empty), and only for
    // unique names. Sets are filed under the caller's unique name, so well-known names never own
    // any.
    if (message.service() != BusService || !newOwner.isEmpty() || !name.startsWith(QLatin1Char(':')))
        return;
    Arbiter::Notices notices;
    const int removed = m_arbiter.removeOwner(name, notices);
    // A connection that had no sets is ignored without logging.
    if (removed == 0)
        return;
    qCInfo(lcManager, "%s left the bus: dropped %d set(s)", qPrintable(name), removed);
    deliver(notices);
    checkIdle();
}

bool ManagerService::readSet(const QString &applicationClass, const QList<uint> &types, int *rank, quint32 *mask)
{
    const QString invalidArgs = Protocol::ErrorInvalidArgs;
    *rank = Arbiter::rank(applicationClass);
    if (*rank < 0)
        return refuse(invalidArgs, QStringLiteral("unknown application class \"%1\"").arg(shortened(applicationClass)));
    if (types.isEmpty())
        return refuse(invalidArgs, QStringLiteral("empty resource list"));
    *mask = 0;
    for (uint type : types) {
        // Any type above the maximum refuses the whole list. Duplicate types collapse into one
        // bit, so [1, 1] asks for type 1 once.
        if (type > Protocol::MaxResourceType)
            return refuse(invalidArgs,
                          QStringLiteral("resource type %1 is outside 0-%2").arg(type).arg(Protocol::MaxResourceType));
        *mask |= 1u << type;
    }
    return true;
}

bool ManagerService::refuse(const QString &errorName, const QString &text)
{
    qCInfo(lcManager, "refuse %s from %s: %s", qPrintable(message().member()), qPrintable(message().service()),
           qPrintable(text));
    // Returns false so that callers can write `return refuse(...)`.
    sendErrorReply(errorName, text);
    return false;
}

bool ManagerService::isCallersSet(uint setId)
{
    // A set of another connection and an unknown number get the same error.
    if (m_arbiter.contains(setId) && m_arbiter.owner(setId) == message().service())
        return true;
    return refuse(Protocol::ErrorUnknownSet, QStringLiteral("no set %1 belongs to this connection").arg(setId));
}

void ManagerService::checkIdle()
{
    // Starts only when no set is left and an idle time was given.
    if (m_arbiter.isEmpty() && m_idleTimer.interval() > 0)
        m_idleTimer.start();
}

void ManagerService::deliver(const Arbiter::Notices &notices)
{
    const QString path = Protocol::ObjectPath;
    const QString interface = Protocol::Interface;
    for (const Arbiter::Notice &notice : notices) {
        // The owner is read when the notice is sent. forget adds no notice for the set it drops,
        // so each notice names a registered set.
        const QString owner = m_arbiter.owner(notice.setId);
        QDBusMessage signal;
        switch (notice.kind) {
        case Arbiter::Notice::Granted:
            qCInfo(lcManager, "grant set %u %s", notice.setId, describe(notice.types).constData());
            // A targeted signal goes only to the connection that owns the set.
            signal = QDBusMessage::createTargetedSignal(owner, path, interface, Protocol::GrantedSignal);
            signal << notice.setId << QVariant::fromValue(typeList(notice.types));
            break;
        case Arbiter::Notice::Denied:
            qCInfo(lcManager, "deny set %u", notice.setId);
            signal = QDBusMessage::createTargetedSignal(owner, path, interface, Protocol::DeniedSignal);
            signal << notice.setId;
            break;
        case Arbiter::Notice::Lost:
            qCInfo(lcManager, "set %u lost its resources", notice.setId);
            signal = QDBusMessage::createTargetedSignal(owner, path, interface, Protocol::LostSignal);
            signal << notice.setId;
            break;
        case Arbiter::Notice::Advice:
            qCDebug(lcManager, "advise set %u %s", notice.setId, describe(notice.types).constData());
            signal = QDBusMessage::createTargetedSignal(owner, path, interface, Protocol::AdviceSignal);
            signal << notice.setId << QVariant::fromValue(typeList(notice.types));
            break;
        }
        m_bus.send(signal);
    }
}

} // namespace ResourcePolicy
