// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlight.h"
#include "introspection.h"
#include "testbus.h"

#include <QFile>
#include <QProcess>
#include <QTest>

/*
 * The installed interface description is generated from the class; the bus
 * layer decides what the running service really exports. Clients read the
 * one and talk to the other, so the two must say the same.
 */
class TestInterfaceXml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void describesWhatTheServiceExports()
    {
        QFile file(QStringLiteral(INTERFACE_XML));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QString error;
        const QMap<QString, QStringList> described = interfaceMembers(QString::fromUtf8(file.readAll()), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(described.keys(), QStringList{ Flashlight::Interface });

        TestBus bus;
        QVERIFY(bus.start());
        QProcess service;
        service.setProcessEnvironment(bus.environment());
        service.start(QStringLiteral(SERVICE_BINARY), QStringList());
        QVERIFY(service.waitForStarted());
        QVERIFY(bus.waitForOwner(Flashlight::ServiceName));

        QDBusConnection client = bus.connect(QStringLiteral("client"));
        QMap<QString, QStringList> exported = serviceMembers(client, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        service.terminate();
        QVERIFY(service.waitForFinished());

        // Every interface but the standard ones must be described.
        for (const QString &name : exported.keys()) {
            if (name.startsWith(QLatin1String("org.freedesktop.DBus.")))
                exported.remove(name);
        }
        QCOMPARE(exported.keys(), described.keys());
        QCOMPARE(exported.value(Flashlight::Interface), described.value(Flashlight::Interface));
    }
};

QTEST_GUILESS_MAIN(TestInterfaceXml)
#include "tst_interfacexml.moc"
