// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RIG_H
#define RIG_H

#include "advicemonitor.h"
#include "cachingclient.h"
#include "fakeled.h"
#include "flashlight.h"
#include "flashlightproxy.h"
#include "ledtestbed.h"
#include "logindstandin.h"
#include "managersignals.h"
#include "peerproxy.h"
#include "programs.h"
#include "propertiesproxy.h"
#include "rigbuses.h"

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <protocol.h>

#include <memory>

namespace Protocol = ResourcePolicy::Protocol;

/*
 * The whole system as a phone runs it, for the tests and the bench: a
 * private session bus, the resource policy manager, the service with the
 * camera plug-ins as built (a private registry), an LED class directory
 * in a folder of the rig's own, or a phone's /sys as a umockdev test bed,
 * and a stand-in for systemd-logind on a private system bus.
 *
 * start() stands up the buses, logind and the LED; the programs are started
 * by hand, or by the bus on demand. The manager's and the service's standard error go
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
    // One more program that the bus starts for `name`, with its arguments
    // (BuiltPrograms), set before start().
    void addActivatable(const QString &name, const QString &command);

    // Stands up the bus and the LED and makes the environment; false, with
    // a warning, when anything is missing.
    bool start();

    // Puts a phone's LEDs in place of the LED directory, for what is started
    // from now on.
    const LedTestBed &usePhone(const Layout &layout);

    // The manager (with its arguments), once its name is owned; one started
    // while the service is on the bus, once the service has registered with
    // it and heard which resources are free. The service (through a wrapper
    // that execs it, e.g. setsid, setpriv), once its name is owned, which it
    // takes once its resource set has heard from a running manager (or
    // given up waiting).
    bool startManager(const QStringList &arguments = {});
    bool startService(const QStringList &wrapper = {});
    bool startSystem(const QStringList &serviceWrapper = {});
    QProcess &manager() { return m_manager; }
    QProcess &service() { return m_service; }

    // The logind stand-in, started again with other options, or stopped.
    // It reads commands from its standard input and writes what it did to
    // logind.log in the rig's folder.
    bool startLogind(const QStringList &options = {});
    void stopLogind();
    QProcess &logind() { return m_logind.process(); }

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

    TestBus &bus() { return m_buses.session(); }
    // The environment the rig starts programs in, and changes to it for
    // what is started from now on.
    QProcessEnvironment environment() const { return m_programs.environment(); }
    void setEnvironment(const QProcessEnvironment &env) { m_programs.setEnvironment(env); }
    void insertEnvironment(const QString &name, const QString &value) { m_programs.insertEnvironment(name, value); }
    // Passes the environment's settings on to what the bus starts from now
    // on; start() does so once.
    bool setActivationEnvironment();

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString folder() const { return m_dir.path(); }
    // Leaves the folder, and the logs in it, for a look after a failure.
    void keepFolder() { m_dir.setAutoRemove(false); }
    // The LED of setLed(), once started.
    const FakeLed &led() const { return m_led; }
    QByteArray brightness() const { return m_led.read(QStringLiteral("brightness")); }
    QByteArray maxBrightness() const { return QByteArray::number(m_maxBrightness); }
    QByteArray serviceLog() const { return m_programs.log(QStringLiteral("service.log")); }
    QByteArray logindLog() const { return m_logind.log(); }

    // The rig's own connection, on which it records the service's changes,
    // and beside it a client that caches properties, as a GDBus proxy of a
    // settings page does: what each PropertiesChanged said, and flashlightOn
    // as it believes it (invalid until it has read the property).
    QDBusConnection client();
    QList<bool> changes() const { return m_changes; }
    // The changes that changed the torch: flashlightOnChanged(false) also
    // comes while the torch is out, PropertiesChanged only with these.
    QList<bool> transitions() const { return m_transitions; }
    QList<bool> propertyChanges() const { return m_cachingClient ? m_cachingClient->changes() : QList<bool>(); }
    // Once true, propertyChanges() holds all that the service sent before.
    bool catchUpPropertyChanges() { return m_cachingClient && m_cachingClient->catchUp(); }
    void clearChanges();
    QVariant cachedFlashlightOn() const;
    // Before the first change the torch is out.
    bool lastChange() const { return m_changes.isEmpty() ? false : m_changes.constLast(); }

    // The process owning `name` on the bus, or 0.
    uint pidOf(const QString &name) { return m_buses.pidOf(name); }

    // The service and the manager as one connection sees them.
    static QDBusReply<bool> toggle(QDBusConnection connection);
    // Until the manager's availability report reaches the service, and while
    // another application holds the camera, toggling answers false.
    static bool toggleUntil(QDBusConnection connection, bool answer);
    // Toggles the torch on with one call, as client() and as a settings
    // page does, and waits until the LED is lit, the change signalled and a
    // caching client's property true; false, with a warning of what is
    // missing, otherwise.
    bool lightTorch();
    // The property as the service answers it; invalid if it does not.
    static QVariant flashlightOn(QDBusConnection connection);
    static QDBusPendingReply<QDBusVariant> askFlashlightOn(QDBusConnection connection, int timeoutMs = -1);
    static QDBusMessage managerCall(const QString &member, const QVariantList &arguments = {});
    // Once this returns true, the manager has handled every request the
    // service sent before, and the service every answer to them.
    static bool settle(QDBusConnection connection);
    // Whether a set like the service's gets the camera now.
    static bool cameraIsFree(QDBusConnection probe);

    // GStreamer kept to itself, as flashlight_add_test(GSTREAMER) keeps a
    // suite's: a registry of its own, no plug-ins of the system, only those
    // in pluginDir. In the plain spelling only, which tests change to offer
    // other plug-ins.
    static QList<QPair<QString, QString>> gstreamerSettings(const QString &registry, const QString &pluginDir);

    static QString serviceProgram();
    static QString managerProgram();
    static QString clientProgram();
    static QString pluginDir();

private:
    QStringList activatedNames() const;

    Activation m_activation;
    QTemporaryDir m_dir;
    RigBuses m_buses;
    Programs m_programs{ m_dir.path() };
    LogindStandIn m_logind{ m_buses.system(), m_dir.filePath(QStringLiteral("logind.log")) };
    QString m_ledName = QStringLiteral("led");
    int m_maxBrightness = 7;
    FakeLed m_led;
    QString m_serviceProgram = serviceProgram();
    QString m_managerProgram = managerProgram();
    QString m_pluginDir = pluginDir();
    QList<QPair<QString, QString>> m_activatable;
    QScopedPointer<LedTestBed> m_phone;
    QProcess m_manager;
    QProcess m_service;
    QScopedPointer<FlashlightProxy> m_torch;
    QList<bool> m_changes;
    QList<bool> m_transitions;
    // The torch as the service's last change left it; out in a new service.
    bool m_shownOn = false;
    std::unique_ptr<CachingClient> m_cachingClient;
    bool m_stopped = false;
};

#endif // RIG_H
