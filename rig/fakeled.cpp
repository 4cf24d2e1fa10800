// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fakeled.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

FakeLed::FakeLed(const QString &folder, const QString &name, int maxBrightness)
    : m_path(QDir(folder).filePath(name))
{
    // `&&` stops at the first failure. For example, if `mkpath` fails, no file is written and
    // `m_valid` is false. A maxBrightness of 255 is written as "255\n".
    m_valid = QDir().mkpath(m_path) && write(QStringLiteral("max_brightness"), QByteArray::number(maxBrightness) + '\n')
            && write(QStringLiteral("brightness"), "0\n") && makeSession(session());
}

FakeLed FakeLed::temporary(const QString &name, int maxBrightness)
{
    // Shared, so that copies of the LED keep the folder until the last one goes.
    auto folder = std::make_shared<QTemporaryDir>();
    // The folder mode is 0755.
    if (!folder->isValid()
        || !QFile::setPermissions(folder->path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther))
        return FakeLed();
    FakeLed led(folder->path(), name, maxBrightness);
    // The folder is attached even when the LED is invalid, and it is removed with the last copy.
    led.m_folder = std::move(folder);
    return led;
}

QByteArray FakeLed::read(const QString &attribute) const
{
    QFile f(file(attribute));
    // The value is trimmed, so "0\n" reads as "0".
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("<unreadable>");
}

bool FakeLed::write(const QString &attribute, const QByteArray &value) const
{
    QFile f(file(attribute));
    // A short write counts as failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(value) == value.size();
}

bool FakeLed::makeSession(const QString &folder)
{
    // The session folder mode is 0700.
    return QDir().mkpath(folder)
            && QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment FakeLed::environment(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("TORCH_LED_PATH"), m_path);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session());
    return env;
}
