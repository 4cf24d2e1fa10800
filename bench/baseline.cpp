// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The least a torch service has to do before it can serve: an application
// object, the session bus, one well-known name and an initialised GStreamer.
// The bench compares the service's start time and memory against this.

#include <QCoreApplication>
#include <QDBusConnection>

#include <gst/gst.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        qWarning("usage: flashlight-bench-baseline BUS-NAME");
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);

    gst_init(nullptr, nullptr);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(name)) {
        qWarning("cannot own %s on the session bus", qPrintable(name));
        return 1;
    }
    return app.exec();
}
