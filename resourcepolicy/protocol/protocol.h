// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_PROTOCOL_H
#define RESOURCEPOLICY_PROTOCOL_H

// Names of the manager's bus interface, shared by the client library and the
// manager daemon.
namespace ResourcePolicy {
namespace Protocol {

constexpr char ServiceName[] = "com.velto.ResourcePolicy1";
constexpr char ObjectPath[] = "/com/velto/ResourcePolicy1";
constexpr char Interface[] = "com.velto.ResourcePolicy1.Manager";

constexpr char ErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char ErrorUnknownSet[] = "com.velto.ResourcePolicy1.Error.UnknownSet";

// Resource types on the wire are bit positions of a 32-bit mask.
constexpr unsigned MaxResourceType = 31;

} // namespace Protocol
} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_PROTOCOL_H
