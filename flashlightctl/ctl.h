// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCTL_CTL_H
#define FLASHLIGHTCTL_CTL_H

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcCtl)

// What every command of flashlightctl shares: exit codes, output, the bus.
namespace Ctl {

enum ExitCode {
    Success = 0,        // toggled, lit, nothing in the way, watch stopped by a signal
    No = 1,             // not toggled, not lit, something in the way
    UsageError = 2,
    ServiceUnreachable = 3,
    NoSessionBus = 4,
};

// The bus daemon and logind answer at once; the service may first have to
// be started by D-Bus activation.
constexpr int BusTimeoutMs = 3000;
constexpr int ServiceTimeoutMs = 10000;

extern const QString SessionBusHint;

// One line on stdout, flushed, so that a pipe sees it at once.
void say(const QString &line);
// "flashlightctl: <text>" on stderr.
void complain(const QString &text);

/*
 * What came from outside (a path, a file, an environment, a peer's error),
 * made safe to print: valid UTF-8 stays as it is, except a backslash and
 * every character that moves the cursor or changes the terminal, which
 * appear as C escapes: a backslash and "n", "x1b" or "u202e"; a byte that
 * is not UTF-8 as a backslash and "xNN". A line printed cannot forge another.
 */
QString shown(const QByteArray &bytes);
QString shown(const QString &text);

/*
 * The session bus, or a disconnected connection. Either way without it,
 * noBus is told what is wrong; when the bus daemon does not answer within
 * BusTimeoutMs, that happens on another thread and the process then exits
 * with NoSessionBus.
 */
QDBusConnection connectSessionBus(const std::function<void(const QString &problem)> &noBus);

QDBusMessage propertyGet(const QString &service, const QString &path, const QString &interface,
                         const QString &property);
// The one boolean of a reply (also inside a variant, as Get answers it).
std::optional<bool> boolAnswer(const QDBusMessage &reply);
QString describeError(const QDBusMessage &reply);

// Neither running nor activatable, in the user's terms.
QString serviceNotThere();
// Why a call to the torch service failed, in the user's terms.
QString serviceProblem(const QDBusError &error);

} // namespace Ctl

#endif // FLASHLIGHTCTL_CTL_H
