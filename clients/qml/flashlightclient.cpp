// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlightclient.h"

#include "flashlight.h"
#include "torchled.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QThreadPool>

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");
const QString BusInterface = QStringLiteral("org.freedesktop.DBus");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QDBusMessage busCall(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, BusPath, BusInterface, method);
    call.setArguments(arguments);
    return call;
}

// Reads sysfs, and libudev's view of it: never on the GUI thread.
bool hasTorch()
{
    GError *error = nullptr;
    TorchLedSet *set = torch_led_set_find(&error);
    g_clear_error(&error);
    if (!set)
        return false;
    torch_led_set_free(set);
    return true;
}

} // namespace

FlashlightClient::FlashlightClient(QObject *parent)
    : QObject(parent)
    , m_bus(QDBusConnection::sessionBus())
{
    // Watched before the first question, so that no change of owner falls
    // between its answer and the watch.
    auto *watcher =
            new QDBusServiceWatcher(Flashlight::ServiceName, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                setOwner(newOwner);
                // A service that left may have been removed with its package.
                if (newOwner.isEmpty())
                    askActivatable();
            });
    // From any sender, checked against the owner here: given the service's
    // name, Qt would ask the bus for its owner and wait for the answer.
    m_bus.connect(QString(), Flashlight::ObjectPath, Flashlight::Interface, QStringLiteral("flashlightOnChanged"), this,
                  SLOT(flashlightOnChanged(bool, QDBusMessage)));
    m_bus.connect(QString(), Flashlight::ObjectPath, PropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
    askOwner();
    askActivatable();
    findTorch();
}

FlashlightClient::~FlashlightClient() = default;

void FlashlightClient::toggle()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(Flashlight::ServiceName, Flashlight::ObjectPath,
                                                             Flashlight::Interface, QStringLiteral("toggleFlashlight"));
    whenAnswered(m_bus.asyncCall(call), [this](const QDBusMessage &reply) {
        Q_EMIT toggleFinished(reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool());
    });
}

void FlashlightClient::flashlightOnChanged(bool newOn, const QDBusMessage &message)
{
    if (!m_owner.isEmpty() && message.service() == m_owner)
        setOn(newOn);
}

void FlashlightClient::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                         const QStringList &invalidated, const QDBusMessage &message)
{
    if (m_owner.isEmpty() || message.service() != m_owner || interface != Flashlight::Interface)
        return;
    const auto on = changed.constFind(Flashlight::OnProperty);
    if (on != changed.constEnd())
        setOn(on->toBool());
    else if (invalidated.contains(Flashlight::OnProperty))
        askOn();
}

void FlashlightClient::setOwner(const QString &owner)
{
    m_owner = owner;
    ++m_ownerSerial;
    // A new service starts with the torch out; a gone one leaves it out
    // (the LED guard sees to it).
    setOn(false);
    if (owner.isEmpty())
        m_onKnown = true;
    else
        askOn();
    updateStatus();
}

void FlashlightClient::setOn(bool on)
{
    if (m_on == on)
        return;
    m_on = on;
    Q_EMIT onChanged();
}

void FlashlightClient::askOwner()
{
    const quint64 serial = m_ownerSerial;
    whenAnswered(m_bus.asyncCall(busCall(QStringLiteral("GetNameOwner"), { Flashlight::ServiceName })),
                 [this, serial](const QDBusMessage &reply) {
                     // A change of owner seen since is newer than this answer.
                     if (serial == m_ownerSerial)
                         setOwner(reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString()
                                                                             : QString());
                 });
}

// Asked of the running service at its unique name, which never starts one.
void FlashlightClient::askOn()
{
    QDBusMessage call =
            QDBusMessage::createMethodCall(m_owner, Flashlight::ObjectPath, PropertiesInterface, QStringLiteral("Get"));
    call << Flashlight::Interface << Flashlight::OnProperty;
    call.setAutoStartService(false);
    const quint64 serial = m_ownerSerial;
    whenAnswered(m_bus.asyncCall(call), [this, serial](const QDBusMessage &reply) {
        // The service's signals before this answer are older than it, and
        // those after it newer; an error leaves what they said.
        if (serial != m_ownerSerial)
            return;
        if (reply.type() == QDBusMessage::ReplyMessage)
            setOn(reply.arguments().value(0).value<QDBusVariant>().variant().toBool());
        m_onKnown = true;
        updateStatus();
    });
}

void FlashlightClient::askActivatable()
{
    whenAnswered(m_bus.asyncCall(busCall(QStringLiteral("ListActivatableNames"))), [this](const QDBusMessage &reply) {
        m_activatable = reply.type() == QDBusMessage::ReplyMessage
                && reply.arguments().value(0).toStringList().contains(Flashlight::ServiceName);
        m_activatableKnown = true;
        updateStatus();
    });
}

void FlashlightClient::findTorch()
{
    QPointer<FlashlightClient> self(this);
    QThreadPool::globalInstance()->start([self] {
        const bool found = hasTorch();
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
                app,
                [self, found] {
                    if (!self)
                        return;
                    self->m_torch = found;
                    self->m_torchKnown = true;
                    self->updateStatus();
                },
                Qt::QueuedConnection);
    });
}

void FlashlightClient::updateStatus()
{
    // Settled once, so that a page shows no flicker of a torch out that
    // is lit; later owners change only what they change.
    Status status = Checking;
    if (!m_onKnown || !m_torchKnown)
        status = Checking;
    else if (!m_torch)
        status = NoTorch;
    else if (!m_owner.isEmpty() || m_activatable)
        status = Available;
    else if (m_activatableKnown)
        status = NoService;
    if (status == m_status)
        return;
    m_status = status;
    Q_EMIT availableChanged();
}

void FlashlightClient::whenAnswered(const QDBusPendingCall &call, std::function<void(const QDBusMessage &)> answered)
{
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, answered] {
        answered(watcher->reply());
        watcher->deleteLater();
    });
}
