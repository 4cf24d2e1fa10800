#include "managerservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2];

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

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

    // Stopped with SIGTERM or SIGINT, the manager returns from main like
    // on any other ending, with status 0 and exit-time checks run.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        qCritical("cannot make the signal pipe: %s", std::strerror(errno));
        return 1;
    }
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        stopNotifier.setEnabled(false);
        qInfo("stopping");
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    qInfo("serving on %s", qPrintable(bus.baseService()));
    return app.exec();
}
