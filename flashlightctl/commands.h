// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCTL_COMMANDS_H
#define FLASHLIGHTCTL_COMMANDS_H

#include <QDBusConnection>

// The commands that talk to the torch service; each returns the exit code.
namespace Ctl {

int toggle(const QDBusConnection &bus);
int status(const QDBusConnection &bus);
int watch(const QDBusConnection &bus);

} // namespace Ctl

#endif // FLASHLIGHTCTL_COMMANDS_H
