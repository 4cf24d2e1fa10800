// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The least a torch service has to do before it can serve: an application
// object, the session bus, one well-known name, an initialised GStreamer,
// and an object that answers the one call a client makes. The bench
// compares the service's start time and memory against this, and the bus
// starting the service for a toggle against it starting this for a call.

#include "flashlight.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <gst/gst.h>

class Answer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", FLASHLIGHT_INTERFACE)

public:
    Q_INVOKABLE bool toggleFlashlight() { return true; }
};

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
    Answer answer;
    if (!bus.registerObject(Flashlight::ObjectPath, &answer, QDBusConnection::ExportAllContents)
        || !bus.registerService(name)) {
        qWarning("cannot own %s on the session bus", qPrintable(name));
        return 1;
    }
    return app.exec();
}

#include "baseline.moc"
