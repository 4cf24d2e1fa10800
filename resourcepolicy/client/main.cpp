// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <protocol.h>
#include <resourcepolicy/resourceset.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QStringList>

#include <velto/stopsignalnotifier.h>

#include <cstdio>
#include <memory>

using ResourcePolicy::ResourceSet;
using ResourcePolicy::ResourceType;

// Messages in this category are shown from info level up unless logging rules say otherwise.
Q_LOGGING_CATEGORY(lcClient, "velto.resourcepolicy.client", QtInfoMsg)

namespace {

// Flushes after every line, so a reader on a pipe gets each event when it happens rather than when
// the buffer fills.
void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Appends each type's numeric value after the event name: a list holding CameraType gives "granted
// 13", and an empty list gives the bare name, as in "available".
QString withTypes(const char *event, const QList<ResourceType> &types)
{
    QString line = QString::fromLatin1(event);
    for (ResourceType type : types)
        line += QLatin1Char(' ') + QString::number(type);
    return line;
}

// The set waits by itself for the manager (and has the bus start it); this
// only tells the user, whenever the manager's name has no owner.
void reportAbsence(QObject *parent)
{
    const QString manager = ResourcePolicy::Protocol::ServiceName;
    QDBusConnection bus = QDBusConnection::sessionBus();
    const auto waiting = [manager] {
        qCInfo(lcClient, "waiting for the resource policy manager (%s)", qPrintable(manager));
    };
    // The service watcher belongs to parent and in turn owns the pending-call watcher, so both are
    // cleaned up together with the application object.
    auto *watcher = new QDBusServiceWatcher(manager, bus, QDBusServiceWatcher::WatchForOwnerChange, parent);
    // The watcher's news may overtake the answer below, never the other way round.
    const auto ownerChangeSeen = std::make_shared<bool>(false);
    // Any owner change makes the pending NameHasOwner answer stale. A change to an empty owner
    // means the manager left, so the user is told again that the client is waiting.
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged,
                     [=](const QString &, const QString &, const QString &newOwner) {
                         *ownerChangeSeen = true;
                         if (newOwner.isEmpty())
                             waiting();
                     });
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << manager;
    // The query is asynchronous, so nothing blocks. Its answer is only handled once the event loop
    // runs.
    auto *owned = new QDBusPendingCallWatcher(bus.asyncCall(call), watcher);
    QObject::connect(owned, &QDBusPendingCallWatcher::finished, [=](QDBusPendingCallWatcher *answer) {
        answer->deleteLater();
        const QDBusMessage reply = answer->reply();
        // Only reports absence when no owner change came first and the bus sent a real reply whose
        // first argument is false. An error reply stays silent.
        if (!*ownerChangeSeen && reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().value(0).toBool())
            waiting();
    });
}

// Every command-line mistake ends the program with status 2, which main returns unchanged.
int usageError(const QString &text)
{
    std::fprintf(stderr, "resource-policy-client: %s\nTry 'resource-policy-client --help'.\n", qPrintable(text));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("resource-policy-client"));
    qSetMessagePattern(QStringLiteral("resource-policy-client: %{message}"));

    const QStringList classes = ResourcePolicy::Protocol::classesByRank();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Acts as an application competing for resources: registers a set of the given types with the\n"
        "resource policy manager, acquires it after the first availability report and holds it until\n"
        "SIGINT or SIGTERM, then releases it and exits 0.\n"
        "\n"
        "Prints one line per event on standard output:\n"
        "  available [TYPE...]  what an acquire would get now (empty: nothing, or no manager)\n"
        "  granted TYPE...      the set holds its resources\n"
        "  denied               the request was refused (only without --wait)\n"
        "  lost                 a stronger application took the resources\n"
        "\n"
        "Example, a camera application holding the flash (type 13): resource-policy-client 13"));
    parser.addHelpOption();
    const QCommandLineOption classOption(
            QStringLiteral("class"),
            QStringLiteral("Application class: %1 (default: camera).").arg(classes.join(QStringLiteral(", "))),
            QStringLiteral("CLASS"), ResourcePolicy::Protocol::CameraClass);
    const QCommandLineOption waitOption(QStringLiteral("wait"),
                                        QStringLiteral("Wait for refused resources instead of being denied."));
    const QCommandLineOption autoReleaseOption(
        QStringLiteral("auto-release"), QStringLiteral("Do not take lost resources back once they are free."));
    parser.addOptions({ classOption, waitOption, autoReleaseOption });
    parser.addPositionalArgument(QStringLiteral("TYPE"),
                                 QStringLiteral("Resource type, 0-%1 (13: camera and its flash).")
                                     .arg(ResourcePolicy::NumberOfTypes - 1),
                                 QStringLiteral("TYPE..."));

    // parse() is used instead of process(), so parse errors go through usageError with status 2.
    // Help is then handled by hand, and showHelp() exits with status 0.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    const QString applicationClass = parser.value(classOption);
    if (!classes.contains(applicationClass))
        return usageError(QStringLiteral("unknown class \"%1\"").arg(applicationClass));
    if (parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("no resource type given"));

    QList<ResourceType> types;
    for (const QString &argument : parser.positionalArguments()) {
        bool ok = false;
        const uint type = argument.toUInt(&ok);
        // toUInt rejects text and negative numbers. "14" parses but equals NumberOfTypes and is
        // refused, while "13" becomes CameraType.
        if (!ok || type >= ResourcePolicy::NumberOfTypes)
            return usageError(QStringLiteral("\"%1\" is not a resource type (0-%2)")
                                  .arg(argument)
                                  .arg(ResourcePolicy::NumberOfTypes - 1));
        types.append(ResourceType(type));
    }

    // alwaysReply is the inverse of --wait, so without --wait a refused acquire prints "denied".
    // The set has no parent because the stop handler deletes it explicitly.
    ResourceSet *set = new ResourceSet(applicationClass, nullptr, !parser.isSet(waitOption),
                                       parser.isSet(autoReleaseOption));
    for (ResourceType type : qAsConst(types))
        set->addResource(type);

    bool acquired = false;
    // acquired is captured by reference, which holds because main's frame outlives the event loop.
    // acquire() returns false until the registration is accepted, so a later availability report
    // tries again. After a success, further reports only print.
    QObject::connect(set, &ResourceSet::resourcesBecameAvailable, [set, &acquired](const QList<ResourceType> &types) {
        say(withTypes("available", types));
        if (!acquired)
            acquired = set->acquire();
    });
    QObject::connect(set, &ResourceSet::resourcesGranted,
                     [](const QList<ResourceType> &types) { say(withTypes("granted", types)); });
    QObject::connect(set, &ResourceSet::resourcesDenied, [] { say(QStringLiteral("denied")); });
    QObject::connect(set, &ResourceSet::lostResources, [] { say(QStringLiteral("lost")); });

    Velto::StopSignalNotifier stopSignals;
    // Without working stop-signal handling the set could never be released cleanly, so the client
    // exits with status 1 before registering.
    if (!stopSignals.isActive()) {
        qCCritical(lcClient, "%s", qPrintable(stopSignals.errorString()));
        return 1;
    }
    // Destroying the set sends Unregister without waiting. The Ping to the bus daemon then returns
    // only after those queued messages have gone out. Its 2000 ms timeout also finishes the
    // watcher, so the program quits within about 2 s even if the bus never answers.
    QObject::connect(&stopSignals, &Velto::StopSignalNotifier::activated, [&] {
        set->release();
        delete set;
        // Release and Unregister are queued ahead of this call, so its
        // answer means they reached the bus.
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        auto *flushed = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ping, 2000), &app);
        QObject::connect(flushed, &QDBusPendingCallWatcher::finished, &app, &QCoreApplication::quit);
    });

    // This may block for up to 2 s and emit the first availability report from within. That is why
    // every signal connection above must exist before this call. It fails only when there is no
    // session bus.
    if (!set->initAndConnect()) {
        qCCritical(lcClient, "cannot connect to the session bus");
        return 1;
    }
    // Only informs the user. The set already waits for the manager and restarts its registration
    // by itself.
    reportAbsence(&app);
    return app.exec();
}
