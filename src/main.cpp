// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlightservice.h"
#include "torchservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

#include <velto/busguard.h>

namespace {

// The biggest message the service gets in its work, an advice from the
// resource policy manager or a name change from the bus, stays well under
// 1 KiB; a peer that sends more than this is not talking to us in earnest.
constexpr long MaxIncomingMessage = 64 * 1024;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velto-settings-system-flashlight"));

    QDBusConnection bus = QDBusConnection::sessionBus();
    // Set before anything is sent or received.
    Velto::limitIncomingMessages(bus, MaxIncomingMessage);
    // Without its bus nobody could put the torch out: end the run, which
    // puts it out, and let activation start a fresh process.
    Velto::connectClosed(bus, &app, SLOT(quit()));

    FlashlightService service;

    const bool objectRegistered = bus.registerObject(TorchService::Path, &service, QDBusConnection::ExportAllContents);
    const bool serviceRegistered = bus.registerService(TorchService::Name);

    // Category "default", no source context: the same in every build type.
    const QMessageLogger logger(nullptr, 0, nullptr);
    int status;
    if (objectRegistered && serviceRegistered) {
        status = app.exec();
        if (!bus.isConnected())
            logger.warning() << "lost the session bus connection";
        bus.unregisterService(TorchService::Name);
    } else {
        logger.warning() << Q_FUNC_INFO << "CRITICAL: unable to register"
                         << "sync service:" << TorchService::Name << "object path:" << TorchService::Path;
        status = 1;
        if (serviceRegistered)
            bus.unregisterService(TorchService::Name);
    }
    if (objectRegistered)
        bus.unregisterObject(TorchService::Path, QDBusConnection::UnregisterNode);

    return status;
}
