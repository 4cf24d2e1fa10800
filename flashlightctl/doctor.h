#ifndef FLASHLIGHTCTL_DOCTOR_H
#define FLASHLIGHTCTL_DOCTOR_H

#include <QDBusConnection>
#include <QString>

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
    // Returns Success when nothing stands in the way of the torch.
    int run();

private:
    enum Verdict { Ok, Warn, Fail, Skip };
    void report(Verdict verdict, const QString &check, const QString &text);

    // Returns whether the torch is lit, as far as the service could tell.
    bool checkService(const QDBusConnection &bus);
    void checkResourcePolicy(const QDBusConnection &bus, bool torchLit);
    void checkPlugins();
    // The LEDs that the plug-in lights and why, and whether it can.
    void checkLeds();
    void checkLogind(const QString &notWritable);

    bool m_failed = false;
};

} // namespace Ctl

#endif // FLASHLIGHTCTL_DOCTOR_H
