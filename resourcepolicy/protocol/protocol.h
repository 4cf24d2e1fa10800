// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_PROTOCOL_H
#define RESOURCEPOLICY_PROTOCOL_H

#include <QString>
#include <QStringList>

/*
 * The manager's bus interface and the application classes it ranks, for
 * everything that speaks to it or stands in for it: the client library, the
 * manager, resource-policy-client, flashlightctl doctor, the rig and the
 * tests.
 */

// The interface as a literal, for the manager's class info: moc reads no
// variables.
#define RESOURCEPOLICY_MANAGER_INTERFACE "com.velto.ResourcePolicy1.Manager"

namespace ResourcePolicy {
namespace Protocol {

inline const QString ServiceName = QStringLiteral("com.velto.ResourcePolicy1");
inline const QString ObjectPath = QStringLiteral("/com/velto/ResourcePolicy1");
inline const QString Interface = QStringLiteral(RESOURCEPOLICY_MANAGER_INTERFACE);

// Its methods and signals. RegisterWithAdvice is Register answered with the
// new set's first advice as well, for a client whose event loop does not
// run yet; QueryAdvice answers with the advice a set of a class and types
// would get, without one, for a client that only looks. A manager of
// another platform may know only Register.
inline const QString RegisterMethod = QStringLiteral("Register");
inline const QString RegisterWithAdviceMethod = QStringLiteral("RegisterWithAdvice");
inline const QString QueryAdviceMethod = QStringLiteral("QueryAdvice");
inline const QString AcquireMethod = QStringLiteral("Acquire");
inline const QString ReleaseMethod = QStringLiteral("Release");
inline const QString UnregisterMethod = QStringLiteral("Unregister");
inline const QString AdviceSignal = QStringLiteral("Advice");
inline const QString GrantedSignal = QStringLiteral("Granted");
inline const QString DeniedSignal = QStringLiteral("Denied");
inline const QString LostSignal = QStringLiteral("Lost");

inline const QString ErrorInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
inline const QString ErrorUnknownSet = QStringLiteral("com.velto.ResourcePolicy1.Error.UnknownSet");

// Resource types on the wire are bit positions of a 32-bit mask.
constexpr unsigned MaxResourceType = 31;

// The application classes; any other is refused.
inline const QString CallClass = QStringLiteral("call");
inline const QString CameraClass = QStringLiteral("camera");
inline const QString PlayerClass = QStringLiteral("player");
inline const QString BackgroundClass = QStringLiteral("background");

// Strongest first: a set takes its resources from sets of lower classes,
// and on equal rank the earlier holder keeps them.
inline QStringList classesByRank()
{
    return { CallClass, CameraClass, PlayerClass, BackgroundClass };
}

} // namespace Protocol
} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_PROTOCOL_H
