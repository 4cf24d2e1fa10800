// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <utility>

#include <execinfo.h>
#include <unistd.h>

namespace {

// What a session passes on to the programs the bus starts, with
// gstreamerSettings(); the rest of their environment is the bus daemon's,
// which is this process's. The runtime folder is the LED's session, where
// its torch LED guard listens.
const char *const ActivationSettings[] = { "TORCH_LED_PATH", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR" };

const int FaultSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE };
// Slot i keeps the handler that was in place for FaultSignals[i] before printStacksOfCrashes(),
// QtTest's, so the crash handler can hand the signal back.
struct sigaction testlibHandlers[std::size(FaultSignals)];

// QtTest follows a crash with every thread's stack, which a log cut short
// loses; the crashing thread's own comes first. The handler then puts
// QtTest's back, and the fault, repeated on return, goes to it.
void printCrashingStack(int signal)
{
    // Static and written with write() and backtrace_symbols_fd(), which print straight to the
    // descriptor, as a signal handler needs.
    static const char header[] = "Rig: the crashing thread's stack:\n";
    (void)!::write(STDERR_FILENO, header, sizeof header - 1);
    // At most 64 frames; a deeper stack is cut off at its outer end.
    void *frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    // Only the signal that arrived gets its old handler back; the others keep this one for a later
    // fault.
    for (size_t i = 0; i < std::size(FaultSignals); ++i) {
        if (FaultSignals[i] == signal)
            ::sigaction(signal, &testlibHandlers[i], nullptr);
    }
}

void printStacksOfCrashes()
{
    static bool installed = false;
    // Installed once per process, however many rigs are made: a second install would save this
    // handler as the one to go back to, and the fault would come back here again and again.
    if (installed)
        return;
    installed = true;
    void *frame;
    ::backtrace(&frame, 1); // loads the unwinder now, not in the handler
    struct sigaction action = {};
    action.sa_handler = printCrashingStack;
    // SA_ONSTACK runs the handler on the thread's alternate stack if it has one, so a stack
    // overflow can still be reported.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(FaultSignals); ++i)
        ::sigaction(FaultSignals[i], &action, &testlibHandlers[i]);
}

} // namespace

Rig::Rig(Activation activation, const QString &folderTemplate)
    : m_activation(activation)
    , m_dir(folderTemplate.isEmpty() ? QDir::tempPath() + QStringLiteral("/rig-XXXXXX") : folderTemplate)
{
    printStacksOfCrashes();
}

Rig::~Rig()
{
    // stop() returns at once if it has already run, so an explicit stop() before destruction does
    // no harm.
    stop();
}

void Rig::setLed(const QString &name, int maxBrightness)
{
    m_ledName = name;
    m_maxBrightness = maxBrightness;
}

void Rig::setPrograms(const QString &service, const QString &manager, const QString &pluginDir)
{
    m_serviceProgram = service;
    m_managerProgram = manager;
    m_pluginDir = pluginDir;
}

void Rig::addActivatable(const QString &name, const QString &command)
{
    m_activatable.append({ name, command });
}

bool Rig::start()
{
    if (!m_dir.isValid()) {
        qWarning("Rig: no temporary folder");
        return false;
    }
    // Tests also run programs as another user, which write here too.
    QFile::setPermissions(m_dir.path(),
                          QFile::permissions(m_dir.path()) | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    // The LED is made here from setLed()'s values, so setLed() after start() has no effect.
    m_led = FakeLed(m_dir.path(), m_ledName, m_maxBrightness);
    if (!m_led.isValid()) {
        qWarning("Rig: cannot make the LED directory");
        return false;
    }
    // Only BuiltPrograms writes activation files: one for the service, one for the manager and one
    // for each addActivatable() entry.
    if (m_activation == BuiltPrograms
        && !m_buses.activate(m_dir.path(),
                             QList<QPair<QString, QString>>{ { Flashlight::ServiceName, m_serviceProgram },
                                                             { Protocol::ServiceName, m_managerProgram } }
                                     + m_activatable))
        return false;
    if (m_activation == BuildTree)
        m_buses.addServiceDirectory(QStringLiteral(BUILD_SERVICES_DIR));
    if (!m_buses.start())
        return false;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    m_buses.addTo(env);
    // Taken out so that the caller's own settings of these do not reach the programs the rig
    // starts.
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("GST_DEBUG"));
    env = m_led.environment(env);
    // Inserted last, so these three GStreamer settings win over any of the same name from the
    // caller's environment.
    for (const auto &[name, value] : gstreamerSettings(path(QStringLiteral("registry.bin")), m_pluginDir))
        env.insert(name, value);
    m_programs.setEnvironment(env);
    // logind is started with the environment just made, so it has to come after setEnvironment().
    if (!startLogind())
        return false;
    return m_activation == NoActivation || setActivationEnvironment();
}

bool Rig::startLogind(const QStringList &options)
{
    // Uses the environment as it is now, so a restart after usePhone() or insertEnvironment() gets
    // those changes.
    return m_logind.start(environment(), m_led.path(), options);
}

void Rig::stopLogind()
{
    m_logind.stop();
}

bool Rig::setActivationEnvironment()
{
    QStringList names;
    for (const char *name : ActivationSettings)
        names.append(QLatin1String(name));
    // Only the names are used here, GST_REGISTRY, GST_PLUGIN_SYSTEM_PATH and GST_PLUGIN_PATH;
    // their values are taken from environment().
    for (const auto &setting : gstreamerSettings(QString(), QString()))
        names.append(setting.first);
    return m_buses.setActivationEnvironment(environment(), names);
}

const LedTestBed &Rig::usePhone(const Layout &layout)
{
    // Replaces any earlier phone and builds on the current environment; what the bus activates
    // keeps its old settings until setActivationEnvironment() is called again.
    m_phone.reset(new LedTestBed(layout));
    setEnvironment(m_phone->environment(environment()));
    return *m_phone;
}

// A loaded machine may take a while to scan the plug-ins into a fresh
// registry. A service on the bus registers with a new manager once it sees
// it, and is told of the camera by the manager's Advice after that: until
// then it rightly refuses to light, so the rig waits for the Advice, then
// for the service to have handled it.
bool Rig::startManager(const QStringList &arguments)
{
    // Watching from before the manager exists, so that no Advice is missed;
    // only while it starts, since a monitor costs the bus a copy of each.
    const AdviceMonitor advice(bus().address());
    if (!advice.isValid())
        return false;
    if (!m_programs.start(m_manager, m_managerProgram, arguments, QStringLiteral("manager.log"))
        || !bus().waitForOwner(Protocol::ServiceName, true, 30000))
        return false;
    QDBusConnectionInterface *daemon = client().interface();
    // With no service on the bus there is nothing to register, so the manager being up is enough.
    const QString service = daemon->serviceOwner(Flashlight::ServiceName).value();
    if (service.isEmpty())
        return true;
    const QString manager = daemon->serviceOwner(Protocol::ServiceName).value();
    // Compares the bus's unique names, so an Advice to some other connection does not count.
    const bool advised = QTest::qWaitFor([&] { return advice.hasAdvised(manager, service); }, 30000);
    if (!advised || !settle(client())) {
        qWarning("Rig: the service %s did not register with the new manager", qPrintable(service));
        return false;
    }
    return true;
}

bool Rig::startService(const QStringList &wrapper)
{
    // A new service starts with the torch out, so its first flashlightOnChanged(true) counts as a
    // transition.
    m_shownOn = false;
    return m_programs.start(m_service, m_serviceProgram, {}, QStringLiteral("service.log"), wrapper)
            && bus().waitForOwner(Flashlight::ServiceName, true, 30000);
}

bool Rig::startSystem(const QStringList &serviceWrapper)
{
    return startManager() && startService(serviceWrapper);
}

QProcess *Rig::startProcess(const QString &program, const QStringList &arguments, QProcess::ProcessChannelMode mode)
{
    return m_programs.startOther(program, arguments, mode);
}

bool Rig::startApp(const QString &applicationClass, QByteArray *said)
{
    QProcess *app =
            startProcess(clientProgram(),
                         { QStringLiteral("--class"), applicationClass, QString::number(Flashlight::CameraResource) });
    QByteArray seen;
    // Reads for up to 100 times 100 ms; "granted" counts only at the start of the output or the
    // start of a line.
    for (int i = 0; i < 100 && !seen.startsWith("granted") && !seen.contains("\ngranted"); ++i) {
        app->waitForReadyRead(100);
        seen += app->readAllStandardOutput();
    }
    // Gets what was printed even when the grant never came.
    if (said)
        *said = seen;
    return seen.startsWith("granted") || seen.contains("\ngranted");
}

bool Rig::stop()
{
    if (m_stopped)
        return true;
    m_stopped = true;
    m_programs.endOthers();
    // Taken before anything is killed, so the report shows how each program stood on its own.
    const QByteArray service = Programs::standing(m_service), manager = Programs::standing(m_manager);
    m_service.kill();
    m_service.waitForFinished();
    bool managerEnded = true;
    if (m_manager.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_manager.processId()), SIGCONT);
        m_manager.terminate();
        // Counts as clean only for a normal exit with code 0 within 60 seconds.
        managerEnded = m_manager.waitForFinished(60000) && m_manager.exitStatus() == QProcess::NormalExit
                && m_manager.exitCode() == 0;
        // Kills whatever did not end within that wait, so the rig never leaves it running.
        m_manager.kill();
        m_manager.waitForFinished();
    }
    if (m_activation != NoActivation)
        m_buses.endActivated(activatedNames());
    stopLogind();
    if (QTest::currentTestFailed() || !managerEnded) {
        qWarning("manager (%s) said (last lines):\n%s", manager.constData(),
                 m_programs.tail(QStringLiteral("manager.log")).constData());
        qWarning("service (%s) said:\n%s", service.constData(),
                 m_programs.tail(QStringLiteral("service.log")).constData());
    }
    // Dropped, so a client() after a new start makes a fresh proxy and caching client.
    m_torch.reset();
    m_cachingClient.reset();
    return managerEnded;
}

QStringList Rig::activatedNames() const
{
    QStringList names = { Flashlight::ServiceName, Protocol::ServiceName };
    for (const auto &activatable : qAsConst(m_activatable))
        names.append(activatable.first);
    return names;
}

QDBusConnection Rig::client()
{
    QDBusConnection connection = m_buses.client();
    // Made once, on the first call, together with the caching client; later calls only return the
    // connection.
    if (!m_torch) {
        m_torch.reset(new FlashlightProxy(Flashlight::ServiceName, Flashlight::ObjectPath, connection));
        QObject::connect(m_torch.data(), &FlashlightProxy::flashlightOnChanged, this, [this](bool newOn) {
            m_changes.append(newOn);
            // The transitions list grows only when the value differs from the last one shown: with
            // the torch shown out, changes false, true, true give m_changes [false, true, true]
            // but m_transitions [true].
            if (std::exchange(m_shownOn, newOn) != newOn)
                m_transitions.append(newOn);
        });
        m_cachingClient = std::make_unique<CachingClient>(bus().address());
    }
    return connection;
}

void Rig::clearChanges()
{
    m_changes.clear();
    m_transitions.clear();
    if (m_cachingClient)
        m_cachingClient->clearChanges();
}

QVariant Rig::cachedFlashlightOn() const
{
    // Invalid until client() has made the caching client.
    return m_cachingClient ? m_cachingClient->cachedFlashlightOn() : QVariant();
}

QDBusReply<bool> Rig::toggle(QDBusConnection connection)
{
    // A proxy of its own each call, so any connection can toggle, not just the rig's.
    return FlashlightProxy(Flashlight::ServiceName, Flashlight::ObjectPath, connection).toggleFlashlight();
}

bool Rig::toggleUntil(QDBusConnection connection, bool answer)
{
    // Up to 200 tries 50 ms apart; an error reply counts as not yet, like a wrong answer.
    for (int i = 0; i < 200; ++i) {
        const QDBusReply<bool> reply = toggle(connection);
        if (reply.isValid() && reply.value() == answer)
            return true;
        QTest::qWait(50);
    }
    return false;
}

bool Rig::lightTorch()
{
    QDBusConnection connection = client();
    const QDBusReply<bool> reply = toggle(connection);
    if (!reply.isValid() || !reply.value()) {
        qWarning("Rig: one toggleFlashlight call did not light the torch: %s",
                 reply.isValid() ? "it answered false" : qPrintable(reply.error().message()));
        return false;
    }
    // QTest::qWaitFor waits up to its default of five seconds for the LED, the last recorded
    // change and the caching client to agree.
    const bool lit = QTest::qWaitFor([this] {
        return brightness() == maxBrightness() && lastChange() && cachedFlashlightOn() == QVariant(true);
    });
    // Asked after the wait, so the warning shows the service's own answer beside what was seen.
    const QVariant on = flashlightOn(connection);
    if (!lit || on != QVariant(true)) {
        qWarning("Rig: the torch did not light: brightness %s of %s, last change %d, flashlightOn %s, cached %s",
                 brightness().constData(), maxBrightness().constData(), int(lastChange()), qPrintable(on.toString()),
                 qPrintable(cachedFlashlightOn().toString()));
        return false;
    }
    return true;
}

QDBusPendingReply<QDBusVariant> Rig::askFlashlightOn(QDBusConnection connection, int timeoutMs)
{
    PropertiesProxy properties(Flashlight::ServiceName, Flashlight::ObjectPath, connection);
    properties.setTimeout(timeoutMs);
    return properties.Get(Flashlight::Interface, Flashlight::OnProperty);
}

QVariant Rig::flashlightOn(QDBusConnection connection)
{
    const QDBusReply<QDBusVariant> reply = askFlashlightOn(connection);
    return reply.isValid() ? reply.value().variant() : QVariant();
}

QDBusMessage Rig::managerCall(const QString &member, const QVariantList &arguments)
{
    QDBusMessage call =
            QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath, Protocol::Interface, member);
    call.setArguments(arguments);
    return call;
}

// The bus passes on each sender's messages in order, and the service's
// requests went out before its replies to the calls that caused them.
bool Rig::settle(QDBusConnection connection)
{
    // Only the manager's ErrorUnknownSet error counts; any other answer, such as no manager on the
    // bus, makes settle() false.
    const QDBusMessage managerPing = connection.call(managerCall(Protocol::ReleaseMethod, { 0u }));
    const QDBusReply<QDBusVariant> servicePing = askFlashlightOn(connection);
    // Delivers the signals that came in before the replies, so changes() and the caching client
    // have them.
    QCoreApplication::processEvents();
    return managerPing.type() == QDBusMessage::ErrorMessage && managerPing.errorName() == Protocol::ErrorUnknownSet
            && servicePing.isValid();
}

// A set of its own asks for the camera, is answered, and goes again. Ask
// the service something first, so that the manager has what it sent before.
bool Rig::cameraIsFree(QDBusConnection probe)
{
    const QDBusMessage registered =
            probe.call(managerCall(Protocol::RegisterMethod,
                                   { Flashlight::ResourceClass,
                                     QVariant::fromValue(QList<uint>{ Flashlight::CameraResource }), true, false }));
    const uint set = registered.arguments().value(0).toUInt();
    // Anything but a reply, or a set numbered 0, means the probe has no set to ask with.
    if (registered.type() != QDBusMessage::ReplyMessage || set == 0)
        return false;
    // Listening starts before Acquire, so a quick Granted or Denied is not missed.
    ManagerSignals answers(probe);
    probe.call(managerCall(Protocol::AcquireMethod, { set }));
    // For set 5 the entries looked for are GrantedSignal, 5 and the camera resource in brackets,
    // or DeniedSignal and 5.
    const QString granted =
            QStringLiteral("%1 %2 [%3]").arg(Protocol::GrantedSignal).arg(set).arg(Flashlight::CameraResource);
    const QString denied = QStringLiteral("%1 %2").arg(Protocol::DeniedSignal).arg(set);
    for (int i = 0; i < 200 && !answers.entries.contains(granted) && !answers.entries.contains(denied); ++i)
        QTest::qWait(50);
    // Unregistered whatever the answer, so the probe's set does not keep the camera from the
    // service.
    probe.call(managerCall(Protocol::UnregisterMethod, { set }));
    return answers.entries.contains(granted);
}

QList<QPair<QString, QString>> Rig::gstreamerSettings(const QString &registry, const QString &pluginDir)
{
    return { { QStringLiteral("GST_REGISTRY"), registry },
             { QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString() },
             { QStringLiteral("GST_PLUGIN_PATH"), pluginDir } };
}

QString Rig::serviceProgram()
{
    return QStringLiteral(SERVICE_BINARY);
}

QString Rig::managerProgram()
{
    return QStringLiteral(MANAGER_BINARY);
}

QString Rig::clientProgram()
{
    return QStringLiteral(CLIENT_BINARY);
}

QString Rig::pluginDir()
{
    return QStringLiteral(PLUGIN_DIR);
}
