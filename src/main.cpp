#include "flashlightservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velto-settings-system-flashlight"));

    FlashlightService service;

    const QString serviceName = QStringLiteral("com.velto.settings.system.flashlight");
    const QString objectPath = QStringLiteral("/com/velto/settings/system/flashlight");
    QDBusConnection bus = QDBusConnection::sessionBus();

    const bool objectRegistered =
            bus.registerObject(objectPath, &service, QDBusConnection::ExportAllContents);
    const bool serviceRegistered = bus.registerService(serviceName);

    int status;
    if (objectRegistered && serviceRegistered) {
        status = app.exec();
        bus.unregisterService(serviceName);
    } else {
        // Category "default", no source context: the same in every build type.
        QMessageLogger(nullptr, 0, nullptr).warning()
                << Q_FUNC_INFO << "CRITICAL: unable to register"
                << "sync service:" << serviceName << "object path:" << objectPath;
        status = 1;
        if (serviceRegistered)
            bus.unregisterService(serviceName);
    }
    if (objectRegistered)
        bus.unregisterObject(objectPath, QDBusConnection::UnregisterNode);

    return status;
}
