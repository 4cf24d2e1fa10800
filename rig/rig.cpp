// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include "rig.h"

#include "testfiles.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <iterator>

#include <execinfo.h>
#include <unistd.h>

namespace {

// What a session passes on to the programs the bus starts, with
// gstreamerSettings(); the rest of their environment is the bus daemon's,
// which is this process's.
const char *const ActivationSettings[] = { "TORCH_LED_PATH", "DBUS_SYSTEM_BUS_ADDRESS" };

const QString LogindName = QStringLiteral(TORCH_LED_LOGIND_NAME);
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

const int FaultSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE };
struct sigaction testlibHandlers[std::size(FaultSignals)];

// QtTest follows a crash with every thread's stack, which a log cut short
// loses; the crashing thread's own comes first. The handler then puts
// QtTest's back, and the fault, repeated on return, goes to it.
void printCrashingStack(int signal)
{
    static const char header[] = "Rig: the crashing thread's stack:\n";
    (void)!::write(STDERR_FILENO, header, sizeof header - 1);
    void *frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    for (size_t i = 0; i < std::size(FaultSignals); ++i) {
        if (FaultSignals[i] == signal)
            ::sigaction(signal, &testlibHandlers[i], nullptr);
    }
}

void printStacksOfCrashes()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    void *frame;
    ::backtrace(&frame, 1); // loads the unwinder now, not in the handler
    struct sigaction action = {};
    action.sa_handler = printCrashingStack;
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
    m_led = FakeLed(m_dir.path(), m_ledName, m_maxBrightness);
    if (!m_led.isValid()) {
        qWarning("Rig: cannot make the LED directory");
        return false;
    }
    if (m_activation == BuiltPrograms && !writeActivationFiles())
        return false;
    if (m_activation == BuildTree)
        m_bus.addServiceDirectory(QStringLiteral(BUILD_SERVICES_DIR));
    if (!m_bus.start() || !m_systemBus.start())
        return false;

    env = m_bus.environment();
    m_systemBus.addTo(env);
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("GST_DEBUG"));
    env = m_led.environment(env);
    for (const auto &[name, value] : gstreamerSettings(path(QStringLiteral("registry.bin")), m_pluginDir))
        env.insert(name, value);
    if (!startLogind())
        return false;
    return m_activation == NoActivation || setActivationEnvironment();
}

bool Rig::startLogind(const QStringList &options)
{
    stopLogind();
    m_logind.setProcessEnvironment(env);
    // Into a file: a pipe that nobody reads would stall it.
    m_logind.setProcessChannelMode(QProcess::MergedChannels);
    m_logind.setStandardOutputFile(path(QStringLiteral("logind.log")), QIODevice::Append);
    m_logind.start(QStringLiteral(FAKELOGIND_BINARY), QStringList{ m_led.path() } + options);
    if (!m_logind.waitForStarted() || !m_systemBus.waitForOwner(LogindName)) {
        qWarning("Rig: the logind stand-in did not start");
        return false;
    }
    return true;
}

void Rig::stopLogind()
{
    if (m_logind.state() == QProcess::NotRunning)
        return;
    m_logind.kill();
    m_logind.waitForFinished();
    m_systemBus.waitForOwner(LogindName, false);
}

bool Rig::writeActivationFiles()
{
    const QString services = path(QStringLiteral("services"));
    QDir().mkdir(services);
    const QList<QPair<QString, QString>> activatable = QList<QPair<QString, QString>>{
        { Flashlight::ServiceName, m_serviceProgram }, { Protocol::ServiceName, m_managerProgram }
    } + m_activatable;
    for (const auto &[name, program] : activatable) {
        const QByteArray content = QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, program).toUtf8();
        if (!writeFile(services + QLatin1Char('/') + name + QStringLiteral(".service"), content)) {
            qWarning("Rig: cannot write the activation files");
            return false;
        }
    }
    m_bus.addServiceDirectory(services);
    return true;
}

bool Rig::setActivationEnvironment()
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> settings;
    for (const char *name : ActivationSettings)
        settings.insert(QLatin1String(name), env.value(QLatin1String(name)));
    for (const auto &setting : gstreamerSettings(QString(), QString()))
        settings.insert(setting.first, env.value(setting.first));
    QDBusMessage update = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
    update << QVariant::fromValue(settings);
    const QDBusMessage updated = client().call(update);
    if (updated.type() != QDBusMessage::ReplyMessage) {
        qWarning("Rig: UpdateActivationEnvironment: %s", qPrintable(updated.errorMessage()));
        return false;
    }
    return true;
}

const LedTestBed &Rig::usePhone(const Layout &layout)
{
    m_phone.reset(new LedTestBed(layout));
    env = m_phone->environment(env);
    return *m_phone;
}

bool Rig::startProgram(QProcess &process, const QString &program, const QStringList &arguments, const QString &log,
                       const QStringList &wrapper)
{
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(path(log), QIODevice::Append);
    if (wrapper.isEmpty())
        process.start(program, arguments);
    else
        process.start(wrapper.first(), wrapper.mid(1) << program << arguments);
    if (!process.waitForStarted()) {
        qWarning("Rig: cannot start %s", qPrintable(program));
        return false;
    }
    return true;
}

// A loaded machine may take a while to scan the plug-ins into a fresh
// registry. A service on the bus registers with a new manager once it sees
// it, and is told of the camera by signal after that: until then it rightly
// refuses to light, so the rig waits for both.
bool Rig::startManager(const QStringList &arguments)
{
    const QString log = QStringLiteral("manager.log");
    const int logged = readFile(path(log)).size();
    if (!startProgram(m_manager, m_managerProgram, arguments, log)
        || !m_bus.waitForOwner(Protocol::ServiceName, true, 30000))
        return false;
    const QString service = client().interface()->serviceOwner(Flashlight::ServiceName).value();
    if (service.isEmpty())
        return true;
    const QByteArray registered = " for " + service.toLatin1() + ": ";
    const bool heard = QTest::qWaitFor(
            [&] {
                const QList<QByteArray> lines = readFile(path(log)).mid(logged).split('\n');
                return std::any_of(lines.cbegin(), lines.cend(), [&](const QByteArray &line) {
                    return line.contains(": register set ") && line.contains(registered);
                });
            },
            30000);
    if (!heard || !settle(client())) {
        qWarning("Rig: the service %s did not register with the new manager", qPrintable(service));
        return false;
    }
    return true;
}

bool Rig::startService(const QStringList &wrapper)
{
    return startProgram(m_service, m_serviceProgram, {}, QStringLiteral("service.log"), wrapper)
            && m_bus.waitForOwner(Flashlight::ServiceName, true, 30000);
}

bool Rig::startSystem(const QStringList &serviceWrapper)
{
    return startManager() && startService(serviceWrapper);
}

QProcess *Rig::startProcess(const QString &program, const QStringList &arguments, QProcess::ProcessChannelMode mode)
{
    m_processes.push_back(std::make_unique<QProcess>());
    QProcess *process = m_processes.back().get();
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(mode);
    process->start(program, arguments);
    return process;
}

bool Rig::startApp(const QString &applicationClass, QByteArray *said)
{
    QProcess *app =
            startProcess(clientProgram(),
                         { QStringLiteral("--class"), applicationClass, QString::number(Flashlight::CameraResource) });
    QByteArray seen;
    for (int i = 0; i < 100 && !seen.startsWith("granted") && !seen.contains("\ngranted"); ++i) {
        app->waitForReadyRead(100);
        seen += app->readAllStandardOutput();
    }
    if (said)
        *said = seen;
    return seen.startsWith("granted") || seen.contains("\ngranted");
}

// How a program stood when the rig came to stop it.
static QByteArray standing(const QProcess &process)
{
    if (process.state() != QProcess::NotRunning)
        return "running";
    if (process.program().isEmpty())
        return "not started";
    return (process.exitStatus() == QProcess::CrashExit ? "killed by signal " : "exited with ")
            + QByteArray::number(process.exitCode());
}

bool Rig::stop()
{
    if (m_stopped)
        return true;
    m_stopped = true;
    for (const auto &process : m_processes) {
        process->kill();
        process->waitForFinished();
    }
    const QByteArray service = standing(m_service), manager = standing(m_manager);
    m_service.kill();
    m_service.waitForFinished();
    bool managerEnded = true;
    if (m_manager.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_manager.processId()), SIGCONT);
        m_manager.terminate();
        managerEnded = m_manager.waitForFinished(60000) && m_manager.exitStatus() == QProcess::NormalExit
                && m_manager.exitCode() == 0;
        m_manager.kill();
        m_manager.waitForFinished();
    }
    if (m_activation != NoActivation)
        stopActivated();
    stopLogind();
    if (QTest::currentTestFailed() || !managerEnded) {
        qWarning("manager (%s) said (last lines):\n%s", manager.constData(),
                 tail(QStringLiteral("manager.log")).constData());
        qWarning("service (%s) said:\n%s", service.constData(), tail(QStringLiteral("service.log")).constData());
    }
    m_torch.reset();
    stopWatchingAsACachingClient();
    return managerEnded;
}

// Activated programs are the bus daemon's children and would outlive it.
void Rig::stopActivated()
{
    QStringList names = { Flashlight::ServiceName, Protocol::ServiceName };
    for (const auto &activatable : qAsConst(m_activatable))
        names.append(activatable.first);
    for (const QString &name : qAsConst(names)) {
        const uint pid = pidOf(name);
        if (pid == 0)
            continue;
        ::kill(pid_t(pid), SIGTERM);
        if (!m_bus.waitForOwner(name, false))
            ::kill(pid_t(pid), SIGKILL);
    }
}

QByteArray Rig::serviceLog() const
{
    return readFile(path(QStringLiteral("service.log")));
}

QByteArray Rig::logindLog() const
{
    return readFile(path(QStringLiteral("logind.log")));
}

QByteArray Rig::tail(const QString &log) const
{
    const QByteArray text = readFile(path(log));
    return text.size() > 4000 ? "..." + text.right(4000) : text;
}

QDBusConnection Rig::client()
{
    // Named after the bus: a test may hold one rig while it makes the next.
    QDBusConnection connection = m_bus.connect(QStringLiteral("rig ") + m_bus.address());
    if (!m_torch) {
        m_torch.reset(new FlashlightProxy(Flashlight::ServiceName, Flashlight::ObjectPath, connection));
        QObject::connect(m_torch.data(), &FlashlightProxy::flashlightOnChanged, this,
                         [this](bool newOn) { changes.append(newOn); });
        watchAsACachingClient();
    }
    return connection;
}

// On a GDBus connection of its own, whose signals come through the default
// GLib main context, which Qt's event loop runs.
void Rig::watchAsACachingClient()
{
    GError *error = nullptr;
    m_cachingBus = g_dbus_connection_new_for_address_sync(
            m_bus.address().toUtf8().constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    if (m_cachingBus)
        m_cachingProxy = g_dbus_proxy_new_sync(m_cachingBus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                                               Flashlight::ServiceName.toUtf8().constData(),
                                               Flashlight::ObjectPath.toUtf8().constData(),
                                               Flashlight::Interface.toUtf8().constData(), nullptr, &error);
    if (!m_cachingProxy) {
        qWarning("Rig: no GDBus proxy: %s", error->message);
        g_error_free(error);
        return;
    }
    // The proxy's own change signal also reports its first reading.
    const auto recordChange = [](GDBusConnection *, const char *, const char *, const char *, const char *,
                                 GVariant *parameters, gpointer rig) {
        GVariant *changed = g_variant_get_child_value(parameters, 1);
        gboolean on = FALSE;
        if (g_variant_lookup(changed, "flashlightOn", "b", &on))
            static_cast<Rig *>(rig)->propertyChanges.append(on);
        g_variant_unref(changed);
    };
    m_propertiesChangedWatch = g_dbus_connection_signal_subscribe(
            m_cachingBus, Flashlight::ServiceName.toUtf8().constData(), PropertiesInterface.toUtf8().constData(),
            "PropertiesChanged", Flashlight::ObjectPath.toUtf8().constData(),
            Flashlight::Interface.toUtf8().constData(), G_DBUS_SIGNAL_FLAGS_NONE, recordChange, this, nullptr);
}

void Rig::stopWatchingAsACachingClient()
{
    if (m_propertiesChangedWatch)
        g_dbus_connection_signal_unsubscribe(m_cachingBus, m_propertiesChangedWatch);
    m_propertiesChangedWatch = 0;
    g_clear_object(&m_cachingProxy);
    g_clear_object(&m_cachingBus);
}

QVariant Rig::cachedFlashlightOn() const
{
    GVariant *on = m_cachingProxy ? g_dbus_proxy_get_cached_property(m_cachingProxy, "flashlightOn") : nullptr;
    if (!on)
        return QVariant();
    const QVariant value =
            g_variant_is_of_type(on, G_VARIANT_TYPE_BOOLEAN) ? QVariant(bool(g_variant_get_boolean(on))) : QVariant();
    g_variant_unref(on);
    return value;
}

uint Rig::pidOf(const QString &name)
{
    return client().interface()->servicePid(name).value();
}

QDBusReply<bool> Rig::toggle(QDBusConnection connection)
{
    return FlashlightProxy(Flashlight::ServiceName, Flashlight::ObjectPath, connection).toggleFlashlight();
}

bool Rig::toggleUntil(QDBusConnection connection, bool answer)
{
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
    const bool lit = QTest::qWaitFor([this] {
        return brightness() == maxBrightness() && lastChange() && cachedFlashlightOn() == QVariant(true);
    });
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
    return properties.Get(QLatin1String(FlashlightProxy::staticInterfaceName()), QStringLiteral("flashlightOn"));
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
    const QDBusMessage managerPing = connection.call(managerCall(QStringLiteral("Release"), { 0u }));
    const QDBusReply<QDBusVariant> servicePing = askFlashlightOn(connection);
    QCoreApplication::processEvents();
    return managerPing.type() == QDBusMessage::ErrorMessage && managerPing.errorName() == Protocol::ErrorUnknownSet
            && servicePing.isValid();
}

// A set of its own asks for the camera, is answered, and goes again. Ask
// the service something first, so that the manager has what it sent before.
bool Rig::cameraIsFree(QDBusConnection probe)
{
    const QDBusMessage registered =
            probe.call(managerCall(QStringLiteral("Register"),
                                   { Flashlight::ResourceClass,
                                     QVariant::fromValue(QList<uint>{ Flashlight::CameraResource }), true, false }));
    const uint set = registered.arguments().value(0).toUInt();
    if (registered.type() != QDBusMessage::ReplyMessage || set == 0)
        return false;
    ManagerSignals answers(probe);
    probe.call(managerCall(QStringLiteral("Acquire"), { set }));
    const QString granted = QStringLiteral("Granted %1 [%2]").arg(set).arg(Flashlight::CameraResource);
    const QString denied = QStringLiteral("Denied %1").arg(set);
    for (int i = 0; i < 200 && !answers.entries.contains(granted) && !answers.entries.contains(denied); ++i)
        QTest::qWait(50);
    probe.call(managerCall(QStringLiteral("Unregister"), { set }));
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
