// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <csignal>
#include <memory>

/*
 * Stands up the system for the QML tests, before their engine makes the
 * singleton, and hands them the rig as "rig". RIG_PHONE says which system:
 *   torch      the service installed (the bus starts it), an LED as the torch;
 *   notorch    the same, on a phone whose LEDs hold no torch (umockdev; the
 *              test runs under umockdev-wrapper);
 *   noservice  an LED, and no service the bus could start.
 */
class QmlRig : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString phone MEMBER m_phone CONSTANT)

public:
    // The service's process on the bus, or 0.
    Q_INVOKABLE int servicePid() { return int(m_rig->pidOf(Flashlight::ServiceName)); }
    Q_INVOKABLE QString brightness() const { return QString::fromLatin1(m_rig->brightness()); }
    Q_INVOKABLE QString maxBrightness() const { return QString::fromLatin1(m_rig->maxBrightness()); }
    // A camera application, once it holds the camera.
    Q_INVOKABLE bool takeCamera() { return m_rig->startApp(QStringLiteral("camera")); }
    Q_INVOKABLE bool killService()
    {
        const int pid = servicePid();
        return pid > 0 && ::kill(pid, SIGKILL) == 0;
    }

public Q_SLOTS:
    void applicationAvailable()
    {
        m_phone = qEnvironmentVariable("RIG_PHONE");
        if (m_phone != QLatin1String("torch") && m_phone != QLatin1String("notorch")
            && m_phone != QLatin1String("noservice"))
            qFatal("RIG_PHONE is \"%s\": give torch, notorch or noservice", qPrintable(m_phone));
        m_rig = std::make_unique<Rig>(m_phone == QLatin1String("noservice") ? Rig::NoActivation : Rig::BuiltPrograms);
        if (!m_rig->start())
            qFatal("the rig did not start");
        // As a shell finds them: its session bus, and the LEDs of its phone.
        const QProcessEnvironment env = m_rig->environment();
        qputenv("DBUS_SESSION_BUS_ADDRESS", env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).toUtf8());
        qputenv("TORCH_LED_PATH", env.value(QStringLiteral("TORCH_LED_PATH")).toUtf8());
        if (m_phone == QLatin1String("notorch")) {
            m_phoneBed = std::make_unique<LedTestBed>(
                    Layout{ { QStringLiteral("red:indicator"), QStringLiteral("platform/rgb"), 255, false },
                            { QStringLiteral("white:kbd_backlight"), QStringLiteral("platform/kbd"), 3, false } });
            qunsetenv("TORCH_LED_PATH");
            qputenv("UMOCKDEV_DIR", m_phoneBed->environment().value(QStringLiteral("UMOCKDEV_DIR")).toUtf8());
        }
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(QML_IMPORT_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), this);
    }

    // Before the application goes.
    void cleanupTestCase()
    {
        m_rig.reset();
        m_phoneBed.reset();
    }

private:
    QString m_phone;
    std::unique_ptr<Rig> m_rig;
    std::unique_ptr<LedTestBed> m_phoneBed;
};

QUICK_TEST_MAIN_WITH_SETUP(clients, QmlRig)

#include "tst_qml.moc"
