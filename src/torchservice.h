// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TORCHSERVICE_H
#define TORCHSERVICE_H

#include <QString>

// Where the torch service registers its object on the session bus, for the
// service and its clients; the interface name comes with the service's class.
namespace TorchService {

inline const QString Name = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString Path = QStringLiteral("/com/velto/settings/system/flashlight");

} // namespace TorchService

#endif // TORCHSERVICE_H
