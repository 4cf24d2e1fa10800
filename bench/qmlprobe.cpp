// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * flashlight-bench-qml MODE: the QML programs the bench times.
 *   bare     a bare QML program: loads an Item and ends;
 *   module   the same importing Velto.Flashlight and reading Flashlight.on;
 *   settled  the same, ending once the singleton's first answers are in;
 *   page     shows the settings page and prints, with CLOCK_MONOTONIC in
 *            ns, "signal NS" when a plain Qt D-Bus slot of this process gets
 *            flashlightOnChanged and "page NS" when the page's switch
 *            changes, after "ready" once the page has settled; until killed.
 */
#include "flashlight.h"
#include "measures.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>

#include <cstdio>
#include <cstring>

namespace {

const char Bare[] = "import QtQuick 2.15\nItem {}\n";
const char Module[] = "import QtQuick 2.15\nimport Velto.Flashlight 1.0\nItem { property bool on: Flashlight.on }\n";
const char Settled[] = "import QtQuick 2.15\nimport Velto.Flashlight 1.0\n"
                       "Item {\n"
                       "    property bool on: Flashlight.on\n"
                       "    readonly property bool settled: Flashlight.status !== Flashlight.Checking\n"
                       "    onSettledChanged: Qt.quit()\n"
                       "}\n";
const char Page[] = "import QtQuick 2.15\nimport QtQuick.Window 2.15\nimport Velto.Flashlight 1.0\n"
                    "Window {\n"
                    "    readonly property bool settled: Flashlight.status !== Flashlight.Checking\n"
                    "    width: 360; height: 120; visible: true\n"
                    "    FlashlightPage { objectName: \"page\"; anchors.fill: parent }\n"
                    "}\n";

void say(const char *what)
{
    std::printf("%s %lld\n", what, static_cast<long long>(Measures::now()));
    std::fflush(stdout);
}

// What the page mode reports; the signal as a plain slot gets it is the
// baseline of the page's change.
class Seen : public QObject
{
    Q_OBJECT

public:
    QObject *window = nullptr;

public Q_SLOTS:
    void flashlightOnChanged(bool) { say("signal"); }
    void switchChanged() { say("page"); }
    void settledChanged()
    {
        if (window->property("settled").toBool())
            say("ready");
    }
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const char *mode = argc == 2 ? argv[1] : "";
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(QML_IMPORT_DIR));
    if (std::strcmp(mode, "bare") == 0 || std::strcmp(mode, "module") == 0) {
        engine.loadData(std::strcmp(mode, "bare") == 0 ? Bare : Module);
        return engine.rootObjects().isEmpty() ? 1 : 0;
    }
    if (std::strcmp(mode, "settled") == 0) {
        engine.loadData(Settled);
        return engine.rootObjects().isEmpty() ? 1 : app.exec();
    }
    if (std::strcmp(mode, "page") != 0) {
        std::fprintf(stderr, "usage: flashlight-bench-qml bare|module|settled|page\n");
        return 2;
    }

    Seen seen;
    QDBusConnection::sessionBus().connect(Flashlight::ServiceName, Flashlight::ObjectPath, Flashlight::Interface,
                                          QStringLiteral("flashlightOnChanged"), &seen,
                                          SLOT(flashlightOnChanged(bool)));
    engine.loadData(Page);
    seen.window = engine.rootObjects().value(0);
    QQuickItem *torch = seen.window ? seen.window->findChild<QQuickItem *>(QStringLiteral("torchSwitch")) : nullptr;
    if (!torch)
        return 1;
    QObject::connect(torch, SIGNAL(checkedChanged()), &seen, SLOT(switchChanged()));
    QQmlProperty(seen.window, QStringLiteral("settled")).connectNotifySignal(&seen, SLOT(settledChanged()));
    seen.settledChanged();
    return app.exec();
}

#include "qmlprobe.moc"
