// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FAKELED_H
#define FAKELED_H

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

class QTemporaryDir;

/*
 * An LED class device as the camera plug-in sees one: a directory holding
 * brightness, 0 to begin with, and max_brightness. The rig's LED, the
 * bench's own, every LED of a phone's test bed and the camera tests' LEDs
 * are made here. Copies name the same LED.
 */
class FakeLed
{
public:
    // No LED.
    FakeLed() = default;
    // The LED `name` in `folder`, made with its parents.
    FakeLed(const QString &folder, const QString &name, int maxBrightness);
    // An LED in a temporary folder of its own, which everyone may enter (a
    // test runs the plug-in as another user) and only its owner write to;
    // gone with the last copy.
    static FakeLed temporary(const QString &name = QStringLiteral("white:flash"), int maxBrightness = 255);

    // Whether the directory and both files were made.
    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }
    QString file(const QString &attribute) const { return m_path + QLatin1Char('/') + attribute; }
    // An attribute without surrounding white space; "<unreadable>" if it
    // cannot be read.
    QByteArray read(const QString &attribute) const;
    bool write(const QString &attribute, const QByteArray &value) const;

    // A runtime folder of the LED's own, so that the session's torch LED
    // guard, found there, is this LED's alone: a guard keeps the
    // environment it was started with (a test bed, a fault, a logind).
    QString session() const { return m_path + QStringLiteral("-session"); }
    // Makes such a folder, for the user alone.
    static bool makeSession(const QString &folder);
    // `env` with this LED as the torch, in TORCH_LED_PATH, and its session.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;

private:
    std::shared_ptr<QTemporaryDir> m_folder;
    QString m_path;
    bool m_valid = false;
};

#endif // FAKELED_H
