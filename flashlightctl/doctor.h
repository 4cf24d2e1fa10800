// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTCTL_DOCTOR_H
#define FLASHLIGHTCTL_DOCTOR_H

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace Ctl {

/*
 * Looks at everything the torch needs, from the session bus down to the LED,
 * and prints one line per check: a verdict ("ok", "warn", "FAIL" or "skip"),
 * what was checked, what was found and, on failure, what to do. Every bus
 * call and wait has a timeout, so that a stuck peer shows as a failure.
 */
class Doctor
{
public:
    // Returns Success when nothing stands in the way of the torch, and
    // NoSessionBus without the session bus.
    int run();

private:
    enum Verdict { Ok, Warn, Fail, Skip };
    void report(Verdict verdict, const QString &check, const QString &text);

    // Returns whether the torch is lit, as far as the service could tell.
    bool checkService(const QDBusConnection &bus);
    void checkResourcePolicy(const QDBusConnection &bus, bool torchLit);
    // Whether D-Bus can start `name`; none, reported as a failure of
    // `check`, when the bus daemon does not answer.
    std::optional<bool> activatable(const QDBusConnection &bus, const QString &check, const QString &name);
    // Whether systemd can start the unit: loaded, not failed, its programs
    // there.
    bool checkUnit(const QDBusConnection &bus, const QString &unit);
    static QString cannotStart(const QString &name, const QString &unit);
    // How to start a program that D-Bus cannot start, as one types it.
    QString startCommand(const QString &unit, const QString &program) const;
    // Sets this process's TORCH_LED_PATH and GStreamer's plug-in paths to
    // the service's, as far as they can be known, and tells whose they are.
    void adoptServiceEnvironment(const QDBusConnection &bus);
    static QString describeSettings();
    void checkPlugins();
    // The LEDs that the plug-in lights and why, and whether it can.
    void checkLeds();
    void checkLogind(const QString &notWritable);
    // Whether a lit torch keeps the phone awake.
    void checkSleep();

    bool m_failed = false;
    // A systemd user manager runs the session and starts the programs.
    bool m_systemd = false;
    // D-Bus starts the program through a unit that cannot start.
    bool m_serviceUnitFails = false;
    bool m_managerUnitFails = false;
};

} // namespace Ctl

#endif // FLASHLIGHTCTL_DOCTOR_H
