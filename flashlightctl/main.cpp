// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"
#include "ctl.h"
#include "doctor.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// The help text after the usage line. The exit statuses listed here are what the commands below
// return, so a command whose return values change needs its line changed here too.
const char Description[] = "Switches the camera's flash LED on and off as a torch, through the torch service on the\n"
                           "session bus, and tells what stands in the way when it does not light.\n"
                           "\n"
                           "Commands:\n"
                           "  toggle   asks the service to switch the torch; prints what happened\n"
                           "  status   prints \"on\" or \"off\"\n"
                           "  watch    prints the state (\"on\" or \"off\"), then a line for every change the\n"
                           "           service reports, and \"off\" when the service leaves the bus, until\n"
                           "           SIGINT or SIGTERM\n"
                           "  doctor   checks the session bus, the service, the resource policy manager, the\n"
                           "           camera plug-ins and the LED; one line per check, with what to do\n"
                           "\n"
                           "Exit status:\n"
                           "  0  toggle started a change; status: the torch is lit; doctor found nothing in\n"
                           "     the way; watch was stopped by SIGINT or SIGTERM\n"
                           "  1  toggle changed nothing; status: the torch is not lit; doctor found a problem\n"
                           "  2  usage error\n"
                           "  3  the service cannot be reached: not running and not activatable, no answer\n"
                           "     in time, or an error answer; watch: the service is neither running nor\n"
                           "     activatable at start\n"
                           "  4  no session bus, or the bus daemon does not answer in time";

// Every command-line mistake in main() ends here. The problem goes to stderr with a pointer to
// --help, and the usage-error status is returned.
int usageError(const QString &text)
{
    Ctl::complain(text);
    std::fputs("Try 'flashlightctl --help'.\n", stderr);
    return Ctl::UsageError;
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object has to come first: app.arguments() reads from it, and the name and
    // version set next are what --version prints.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("flashlightctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FLASHLIGHTCTL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("toggle, status, watch or doctor"));
    // parse() is used instead of process(), because process() would report the error and exit on
    // its own. This way a bad option goes through usageError like every other argument problem.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    // showHelp() and showVersion() print and end the process, so neither branch returns.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(Ctl::Success);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString command = arguments.constFirst();
    // Exactly one positional word is accepted. For example, "flashlightctl status now" stops here
    // with "status takes no arguments".
    if (arguments.size() > 1)
        return usageError(QStringLiteral("%1 takes no arguments").arg(command));
    // Doctor runs before any connection is made here, because checking the session bus is one of
    // its own findings rather than a reason to stop.
    if (command == QLatin1String("doctor"))
        return Ctl::Doctor().run();

    // toggle, status and watch all take the connected bus and return an exit status, so one
    // pointer chooses among them. An unknown word is refused before the bus is tried.
    int (*run)(const QDBusConnection &) = nullptr;
    if (command == QLatin1String("toggle"))
        run = Ctl::toggle;
    else if (command == QLatin1String("status"))
        run = Ctl::status;
    else if (command == QLatin1String("watch"))
        run = Ctl::watch;
    else
        return usageError(QStringLiteral("unknown command \"%1\"").arg(command));

    // Each connection problem is printed with the session-bus hint appended. A bus that stays
    // unconnected gives NoSessionBus without running the command.
    const QDBusConnection bus = Ctl::connectSessionBus(
            [](const QString &problem) { Ctl::complain(problem + QStringLiteral(". ") + Ctl::SessionBusHint); });
    return bus.isConnected() ? run(bus) : Ctl::NoSessionBus;
}
