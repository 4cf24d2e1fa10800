// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "programs.h"

#include "testfiles.h"

// Keeps only the folder; the environment stays empty until setEnvironment() is called.
Programs::Programs(const QString &folder)
    : m_folder(folder)
{
}

Programs::~Programs()
{
    // Kills and waits for each program that startOther() began, so none outlives the rig.
    endOthers();
}

bool Programs::start(QProcess &process, const QString &program, const QStringList &arguments, const QString &log,
                     const QStringList &wrapper) const
{
    process.setProcessEnvironment(m_env);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Appends, so a program started again with the same log adds to what earlier runs wrote.
    process.setStandardErrorFile(logPath(log), QIODevice::Append);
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

QProcess *Programs::startOther(const QString &program, const QStringList &arguments, QProcess::ProcessChannelMode mode)
{
    // Owned by m_others, so the returned pointer stays valid until this object ends; the caller
    // must check whether it started.
    m_others.push_back(std::make_unique<QProcess>());
    QProcess *process = m_others.back().get();
    process->setProcessEnvironment(m_env);
    process->setProcessChannelMode(mode);
    process->start(program, arguments);
    return process;
}

void Programs::endOthers()
{
    for (const auto &process : m_others) {
        process->kill();
        process->waitForFinished();
    }
}

QString Programs::logPath(const QString &log) const
{
    return m_folder + QLatin1Char('/') + log;
}

QByteArray Programs::log(const QString &log) const
{
    return readFile(logPath(log));
}

QByteArray Programs::tail(const QString &log) const
{
    const QByteArray text = this->log(log);
    // A 10000-byte log gives "..." and its last 4000 bytes; a shorter one comes back whole.
    return text.size() > 4000 ? "..." + text.right(4000) : text;
}

QByteArray Programs::standing(const QProcess &process)
{
    if (process.state() != QProcess::NotRunning)
        return "running";
    // A QProcess never given a program has an empty program().
    if (process.program().isEmpty())
        return "not started";
    return (process.exitStatus() == QProcess::CrashExit ? "killed by signal " : "exited with ")
            + QByteArray::number(process.exitCode());
}
