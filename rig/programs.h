// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef PROGRAMS_H
#define PROGRAMS_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

/*
 * The programs a rig runs, in one environment: each writes its standard
 * error to a log file of its own in the rig's folder. Those started with
 * startOther() end with this object.
 */
class Programs
{
public:
    explicit Programs(const QString &folder);
    ~Programs();

    QProcessEnvironment environment() const { return m_env; }
    void setEnvironment(const QProcessEnvironment &env) { m_env = env; }
    void insertEnvironment(const QString &name, const QString &value) { m_env.insert(name, value); }

    // Starts the program (through a wrapper that execs it, e.g. setsid,
    // setpriv), its standard error appended to the log `log`.
    bool start(QProcess &process, const QString &program, const QStringList &arguments, const QString &log,
               const QStringList &wrapper = {}) const;
    QProcess *startOther(const QString &program, const QStringList &arguments, QProcess::ProcessChannelMode mode);
    void endOthers();

    QString logPath(const QString &log) const;
    QByteArray log(const QString &log) const;
    // The end of a log, for a failure's report.
    QByteArray tail(const QString &log) const;

    // How a program stands: "running", "not started", "exited with 1".
    static QByteArray standing(const QProcess &process);

private:
    QString m_folder;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_others;
};

#endif // PROGRAMS_H
