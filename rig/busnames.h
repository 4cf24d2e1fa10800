#ifndef BUSNAMES_H
#define BUSNAMES_H

#include <QString>

// The torch service's bus names, and the resource policy manager's.
inline const QString ServiceName = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString ObjectPath = QStringLiteral("/com/velto/settings/system/flashlight");
inline const QString Interface = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString ManagerName = QStringLiteral("com.velto.ResourcePolicy1");
inline const QString ManagerPath = QStringLiteral("/com/velto/ResourcePolicy1");
inline const QString ManagerInterface = QStringLiteral("com.velto.ResourcePolicy1.Manager");

#endif // BUSNAMES_H
