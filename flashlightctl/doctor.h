// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCTL_DOCTOR_H
#define FLASHLIGHTCTL_DOCTOR_H

#include <QByteArray>
#include <QDBusConnection>
#include <QMap>
#include <QString>

#include <QStringList>

#include <optional>

namespace Ctl {

// What the files of the torch's LEDs allow, gathered LED by LED.
struct LedFiles
{
    QStringList maxima, writable, notWritable, unusable, triggers, stuckTriggers;
};

/*
 * Looks at everything the torch needs, from the session bus down to the LED,
 * and prints one line per finding: a verdict ("ok", "warn", "FAIL" or
 * "skip"), what was checked, what was found and, where something is wrong,
 * what to do. Every bus call and wait has a timeout, so that a stuck peer
 * shows as a failure.
 *
 * It observes without taking: it acquires nothing, holds no lock, changes
 * nothing of its own environment, and never runs or loads what another user
 * controls. Everything it prints that it did not write itself is escaped.
 */
class Doctor
{
public:
    // Returns Success when nothing stands in the way of the torch, and
    // NoSessionBus without the session bus.
    int run();

    // The settings that the plug-in and GStreamer read, as the service has
    // them: name to value, unset ones absent.
    using Settings = QMap<QByteArray, QByteArray>;

private:
    enum Verdict { Ok, Warn, Fail, Skip };
    // One line: the finding, then the advice where there is one.
    void report(Verdict verdict, const QString &check, const QString &finding, const QString &advice = QString());

    // The checks, in the order run() takes them from its table.
    void checkSessionBus();
    void checkUnits();
    void checkService();
    void checkResourcePolicy();
    void checkEnvironment();
    void checkPlugins();
    void checkLeds();
    void checkSleep();

    // Whether D-Bus can start `name`; none, reported as a failure of
    // `check`, when the bus daemon does not answer.
    std::optional<bool> activatable(const QString &check, const QString &name);
    // Whether systemd can start the unit: loaded, not failed, its programs
    // there.
    bool checkUnit(const QString &unit);
    static QString cannotStart(const QString &name, const QString &unit);
    // How to start a program that D-Bus cannot start, as one types it.
    QString startCommand(const QString &unit, const QString &program) const;
    void reportNoManager(const QString &check);
    void reportAdvice(const QString &check);
    // Where the service's settings come from; each returns whether it
    // reported them (adopted or refused).
    bool adoptRunningService(const QString &check);
    bool adoptSystemdSettings(const QString &check);
    // The answer of gst-inspect-1.0 --exists for `element`, with the
    // service's settings; none, with the problem, when it gave none.
    std::optional<bool> elementExists(const char *element, QString *problem) const;
    void reportBrightness(const LedFiles &files);
    void reportTriggers(const LedFiles &files);
    void checkLogind(const QString &notWritable);

    QDBusConnection m_bus{ QString() };
    bool m_failed = false;
    // A systemd user manager runs the session and starts the programs.
    bool m_systemd = false;
    // D-Bus starts the program through a unit that cannot start.
    bool m_serviceUnitFails = false;
    bool m_managerUnitFails = false;
    bool m_torchLit = false;
    Settings m_settings;
};

} // namespace Ctl

#endif // FLASHLIGHTCTL_DOCTOR_H
