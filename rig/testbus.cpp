// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "testbus.h"

#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

// Only records the kind; the temporary directory is made with the object, and the daemon waits for
// start().
TestBus::TestBus(Kind kind)
    : m_kind(kind)
{
}

TestBus::~TestBus()
{
    // Each name handed to connect() is dropped before the daemon goes, so no connection outlives
    // its bus.
    for (const QString &name : qAsConst(m_connectionNames))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        // kill() sends SIGKILL, and waitForFinished() reaps the child.
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
}

void TestBus::addServiceDirectory(const QString &directory)
{
    // Read only by start(), so a directory added after start() never reaches the running daemon.
    m_serviceDirectories.append(directory);
}

bool TestBus::start()
{
    // The config file and the bus socket both live in this directory.
    if (!m_dir.isValid()) {
        qWarning("TestBus: no temporary directory");
        return false;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Escaping keeps a path holding &, < or > valid XML text inside the element.
    QString serviceDirectories;
    for (const QString &directory : qAsConst(m_serviceDirectories))
        serviceDirectories += QStringLiteral("  <servicedir>%1</servicedir>\n").arg(directory.toHtmlEscaped());
    // Placeholders in order: %1 the bus type, %2 the socket directory (unix:dir lets the daemon
    // choose the socket's name there), %3 the service directories, %4 the session-only size
    // limits. The default policy lets every user own, send and receive anything.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>%1</type>\n"
                              "  <listen>unix:dir=%2</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "%3"
                              "%4"
                              "  <policy context=\"default\">\n"
                              "    <allow user=\"*\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "    <allow send_type=\"method_call\"/>\n"
                              "    <allow send_type=\"signal\"/>\n"
                              "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                              "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                              "    <allow receive_type=\"method_call\"/>\n"
                              "    <allow receive_type=\"method_return\"/>\n"
                              "    <allow receive_type=\"error\"/>\n"
                              "    <allow receive_type=\"signal\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                       .arg(m_kind == Session ? "session" : "system", m_dir.path(), serviceDirectories,
                            // As high as on the session bus a user runs.
                            m_kind == Session ? "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                                                "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                                                "  <limit name=\"max_message_size\">1000000000</limit>\n"
                                              : "")
                       .toUtf8());
    // Closing flushes the config to disk before the daemon reads it.
    file.close();
    // The socket directory must be reachable by clients of other uids.
    QFile::setPermissions(m_dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                  | QFileDevice::ExeOther);

    // --nofork keeps the daemon a child of m_daemon, so the destructor can kill it;
    // --print-address=1 writes the bus address to stdout.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   { QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1") });
    if (!m_daemon.waitForStarted()) {
        qWarning("TestBus: cannot start dbus-daemon");
        return false;
    }
    // Blocks until a whole line arrives, waiting up to 10 s each time data is missing; the
    // daemon's stderr goes into the warning.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(10000)) {
            qWarning("TestBus: dbus-daemon printed no address: %s", m_daemon.readAllStandardError().constData());
            return false;
        }
    }
    // trimmed() drops the newline; an empty line counts as failure.
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

QDBusConnection TestBus::connect(const QString &connectionName)
{
    // Each name is listed once, for the destructor. connectToBus returns the existing connection
    // when one already has this name.
    if (!m_connectionNames.contains(connectionName))
        m_connectionNames.append(connectionName);
    return QDBusConnection::connectToBus(m_address, connectionName);
}

QProcessEnvironment TestBus::environment() const
{
    // The other bus's variable, if any, comes unchanged from the system environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    addTo(env);
    return env;
}

void TestBus::addTo(QProcessEnvironment &env) const
{
    // Overwrites any inherited value of this one variable only.
    env.insert(m_kind == Session ? QStringLiteral("DBUS_SESSION_BUS_ADDRESS")
                                 : QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               m_address);
}

bool TestBus::waitForOwner(const QString &name, bool owned, int timeoutMs)
{
    // Named after the bus: a test may run a session and a system bus.
    QDBusConnection probe = connect(QStringLiteral("testbus-probe ") + m_address);
    // timeoutMs 0 or less gives a deadline that has already expired, so the loop never runs and
    // the call returns false.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (probe.interface()->isServiceRegistered(name).value() == owned)
            return true;
        // qWait keeps the event loop running between 20 ms polls.
        QTest::qWait(20);
    }
    // The name never reached the wanted state before the deadline.
    return false;
}
