// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCTL_TORCHSERVICE_H
#define FLASHLIGHTCTL_TORCHSERVICE_H

#include <QString>

// Where the torch service registers its object on the session bus; the
// interface name comes with the proxy, from the service's class.
namespace TorchService {

inline const QString Name = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString Path = QStringLiteral("/com/velto/settings/system/flashlight");

} // namespace TorchService

#endif // FLASHLIGHTCTL_TORCHSERVICE_H
