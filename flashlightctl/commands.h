#ifndef FLASHLIGHTCTL_COMMANDS_H
#define FLASHLIGHTCTL_COMMANDS_H

#include <QDBusConnection>

// The commands that talk to the torch service; each returns the exit code.
namespace Ctl {

int toggle(QDBusConnection bus);
int status(QDBusConnection bus);
int watch(QDBusConnection bus);

} // namespace Ctl

#endif // FLASHLIGHTCTL_COMMANDS_H
