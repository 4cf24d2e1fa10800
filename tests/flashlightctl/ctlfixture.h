#ifndef CTLFIXTURE_H
#define CTLFIXTURE_H

#include "testbus.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

struct CtlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<QByteArray> lines() const { return out.trimmed().split('\n'); }
};

/*
 * A private session bus, the manager and the service as processes of their
 * own, the camera plug-ins of the build and an LED class directory in a
 * temporary folder that any user may read; flashlightctl runs in that world.
 */
class CtlFixture
{
public:
    CtlFixture()
    {
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ReadOther
                                                | QFile::WriteOther | QFile::ExeOther);
        QDir(m_dir.path()).mkdir(QStringLiteral("led"));
        writeLed("brightness", "0\n");
        writeLed("max_brightness", "7\n");
    }
    ~CtlFixture()
    {
        if (m_activatable)
            stopActivatedService();
        for (QProcess *process : { &m_service, &m_manager }) {
            process->kill();
            process->waitForFinished();
        }
    }

    // activatable: the bus starts the service on demand, as once installed.
    bool start(bool activatable = false)
    {
        const QList<QPair<QString, QString>> settings = {
            { QStringLiteral("TORCH_LED_PATH"), ledFile("") },
            { QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), QString() },
            { QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(PLUGIN_DIR) },
            { QStringLiteral("GST_REGISTRY"), m_dir.filePath(QStringLiteral("registry.bin")) },
        };
        m_activatable = activatable;
        if (activatable && !writeServiceFile(settings))
            return false;
        if (!m_dir.isValid() || !m_bus.start())
            return false;
        env = m_bus.environment();
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        env.remove(QStringLiteral("GST_DEBUG"));
        for (const auto &setting : settings)
            env.insert(setting.first, setting.second);
        return true;
    }

    bool startManager() { return startProcess(m_manager, MANAGER_BINARY, QStringLiteral("com.velto.ResourcePolicy1")); }
    bool startService()
    {
        return startProcess(m_service, SERVICE_BINARY, QStringLiteral("com.velto.settings.system.flashlight"));
    }
    qint64 managerPid() const { return m_manager.processId(); }
    qint64 servicePid() const { return m_service.processId(); }

    CtlRun ctl(const QStringList &arguments, const QStringList &wrapper = {})
    {
        QProcess process;
        process.setProcessEnvironment(env);
        QStringList command = wrapper + QStringList { QStringLiteral(CTL_BINARY) } + arguments;
        process.start(command.takeFirst(), command);
        CtlRun run;
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return run;
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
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
    bool writeServiceFile(const QList<QPair<QString, QString>> &settings)
    {
        QString exec = QStringLiteral("/usr/bin/env");
        for (const auto &setting : settings)
            exec += QStringLiteral(" %1=%2").arg(setting.first, setting.second);
        QDir(m_dir.path()).mkdir(QStringLiteral("services"));
        QFile file(m_dir.filePath(QStringLiteral("services/com.velto.settings.system.flashlight.service")));
        m_bus.addServiceDir(m_dir.filePath(QStringLiteral("services")));
        return file.open(QIODevice::WriteOnly)
                && file.write(QStringLiteral("[D-BUS Service]\nName=com.velto.settings.system.flashlight\n"
                                             "Exec=%1 " SERVICE_BINARY "\n")
                                      .arg(exec)
                                      .toUtf8())
                > 0;
    }

    // A child of the bus daemon, which would outlive it.
    void stopActivatedService()
    {
        const QDBusReply<uint> pid = m_bus.connect(QStringLiteral("fixture"))
                                             .interface()
                                             ->servicePid(QStringLiteral("com.velto.settings.system.flashlight"));
        if (pid.isValid())
            ::kill(pid.value(), SIGKILL);
    }

    bool startProcess(QProcess &process, const char *binary, const QString &busName)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QString::fromUtf8(binary), QStringList());
        return process.waitForStarted() && m_bus.waitForOwner(busName);
    }

    QTemporaryDir m_dir;
    TestBus m_bus;
    QProcess m_manager;
    QProcess m_service;
    bool m_activatable = false;
};

#endif // CTLFIXTURE_H
