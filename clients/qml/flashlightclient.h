// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCLIENT_H
#define FLASHLIGHTCLIENT_H

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqml.h>

#include <functional>

class QDBusPendingCall;

/*
 * The torch service as a shell or a settings page shows it, the singleton
 * Flashlight of Velto.Flashlight: whether the torch is lit, whether this
 * device can light it, and a toggle.
 *
 * Nothing here waits: every question to the bus is asynchronous, and the
 * LEDs are looked for on a worker thread. Nothing here starts the service
 * but toggle(): its state is asked only of a running service, at its
 * unique name, and followed from its signals and its owner on the bus.
 */
class FlashlightClient : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Flashlight)
    QML_SINGLETON
    // Whether the torch is lit: the service's flashlightOn; false while no
    // service runs.
    Q_PROPERTY(bool on READ isOn NOTIFY onChanged)
    // Whether toggle() can light the torch: the service is installed (the
    // bus can start it) or running, and this device has a torch LED, chosen
    // as the camera plug-in chooses it.
    Q_PROPERTY(bool available READ isAvailable NOTIFY availableChanged)
    // Why it is not available, for a page to say.
    Q_PROPERTY(Status status READ status NOTIFY availableChanged)

public:
    enum Status {
        // The first answers are still on their way: whether the service
        // is installed or running, whether there is a torch and, from a
        // running service, whether it is lit.
        Checking,
        Available,
        NoTorch,
        NoService,
    };
    Q_ENUM(Status)

    explicit FlashlightClient(QObject *parent = nullptr);
    ~FlashlightClient() override;

    bool isOn() const { return m_on; }
    bool isAvailable() const { return m_status == Available; }
    Status status() const { return m_status; }

    // Asks the service, started by the bus if need be, to switch the torch,
    // once; its answer comes with toggleFinished().
    Q_INVOKABLE void toggle();

Q_SIGNALS:
    void onChanged();
    void availableChanged();
    // Whether the service started a change; false when it refused (a camera
    // application holds the camera) or could not be reached.
    void toggleFinished(bool started);

private Q_SLOTS:
    void flashlightOnChanged(bool newOn, const QDBusMessage &message);
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated,
                           const QDBusMessage &message);

private:
    void setOwner(const QString &owner);
    void setOn(bool on);
    void askOwner();
    void askOn();
    void askActivatable();
    void findTorch();
    void updateStatus();
    void whenAnswered(const QDBusPendingCall &call, std::function<void(const QDBusMessage &)> answered);

    QDBusConnection m_bus;
    // The service's unique name; empty while it has none.
    QString m_owner;
    // Counts the owners seen, so that an answer about an older one is
    // dropped.
    quint64 m_ownerSerial = 0;
    bool m_activatable = false;
    bool m_activatableKnown = false;
    bool m_torch = false;
    bool m_torchKnown = false;
    bool m_on = false;
    // The first owner's torch is known, from its answer or its absence.
    bool m_onKnown = false;
    Status m_status = Checking;
};

#endif // FLASHLIGHTCLIENT_H
