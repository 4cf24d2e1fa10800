#ifndef CTLFIXTURE_H
#define CTLFIXTURE_H

#include "busnames.h"
#include "testbus.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

struct CtlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/*
 * A private session bus, the manager and the service as processes of their
 * own, the camera plug-ins of the build and an LED class directory in a
 * temporary folder that any user may use; flashlightctl runs in that world.
 * With activatable, the bus starts the service and the manager on demand, as
 * once installed.
 */
class CtlFixture
{
public:
    explicit CtlFixture(bool activatable = false)
        : m_activatable(activatable)
    {
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ReadOther
                                                | QFile::WriteOther | QFile::ExeOther);
        QDir(m_dir.path()).mkdir(QStringLiteral("led"));
        writeLed("brightness", "0\n");
        writeLed("max_brightness", "7\n");
    }
    ~CtlFixture()
    {
        // Activated programs are the bus daemon's children and would outlive it.
        if (m_activatable) {
            for (const QString &name : { ServiceName, ManagerName }) {
                if (const uint pid = pidOf(name))
                    ::kill(pid, SIGKILL);
            }
        }
        for (const auto &process : m_processes) {
            process->kill();
            process->waitForFinished();
        }
    }

    bool start()
    {
        const QStringList settings = { "TORCH_LED_PATH=" + ledFile(""), QStringLiteral("GST_PLUGIN_SYSTEM_PATH="),
                                       QStringLiteral("GST_PLUGIN_PATH=" PLUGIN_DIR),
                                       "GST_REGISTRY=" + path(QStringLiteral("registry.bin")) };
        if (m_activatable) {
            QDir(m_dir.path()).mkdir(QStringLiteral("services"));
            m_bus.addServiceDirectory(path(QStringLiteral("services")));
            const QList<QPair<QString, QString>> programs = {
                { ServiceName, QStringLiteral("/usr/bin/env %1 " SERVICE_BINARY).arg(settings.join(' ')) },
                { ManagerName, QStringLiteral(MANAGER_BINARY) },
            };
            for (const auto &[name, exec] : programs) {
                QFile file(path(QStringLiteral("services/") + name + QStringLiteral(".service")));
                const QByteArray content = QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, exec).toUtf8();
                if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                    return false;
            }
        }
        if (!m_dir.isValid() || !m_bus.start())
            return false;
        env = m_bus.environment();
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        env.remove(QStringLiteral("GST_DEBUG"));
        for (const QString &setting : settings)
            env.insert(setting.section('=', 0, 0), setting.section('=', 1));
        return true;
    }

    QProcess *startProcess(const char *binary, const QStringList &arguments = {},
                           QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
    {
        m_processes.push_back(std::make_unique<QProcess>());
        QProcess *process = m_processes.back().get();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(mode);
        process->start(QString::fromUtf8(binary), arguments);
        return process;
    }
    QProcess *startManager() { return startAndWaitFor(MANAGER_BINARY, ManagerName); }
    QProcess *startService() { return startAndWaitFor(SERVICE_BINARY, ServiceName); }

    // A camera application that holds the camera once this returns true.
    bool startCameraApp()
    {
        QProcess *camera = startProcess(CLIENT_BINARY, { QStringLiteral("--class"), QStringLiteral("camera"),
                                                         QStringLiteral("13") });
        QByteArray seen;
        for (int i = 0; i < 100 && !seen.contains("granted"); ++i) {
            camera->waitForReadyRead(100);
            seen += camera->readAll();
        }
        return seen.contains("granted");
    }

    CtlRun ctl(const QStringList &arguments, const QStringList &wrapper = {})
    {
        QProcess process;
        process.setProcessEnvironment(env);
        QStringList command = wrapper + QStringList { QStringLiteral(CTL_BINARY) } + arguments;
        process.start(command.takeFirst(), command);
        CtlRun run;
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
            run = { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
        return run;
    }

    // Until the manager's first answer reaches the service it refuses.
    bool toggleUntilStarted()
    {
        for (int i = 0; i < 100; ++i) {
            if (ctl({ QStringLiteral("toggle") }).exitCode == 0)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // The process that owns `name` on the bus ("org.freedesktop.DBus": the
    // bus daemon), or 0.
    uint pidOf(const QString &name) { return connection().interface()->servicePid(name).value(); }
    QDBusConnection connection() { return m_bus.connect(QStringLiteral("fixture")); }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString ledFile(const char *name) const { return m_dir.filePath(QStringLiteral("led/") + name); }
    QByteArray readLed(const char *name) const
    {
        QFile file(ledFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }
    bool writeLed(const char *name, const QByteArray &content) const
    {
        QFile file(ledFile(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    QProcessEnvironment env;

private:
    // A loaded machine may take a while to scan the plug-ins into a fresh
    // registry.
    QProcess *startAndWaitFor(const char *binary, const QString &busName)
    {
        // Their messages go to the test's output, to explain a failure.
        QProcess *process = startProcess(binary, {}, QProcess::ForwardedErrorChannel);
        return m_bus.waitForOwner(busName, true, 30000) ? process : nullptr;
    }

    bool m_activatable;
    QTemporaryDir m_dir;
    TestBus m_bus;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

#endif // CTLFIXTURE_H
