// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlightclient.h"

#include <QQmlEngine>
#include <QQmlExtensionPlugin>

// Qt 5 registers the module's types here; Qt 6 from their QML_ marks.
class FlashlightPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterSingletonType<FlashlightClient>(
                uri, 1, 0, "Flashlight", [](QQmlEngine *, QJSEngine *) -> QObject * { return new FlashlightClient; });
    }
};

#include "flashlightplugin.moc"
