#ifndef FLASHLIGHTCTL_CTL_H
#define FLASHLIGHTCTL_CTL_H

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <optional>

// What every command of flashlightctl shares: exit codes, names, output.
namespace Ctl {

enum ExitCode {
    Success = 0,        // toggled, lit, nothing in the way, watch stopped by a signal
    No = 1,             // not toggled, not lit, something in the way
    UsageError = 2,
    ServiceUnreachable = 3,
    NoSessionBus = 4,
};

extern const QString ServiceName;
extern const QString ObjectPath;
extern const QString Interface;

// The bus daemon and logind answer at once; the service may first have to
// be started by D-Bus activation.
constexpr int BusTimeoutMs = 3000;
constexpr int ServiceTimeoutMs = 10000;

// One line on stdout, flushed, so that a pipe sees it at once.
void say(const QString &line);
// "flashlightctl: <text>" on stderr.
void complain(const QString &text);

QDBusMessage busDaemonCall(const QString &method, const QVariantList &arguments);
QDBusMessage propertyGet(const QString &service, const QString &path, const QString &interface,
                         const QString &property);
// The one boolean of a reply (also inside a variant, as Get answers it).
std::optional<bool> boolAnswer(const QDBusMessage &reply);
QString describeError(const QDBusMessage &reply);

} // namespace Ctl

#endif // FLASHLIGHTCTL_CTL_H
