// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHT_H
#define FLASHLIGHT_H

#include <protocol.h>

#include <QString>

// The interface as a literal, for the class info of FlashlightService:
// moc reads no variables.
#define FLASHLIGHT_INTERFACE "com.velto.settings.system.flashlight"

/*
 * The flashlight service as its clients know it, for the service and for
 * them (flashlightctl, the rig, the bench and the tests): where it is on
 * the session bus, and what it asks the resource policy manager for.
 */
namespace Flashlight {

inline const QString ServiceName = QStringLiteral("com.velto.settings.system.flashlight");
inline const QString ObjectPath = QStringLiteral("/com/velto/settings/system/flashlight");
inline const QString Interface = QStringLiteral(FLASHLIGHT_INTERFACE);
// The one property: whether the torch is lit.
inline const QString OnProperty = QStringLiteral("flashlightOn");

// Its resource set: the lowest application class, so that any camera
// application wins, holding one resource, the camera. Resource policy
// libraries name the camera's type differently; its number is what counts.
inline const QString &ResourceClass = ResourcePolicy::Protocol::BackgroundClass;
constexpr unsigned CameraResource = 13;

} // namespace Flashlight

#endif // FLASHLIGHT_H
