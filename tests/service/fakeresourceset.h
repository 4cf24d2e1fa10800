// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FAKERESOURCESET_H
#define FAKERESOURCESET_H

#include <resourcepolicy/resourceset.h>

namespace ResourcePolicy {

// Stands in for the resource policy library: records what the set is asked
// to do; tests emit the set's signals themselves.
class ResourceSetPrivate
{
public:
    static ResourceSetPrivate *of(ResourceSet *set) { return set->d.data(); }

    QString applicationClass;
    bool alwaysReply = false;
    bool autoRelease = false;
    QList<ResourceType> resources;
    int initCount = 0;
    int acquireCount = 0;
    int releaseCount = 0;
};

} // namespace ResourcePolicy

#endif // FAKERESOURCESET_H
