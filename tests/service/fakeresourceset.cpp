// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fakeresourceset.h"

namespace ResourcePolicy {

// Stores the class and both flags in the private data; nothing here contacts a manager, so
// construction cannot fail.
ResourceSet::ResourceSet(const QString &applicationClass, QObject *parent, bool alwaysReply,
                         bool autoRelease)
    : QObject(parent)
    , d(new ResourceSetPrivate)
{
    d->applicationClass = applicationClass;
    d->alwaysReply = alwaysReply;
    d->autoRelease = autoRelease;
}

ResourceSet::~ResourceSet() = default;

void ResourceSet::addResource(ResourceType type)
{
    // Appends without checking for duplicates, so adding the same type twice leaves two entries.
    d->resources.append(type);
}

bool ResourceSet::initAndConnect()
{
    // Each call bumps its own counter and reports success, as acquire and release below also do,
    // with no other state changed.
    ++d->initCount;
    return true;
}

bool ResourceSet::acquire()
{
    ++d->acquireCount;
    return true;
}

bool ResourceSet::release()
{
    ++d->releaseCount;
    return true;
}

} // namespace ResourcePolicy
