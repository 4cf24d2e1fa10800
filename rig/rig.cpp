// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"

#include "testfiles.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

namespace {

// What a session passes on to the programs the bus starts; the rest of
// their environment is the bus daemon's, which is this process's.
const char *const ActivationSettings[] = { "TORCH_LED_PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH",
                                           "GST_REGISTRY" };

} // namespace

Rig::Rig(Activation activation, const QString &folderTemplate)
    : m_activation(activation)
    , m_dir(folderTemplate.isEmpty() ? QDir::tempPath() + QStringLiteral("/rig-XXXXXX") : folderTemplate)
{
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

bool Rig::start()
{
    if (!m_dir.isValid()) {
        qWarning("Rig: no temporary folder");
        return false;
    }
    // Tests also run programs as another user, which write here too.
    QFile::setPermissions(m_dir.path(),
                          QFile::permissions(m_dir.path()) | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    if (!QDir(m_dir.path()).mkdir(m_ledName) || !writeLed(QStringLiteral("brightness"), "0\n")
        || !writeLed(QStringLiteral("max_brightness"), maxBrightness() + '\n')) {
        qWarning("Rig: cannot make the LED directory");
        return false;
    }
    if (m_activation == BuiltPrograms && !writeActivationFiles())
        return false;
    if (m_activation == BuildTree)
        m_bus.addServiceDirectory(QStringLiteral(BUILD_SERVICES_DIR));
    if (!m_bus.start())
        return false;

    env = m_bus.environment();
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("GST_DEBUG"));
    env.insert(QStringLiteral("TORCH_LED_PATH"), m_dir.filePath(m_ledName));
    env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString());
    env.insert(QStringLiteral("GST_PLUGIN_PATH"), m_pluginDir);
    env.insert(QStringLiteral("GST_REGISTRY"), path(QStringLiteral("registry.bin")));
    return m_activation == NoActivation || setActivationEnvironment();
}

bool Rig::writeActivationFiles()
{
    const QString services = path(QStringLiteral("services"));
    QDir().mkdir(services);
    for (const auto &[name, program] :
         { qMakePair(ServiceName, m_serviceProgram), qMakePair(ManagerName, m_managerProgram) }) {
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
// registry.
bool Rig::startManager(const QStringList &arguments)
{
    return startProgram(m_manager, m_managerProgram, arguments, QStringLiteral("manager.log"))
            && m_bus.waitForOwner(ManagerName, true, 30000);
}

bool Rig::startService(const QStringList &wrapper)
{
    return startProgram(m_service, m_serviceProgram, {}, QStringLiteral("service.log"), wrapper)
            && m_bus.waitForOwner(ServiceName, true, 30000);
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
            startProcess(clientProgram(), { QStringLiteral("--class"), applicationClass, QStringLiteral("13") });
    QByteArray seen;
    for (int i = 0; i < 100 && !seen.startsWith("granted") && !seen.contains("\ngranted"); ++i) {
        app->waitForReadyRead(100);
        seen += app->readAllStandardOutput();
    }
    if (said)
        *said = seen;
    return seen.startsWith("granted") || seen.contains("\ngranted");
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
    if (QTest::currentTestFailed() || !managerEnded) {
        qWarning("manager said (last lines):\n%s", tail(QStringLiteral("manager.log")).constData());
        qWarning("service said:\n%s", tail(QStringLiteral("service.log")).constData());
    }
    m_torch.reset();
    return managerEnded;
}

// Activated programs are the bus daemon's children and would outlive it.
void Rig::stopActivated()
{
    for (const QString &name : { ServiceName, ManagerName }) {
        const uint pid = pidOf(name);
        if (pid == 0)
            continue;
        ::kill(pid_t(pid), SIGTERM);
        if (!m_bus.waitForOwner(name, false))
            ::kill(pid_t(pid), SIGKILL);
    }
}

QString Rig::ledFile(const QString &attribute) const
{
    return m_dir.filePath(m_ledName + QLatin1Char('/') + attribute);
}

QByteArray Rig::readLed(const QString &attribute) const
{
    return readFile(ledFile(attribute));
}

bool Rig::writeLed(const QString &attribute, const QByteArray &value) const
{
    return writeFile(ledFile(attribute), value);
}

QByteArray Rig::serviceLog() const
{
    return readFile(path(QStringLiteral("service.log")));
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
        m_torch.reset(new FlashlightProxy(ServiceName, ObjectPath, connection));
        QObject::connect(m_torch.data(), &FlashlightProxy::flashlightOnChanged, this,
                         [this](bool newOn) { changes.append(newOn); });
    }
    return connection;
}

uint Rig::pidOf(const QString &name)
{
    return client().interface()->servicePid(name).value();
}

QDBusReply<bool> Rig::toggle(QDBusConnection connection)
{
    return FlashlightProxy(ServiceName, ObjectPath, connection).toggleFlashlight();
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

QDBusPendingReply<QDBusVariant> Rig::askFlashlightOn(QDBusConnection connection, int timeoutMs)
{
    PropertiesProxy properties(ServiceName, ObjectPath, connection);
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
    QDBusMessage call = QDBusMessage::createMethodCall(ManagerName, ManagerPath, ManagerInterface, member);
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
    return managerPing.type() == QDBusMessage::ErrorMessage
            && managerPing.errorName() == QLatin1String("com.velto.ResourcePolicy1.Error.UnknownSet")
            && servicePing.isValid();
}

// A set of its own asks for the camera, is answered, and goes again. Ask
// the service something first, so that the manager has what it sent before.
bool Rig::cameraIsFree(QDBusConnection probe)
{
    const QDBusMessage registered = probe.call(
            managerCall(QStringLiteral("Register"),
                        { QStringLiteral("background"), QVariant::fromValue(QList<uint>{ 13 }), true, false }));
    const uint set = registered.arguments().value(0).toUInt();
    if (registered.type() != QDBusMessage::ReplyMessage || set == 0)
        return false;
    ManagerSignals answers(probe);
    probe.call(managerCall(QStringLiteral("Acquire"), { set }));
    const QString granted = QStringLiteral("Granted %1 [13]").arg(set);
    const QString denied = QStringLiteral("Denied %1").arg(set);
    for (int i = 0; i < 200 && !answers.entries.contains(granted) && !answers.entries.contains(denied); ++i)
        QTest::qWait(50);
    probe.call(managerCall(QStringLiteral("Unregister"), { set }));
    return answers.entries.contains(granted);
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
