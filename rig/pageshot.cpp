// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * flashlight-pageshot FILE: the settings page in a window on the X server
 * of DISPLAY, embedded as a settings app embeds it; once the page has
 * settled (the singleton's first answers in, nothing moving), the window
 * as the X server holds it goes to FILE (PNG), and the program ends. The
 * demo's pictures are taken with it.
 */
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

const char Page[] = "import QtQuick 2.15\n"
                    "import QtQuick.Window 2.15\n"
                    "import Velto.Flashlight 1.0\n"
                    "Window {\n"
                    "    readonly property bool settled: Flashlight.status !== Flashlight.Checking\n"
                    "    width: page.width\n"
                    "    height: page.height\n"
                    "    visible: true\n"
                    "    title: \"Torch\"\n"
                    "    FlashlightPage { id: page; width: 360 }\n"
                    "}\n";

// Looks every tenth of a second, for half a minute at most.
const int LookEveryMs = 100;
const int Looks = 300;

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: flashlight-pageshot FILE.png\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(QML_IMPORT_DIR));
    engine.loadData(Page);
    auto *window =
            engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;

    // Settled, then the same picture twice in a row: the switch's handle
    // has stopped.
    QImage last;
    int looks = 0;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (++looks > Looks) {
            std::fprintf(stderr, "flashlight-pageshot: the page did not settle\n");
            app.exit(1);
        }
        if (!window->isExposed() || !window->property("settled").toBool())
            return;
        const QImage seen = window->screen()->grabWindow(window->winId()).toImage();
        if (seen.isNull() || seen != last) {
            last = seen;
            return;
        }
        app.exit(seen.save(file) ? 0 : 1);
    });
    look.start(LookEveryMs);
    return app.exec();
}
