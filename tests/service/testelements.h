// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TESTELEMENTS_H
#define TESTELEMENTS_H

#include <QStringList>

#include <gst/gst.h>

// In-process stand-ins for the camera elements, registered under the real
// factory names. They log property changes and state transitions in order and
// count their live instances, so that tests can see leaks and failures.
namespace TestElements {

void registerElements();

QStringList &log();
int liveInstances();

// Behaviour switches; reset() restores the defaults.
extern bool sinkHasPad;
extern bool sourceFailsToStart;
void reset();

// Hides a factory from the registry for the object's lifetime.
class HiddenFactory
{
public:
    explicit HiddenFactory(const char *name);
    ~HiddenFactory();

private:
    GstPluginFeature *m_feature;
};

} // namespace TestElements

#endif // TESTELEMENTS_H
