// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef LOGINDSTANDIN_H
#define LOGINDSTANDIN_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class TestBus;

/*
 * The systemd-logind stand-in (fakelogind.c) on a private system bus. It
 * reads commands from its standard input and writes what it did to its
 * log.
 */
class LogindStandIn
{
public:
    LogindStandIn(TestBus &systemBus, const QString &logPath);
    ~LogindStandIn();

    // Started again with these options, once it owns logind's name.
    bool start(const QProcessEnvironment &env, const QString &ledPath, const QStringList &options = {});
    // Ended, once its name is gone.
    void stop();
    QProcess &process() { return m_process; }
    QByteArray log() const;

private:
    TestBus &m_systemBus;
    QString m_logPath;
    QProcess m_process;
};

#endif // LOGINDSTANDIN_H
