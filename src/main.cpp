#include "busconnection.h"
#include "flashlightservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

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
    BusConnection::limitIncomingMessages(bus, MaxIncomingMessage);
    // Without its bus nobody could put the torch out: end the run, which
    // puts it out, and let activation start a fresh process.
    BusConnection::connectClosed(bus, &app, SLOT(quit()));

    FlashlightService service;

    const QString serviceName = QStringLiteral("com.velto.settings.system.flashlight");
    const QString objectPath = QStringLiteral("/com/velto/settings/system/flashlight");

    const bool objectRegistered =
            bus.registerObject(objectPath, &service, QDBusConnection::ExportAllContents);
    const bool serviceRegistered = bus.registerService(serviceName);

    // Category "default", no source context: the same in every build type.
    const QMessageLogger logger(nullptr, 0, nullptr);
    int status;
    if (objectRegistered && serviceRegistered) {
        status = app.exec();
        if (!bus.isConnected())
            logger.warning() << "lost the session bus connection";
        bus.unregisterService(serviceName);
    } else {
        logger.warning() << Q_FUNC_INFO << "CRITICAL: unable to register"
                         << "sync service:" << serviceName << "object path:" << objectPath;
        status = 1;
        if (serviceRegistered)
            bus.unregisterService(serviceName);
    }
    if (objectRegistered)
        bus.unregisterObject(objectPath, QDBusConnection::UnregisterNode);

    return status;
}
