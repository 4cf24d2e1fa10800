#include "commands.h"

#include "ctl.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace Ctl {

namespace {

// A service that D-Bus has just started answers false until the resource
// policy manager has told it that the camera is free.
constexpr int StartupPatienceMs = 3000;
constexpr int RetryIntervalMs = 100;

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

std::optional<bool> call(const QDBusConnection &bus, const QDBusMessage &message, int timeoutMs)
{
    const QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
    const std::optional<bool> answer = boolAnswer(reply);
    if (!answer)
        complain(QStringLiteral("%1 on %2 failed: %3").arg(message.member(), message.service(), describeError(reply)));
    return answer;
}

std::optional<bool> flashlightOn(const QDBusConnection &bus)
{
    return call(bus, propertyGet(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOn")),
                ServiceTimeoutMs);
}

int signalPipe[2];

void onStopSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Quits the application on SIGINT or SIGTERM, from the event loop.
bool quitOnStopSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Prints the torch state, then every change the service reports.
class Watcher : public QObject
{
    Q_OBJECT
public:
    void readInitialState(const QDBusConnection &bus)
    {
        const QDBusMessage get = propertyGet(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOn"));
        auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(get, ServiceTimeoutMs), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            // Once a change has been printed, this answer may be older.
            if (m_changed)
                return;
            const std::optional<bool> on = boolAnswer(call->reply());
            if (on)
                say(onOff(*on));
            else
                complain(QStringLiteral("cannot read the torch state (%1); waiting for changes")
                                 .arg(describeError(call->reply())));
        });
    }

public Q_SLOTS:
    void changed(bool on)
    {
        m_changed = true;
        say(onOff(on));
    }

private:
    bool m_changed = false;
};

} // namespace

int status(QDBusConnection bus)
{
    const std::optional<bool> on = flashlightOn(bus);
    if (!on)
        return ServiceUnreachable;
    say(onOff(*on));
    return *on ? Success : No;
}

int toggle(QDBusConnection bus)
{
    const std::optional<bool> wasRunning =
            call(bus, busDaemonCall(QStringLiteral("NameHasOwner"), { ServiceName }), BusTimeoutMs);
    const std::optional<bool> wasOn = wasRunning ? flashlightOn(bus) : std::nullopt;
    if (!wasOn)
        return ServiceUnreachable;

    const QDBusMessage request = QDBusMessage::createMethodCall(ServiceName, ObjectPath, Interface,
                                                                QStringLiteral("toggleFlashlight"));
    const QDeadlineTimer patience(*wasRunning ? 0 : StartupPatienceMs);
    for (;;) {
        const std::optional<bool> started = call(bus, request, ServiceTimeoutMs);
        if (!started)
            return ServiceUnreachable;
        if (*started)
            break;
        if (patience.hasExpired()) {
            say(QStringLiteral("Nothing changed: the service cannot have the camera now (another application "
                               "holds it, or the resource policy manager has not answered), or a request "
                               "still waiting for it was withdrawn. 'flashlightctl doctor' tells more."));
            return No;
        }
        QThread::msleep(RetryIntervalMs);
    }
    say(*wasOn ? QStringLiteral("Torch switched off.")
               : QStringLiteral("Torch asked for: it lights once the resource policy manager grants the camera."));
    return Success;
}

int watch(QDBusConnection bus)
{
    Watcher watcher;
    if (!bus.connect(ServiceName, ObjectPath, Interface, QStringLiteral("flashlightOnChanged"), &watcher,
                     SLOT(changed(bool)))) {
        complain(QStringLiteral("cannot listen to the torch service: %1").arg(bus.lastError().message()));
        return ServiceUnreachable;
    }
    if (!quitOnStopSignals()) {
        complain(QStringLiteral("cannot catch SIGINT and SIGTERM: %1").arg(qt_error_string()));
        return No;
    }
    watcher.readInitialState(bus);
    return QCoreApplication::exec();
}

} // namespace Ctl

#include "commands.moc"
