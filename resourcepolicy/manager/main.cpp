// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "managerservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <velto/stopsignalnotifier.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The message pattern prefixes every log line with the program's name.
    QCoreApplication::setApplicationName(QStringLiteral("resource-policy-manager"));
    qSetMessagePattern(QStringLiteral("resource-policy-manager: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Arbitrates resources between applications on the session bus as "
                           "com.velto.ResourcePolicy1. Logs what it does to standard error. "
                           "Exits with status 0 when its bus connection closes, or once no set "
                           "has been registered for the idle time; the bus starts it again on demand."));
    parser.addHelpOption();
    const QCommandLineOption idleOption(QStringLiteral("idle-timeout"),
                                        QStringLiteral("Exit after this many seconds without a registered "
                                                       "set; 0: never (default: 60)."),
                                        QStringLiteral("SECONDS"), QStringLiteral("60"));
    parser.addOption(idleOption);
    parser.process(app);
    bool valid = false;
    // toInt clears valid for any text that is not a number. The upper bound of 86400 also keeps
    // idleSeconds * 1000 within int when the idle timer's interval is set.
    const int idleSeconds = parser.value(idleOption).toInt(&valid);
    if (!valid || idleSeconds < 0 || idleSeconds > 24 * 3600) {
        qCCritical(lcManager, "--idle-timeout takes a number of seconds from 0 to 86400");
        return 1;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCCritical(lcManager, "cannot connect to the session bus: %s", qPrintable(bus.lastError().message()));
        return 1;
    }
    // The service lives on main's stack until exec returns, so its exports and bus hooks last as
    // long as the event loop.
    ResourcePolicy::ManagerService service(bus);
    QObject::connect(&service, &ResourcePolicy::ManagerService::busClosed, &app, [] {
        qCInfo(lcManager, "the bus connection closed: exiting");
        QCoreApplication::exit(0);
    });
    // idle can only fire when start armed the timer, that is, for an idle time above 0.
    QObject::connect(&service, &ResourcePolicy::ManagerService::idle, &app, [idleSeconds] {
        qCInfo(lcManager, "no set for %d s: exiting", idleSeconds);
        QCoreApplication::exit(0);
    });
    QString error;
    // start fails when another connection already owns the service name; the bus does not queue
    // this manager behind it.
    if (!service.start(idleSeconds, &error)) {
        qCCritical(lcManager, "%s", qPrintable(error));
        return 1;
    }

    // Stopped with SIGTERM or SIGINT, the manager returns from main like
    // on any other ending, with status 0 and exit-time checks run.
    Velto::StopSignalNotifier stopSignals;
    // The stop-signal notifier is set up only after the name is claimed. Failing here still exits
    // with status 1 and no event loop.
    if (!stopSignals.isActive()) {
        qCCritical(lcManager, "%s", qPrintable(stopSignals.errorString()));
        return 1;
    }
    QObject::connect(&stopSignals, &Velto::StopSignalNotifier::activated, &app, [] {
        qCInfo(lcManager, "stopping");
        QCoreApplication::quit();
    });

    // The log line shows the connection's unique name, which clients see as the sender of the
    // manager's signals.
    qCInfo(lcManager, "serving on %s", qPrintable(bus.baseService()));
    return app.exec();
}
