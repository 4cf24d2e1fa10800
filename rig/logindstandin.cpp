// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include "logindstandin.h"

#include "testbus.h"
#include "testfiles.h"

namespace {

const QString LogindName = QStringLiteral(TORCH_LED_LOGIND_NAME);

} // namespace

LogindStandIn::LogindStandIn(TestBus &systemBus, const QString &logPath)
    : m_systemBus(systemBus)
    , m_logPath(logPath)
{
}

LogindStandIn::~LogindStandIn()
{
    stop();
}

bool LogindStandIn::start(const QProcessEnvironment &env, const QString &ledPath, const QStringList &options)
{
    stop();
    m_process.setProcessEnvironment(env);
    // Into a file: a pipe that nobody reads would stall it.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_logPath, QIODevice::Append);
    m_process.start(QStringLiteral(FAKELOGIND_BINARY), QStringList{ ledPath } + options);
    if (!m_process.waitForStarted() || !m_systemBus.waitForOwner(LogindName)) {
        qWarning("Rig: the logind stand-in did not start");
        return false;
    }
    return true;
}

void LogindStandIn::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished();
    m_systemBus.waitForOwner(LogindName, false);
}

QByteArray LogindStandIn::log() const
{
    return readFile(m_logPath);
}
