// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlight.h"
#include "flashlightservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>

#include <velto/busguard.h>

#include <gst/gst.h>

#include <thread>

namespace {

// Qt sends the class's own change signal but not the standard one, by which
// clients that cache properties (GDBus and sd-bus proxies) learn of a
// change: they would show the torch out for good. The class's signal also
// comes when the torch was out already; the standard one says a change.
void announcePropertyChanges(FlashlightService *service, QDBusConnection bus)
{
    QObject::connect(
            service, &FlashlightService::flashlightOnChanged, service,
            [bus, announced = service->flashlightOn()](bool newOn) mutable {
                if (newOn == announced)
                    return;
                announced = newOn;
                QDBusMessage changed = QDBusMessage::createSignal(Flashlight::ObjectPath,
                                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                                  QStringLiteral("PropertiesChanged"));
                changed << Flashlight::Interface << QVariantMap{ { Flashlight::OnProperty, newOn } } << QStringList();
                bus.send(changed);
            });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velto-settings-system-flashlight"));
    // GStreamer starts, and reads its plug-in registry, on the side while
    // the service waits for the resource policy manager's first answer;
    // the service's own gst_init() then finds it done.
    std::thread gstreamer([] { gst_init(nullptr, nullptr); });

    // Category "default", no source context: the same in every build type.
    const QMessageLogger logger(nullptr, 0, nullptr);

    QDBusConnection bus = QDBusConnection::sessionBus();
    // Set before anything is sent or received: whatever a client sends is
    // answered, if only with an error, and the torch stays as it was.
    // Without its bus nobody could put the torch out: end the run, which
    // puts it out, and let activation start a fresh process. Both fail only
    // without a connection, where registering fails too; a service that
    // could not hear its bus close is not run either way.
    const bool guarded = Velto::acceptEveryMessage(bus) && Velto::connectClosed(bus, &app, SLOT(quit()));
    // Calls bigger than any real one cost their size, not seconds of work.
    if (guarded && !Velto::refuseLargeMessages(bus))
        logger.warning() << "cannot refuse large messages unread: each is unpacked in full";

    FlashlightService service;
    announcePropertyChanges(&service, bus);

    const bool objectRegistered =
            bus.registerObject(Flashlight::ObjectPath, &service, QDBusConnection::ExportAllContents);
    const bool serviceRegistered = bus.registerService(Flashlight::ServiceName);

    int status;
    if (guarded && objectRegistered && serviceRegistered) {
        status = app.exec();
        if (!bus.isConnected())
            logger.warning() << "lost the session bus connection";
        bus.unregisterService(Flashlight::ServiceName);
    } else {
        logger.warning() << Q_FUNC_INFO << "CRITICAL: unable to register"
                         << "sync service:" << Flashlight::ServiceName << "object path:" << Flashlight::ObjectPath;
        status = 1;
        if (serviceRegistered)
            bus.unregisterService(Flashlight::ServiceName);
    }
    if (objectRegistered)
        bus.unregisterObject(Flashlight::ObjectPath, QDBusConnection::UnregisterNode);

    gstreamer.join();
    return status;
}
