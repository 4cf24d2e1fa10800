// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RIG_H
#define RIG_H

#include "busnames.h"
#include "flashlightproxy.h"
#include "ledtestbed.h"
#include "managersignals.h"
#include "peerproxy.h"
#include "propertiesproxy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

/*
 * The whole system as a phone runs it, for the tests and the bench: a
 * private session bus, the resource policy manager, the service with the
 * camera plug-ins as built (a private registry), and an LED class directory
 * in a folder of the rig's own, or a phone's /sys as a umockdev test bed.
 *
 * start() stands up the bus and the LED; the programs are started by hand,
 * or by the bus on demand. The manager's and the service's standard error go
 * to manager.log and service.log in the rig's folder; stop() shows their
 * last lines when the test failed. Everything still running ends with the
 * rig.
 */
class Rig : public QObject
{
    Q_OBJECT

public:
    enum Activation {
        // The test starts the manager and the service.
        NoActivation,
        // The bus starts the built programs on demand, from files the rig
        // writes; they get the rig's LED and plug-ins through the bus's
        // activation environment, and write to the bus daemon's standard
        // error.
        BuiltPrograms,
        // The bus reads the build tree's activation files, as a session bus
        // reads the installed ones.
        BuildTree,
    };

    explicit Rig(Activation activation = NoActivation, const QString &folderTemplate = QString());
    ~Rig() override;

    // The LED the service lights, set before start(): a directory named
    // `name` with max_brightness `maxBrightness`.
    void setLed(const QString &name, int maxBrightness);

    // Other builds of the programs and the plug-ins, set before start().
    void setPrograms(const QString &service, const QString &manager, const QString &pluginDir);

    // Stands up the bus and the LED and makes env; false, with a warning,
    // when anything is missing.
    bool start();

    // Puts a phone's LEDs in place of the LED directory, for what is started
    // from now on.
    const LedTestBed &usePhone(const Layout &layout);

    // The manager (with its arguments) or the service (through a wrapper
    // that execs it, e.g. setsid, setpriv), once its name is owned.
    bool startManager(const QStringList &arguments = {});
    bool startService(const QStringList &wrapper = {});
    bool startSystem(const QStringList &serviceWrapper = {});
    QProcess &manager() { return m_manager; }
    QProcess &service() { return m_service; }

    // Another program in the rig's environment, ended with the rig.
    QProcess *startProcess(const QString &program, const QStringList &arguments = {},
                           QProcess::ProcessChannelMode mode = QProcess::SeparateChannels);
    // An application of the class holding the camera, once it is granted;
    // what it printed goes to said.
    bool startApp(const QString &applicationClass, QByteArray *said = nullptr);

    // Ends the programs: the service killed, the manager stopped with
    // SIGTERM. True when the manager ended cleanly (in a sanitized build
    // that includes its leak check).
    bool stop();

    TestBus &bus() { return m_bus; }
    // The environment the rig starts programs in; tests may change it.
    QProcessEnvironment env;

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString folder() const { return m_dir.path(); }
    // Leaves the folder, and the logs in it, for a look after a failure.
    void keepFolder() { m_dir.setAutoRemove(false); }
    QString ledFile(const QString &attribute) const;
    QByteArray readLed(const QString &attribute) const;
    bool writeLed(const QString &attribute, const QByteArray &value) const;
    QByteArray brightness() const { return readLed(QStringLiteral("brightness")); }
    QByteArray maxBrightness() const { return QByteArray::number(m_maxBrightness); }
    QByteArray serviceLog() const;

    // The rig's own connection, on which it records the service's changes.
    QDBusConnection client();
    QList<bool> changes;
    // Before the first change the torch is out.
    bool lastChange() const { return changes.isEmpty() ? false : changes.constLast(); }

    // The process owning `name` on the bus, or 0.
    uint pidOf(const QString &name);

    // The service and the manager as one connection sees them.
    static QDBusReply<bool> toggle(QDBusConnection connection);
    // Until the manager's availability report reaches the service, and while
    // another application holds the camera, toggling answers false.
    static bool toggleUntil(QDBusConnection connection, bool answer);
    // The property as the service answers it; invalid if it does not.
    static QVariant flashlightOn(QDBusConnection connection);
    static QDBusPendingReply<QDBusVariant> askFlashlightOn(QDBusConnection connection, int timeoutMs = -1);
    static QDBusMessage managerCall(const QString &member, const QVariantList &arguments = {});
    // Once this returns true, the manager has handled every request the
    // service sent before, and the service every answer to them.
    static bool settle(QDBusConnection connection);
    // Whether a background application gets the camera now.
    static bool cameraIsFree(QDBusConnection probe);

    static QString serviceProgram();
    static QString managerProgram();
    static QString clientProgram();
    static QString pluginDir();

private:
    bool startProgram(QProcess &process, const QString &program, const QStringList &arguments, const QString &log,
                      const QStringList &wrapper = {});
    bool writeActivationFiles();
    bool setActivationEnvironment();
    void stopActivated();
    QByteArray tail(const QString &log) const;

    Activation m_activation;
    QTemporaryDir m_dir;
    TestBus m_bus;
    QString m_ledName = QStringLiteral("led");
    int m_maxBrightness = 7;
    QString m_serviceProgram = serviceProgram();
    QString m_managerProgram = managerProgram();
    QString m_pluginDir = pluginDir();
    QScopedPointer<LedTestBed> m_phone;
    QProcess m_manager;
    QProcess m_service;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QScopedPointer<FlashlightProxy> m_torch;
    bool m_stopped = false;
};

#endif // RIG_H
