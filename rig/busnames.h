// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef BUSNAMES_H
#define BUSNAMES_H

#include "torchservice.h"

#include <QString>

// The torch service's bus names, and the resource policy manager's.
inline const QString &ServiceName = TorchService::Name;
inline const QString &ObjectPath = TorchService::Path;
inline const QString Interface = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString ManagerName = QStringLiteral("com.velto.ResourcePolicy1");
inline const QString ManagerPath = QStringLiteral("/com/velto/ResourcePolicy1");
inline const QString ManagerInterface = QStringLiteral("com.velto.ResourcePolicy1.Manager");

#endif // BUSNAMES_H
