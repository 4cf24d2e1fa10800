#include "managerservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("resource-policy-manager"));
    qSetMessagePattern(QStringLiteral("resource-policy-manager: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Arbitrates resources between applications on the session bus as "
        "com.velto.ResourcePolicy1. Logs what it does to standard error."));
    parser.addHelpOption();
    parser.process(app);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCritical("cannot connect to the session bus: %s", qPrintable(bus.lastError().message()));
        return 1;
    }
    ResourcePolicy::ManagerService service(bus);
    QString error;
    if (!service.start(&error)) {
        qCritical("%s", qPrintable(error));
        return 1;
    }
    qInfo("serving on %s", qPrintable(bus.baseService()));
    return app.exec();
}
