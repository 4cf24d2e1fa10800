// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rigbuses.h"

#include "testfiles.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QMap>

#include <csignal>

bool RigBuses::activate(const QString &folder, const QList<QPair<QString, QString>> &programs)
{
    const QString services = folder + QStringLiteral("/services");
    // The result is not checked: an existing directory is fine, and a missing one shows up as a
    // failed write below.
    QDir().mkdir(services);
    for (const auto &[name, program] : programs) {
        const QByteArray content = QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, program).toUtf8();
        if (!writeFile(services + QLatin1Char('/') + name + QStringLiteral(".service"), content)) {
            qWarning("Rig: cannot write the activation files");
            return false;
        }
    }
    m_session.addServiceDirectory(services);
    return true;
}

bool RigBuses::start()
{
    // Short-circuits, so the system bus is not started when the session bus fails.
    return m_session.start() && m_system.start();
}

void RigBuses::addTo(QProcessEnvironment &env) const
{
    m_session.addTo(env);
    m_system.addTo(env);
}

QDBusConnection RigBuses::client()
{
    // Named after the bus: a test may hold one rig while it makes the next.
    return m_session.connect(QStringLiteral("rig ") + m_session.address());
}

bool RigBuses::setActivationEnvironment(const QProcessEnvironment &env, const QStringList &names)
{
    // Registering the map type lets it marshal as the a{ss} dictionary that
    // UpdateActivationEnvironment takes.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> settings;
    // A name unset in env is sent with an empty value.
    for (const QString &name : names)
        settings.insert(name, env.value(name));
    QDBusMessage update = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
    update << QVariant::fromValue(settings);
    // A blocking call over the rig's own connection; an error reply and a timeout both make the
    // type differ from ReplyMessage.
    const QDBusMessage updated = client().call(update);
    if (updated.type() != QDBusMessage::ReplyMessage) {
        qWarning("Rig: UpdateActivationEnvironment: %s", qPrintable(updated.errorMessage()));
        return false;
    }
    return true;
}

uint RigBuses::pidOf(const QString &name)
{
    // When the reply is an error (no owner, say), value() gives a default-constructed 0.
    return client().interface()->servicePid(name).value();
}

void RigBuses::endActivated(const QStringList &names)
{
    for (const QString &name : names) {
        const uint pid = pidOf(name);
        // No owner, so nothing is running to stop.
        if (pid == 0)
            continue;
        ::kill(pid_t(pid), SIGTERM);
        // Waits up to TestBus's default 10 s for the name to lose its owner before forcing the
        // process down.
        if (!m_session.waitForOwner(name, false))
            ::kill(pid_t(pid), SIGKILL);
    }
}
