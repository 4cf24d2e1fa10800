// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef LEDTESTBED_H
#define LEDTESTBED_H

#include "fakeled.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QTemporaryDir>

/*
 * A phone's LEDs as a umockdev test bed: LED class directories under their
 * parent devices in sys/devices, linked from sys/class/leds as the kernel
 * does. A process run with environment() sees it in place of /sys
 * (libumockdev-preload), unprivileged. libudev finds an LED by its uevent
 * file and subsystem link, and takes the properties in uevent for those
 * that udev's rules would have set: umockdev keeps them there too.
 */
struct Led
{
    QString name;
    QString device; // under /sys/devices
    int max;
    bool flashClass;
    QStringList udev = {}; // udev properties, "KEY=VALUE"
};
using Layout = QList<Led>;
Q_DECLARE_METATYPE(Layout)

class LedTestBed
{
public:
    explicit LedTestBed(const Layout &layout)
    {
        QDir root(m_root.path());
        root.mkpath(QStringLiteral("sys/class/leds"));
        FakeLed::makeSession(root.filePath(QStringLiteral("session")));
        for (const Led &led : layout) {
            const QString dir = QStringLiteral("sys/devices/%1/leds/%2").arg(led.device, led.name);
            m_leds.insert(led.name, FakeLed(root.filePath(QFileInfo(dir).path()), led.name, led.max));
            if (led.flashClass) {
                for (const char *attribute : { "flash_strobe", "flash_brightness", "flash_timeout" })
                    write(led.name, attribute, "0\n");
                write(led.name, "max_flash_brightness", "1500000\n");
            }
            QByteArray uevent;
            for (const QString &property : led.udev)
                uevent += property.toUtf8() + '\n';
            write(led.name, "uevent", uevent);
            QFile::link(QDir(root.filePath(dir)).relativeFilePath(root.filePath(QStringLiteral("sys/class/leds"))),
                        root.filePath(dir + QStringLiteral("/subsystem")));
            QFile::link(QStringLiteral("../../devices/%1/leds/%2").arg(led.device, led.name),
                        root.filePath("sys/class/leds/" + led.name));
        }
    }

    QString file(const QString &led, const QString &attribute) const { return m_leds.value(led).file(attribute); }
    QByteArray read(const QString &led, const QString &attribute) const { return m_leds.value(led).read(attribute); }
    bool write(const QString &led, const QString &attribute, const QByteArray &value) const
    {
        return m_leds.value(led).write(attribute, value);
    }

    // Every regular file of the devices with its contents.
    QStringList files() const
    {
        QStringList found;
        QDirIterator it(m_root.filePath(QStringLiteral("sys/devices")), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            found << path.mid(m_root.path().size()) + '=' + f.readAll().trimmed();
        }
        found.sort();
        return found;
    }
    // What changed since files() returned before.
    QStringList changes(const QStringList &before) const
    {
        QStringList changed;
        for (const QString &now : files()) {
            if (!before.contains(now))
                changed << now.section('/', -2);
        }
        changed.sort();
        return changed;
    }

    // Writes to the attribute fail with err until clearFaults(), for a
    // process that preloads writefault.c.
    void failWrites(const QString &led, const QString &attribute, int err) const
    {
        addFault(QByteArray::number(err) + ' ' + QFileInfo(file(led, attribute)).canonicalFilePath().toUtf8());
    }
    // Such a process stops (SIGSTOP) right after each write to the
    // attribute, until clearFaults().
    void stopAfterWrites(const QString &led, const QString &attribute) const
    {
        addFault("stop " + QFileInfo(file(led, attribute)).canonicalFilePath().toUtf8());
    }
    // Threads cannot be created until clearFaults(), as at RLIMIT_NPROC.
    void failThreads() const { addFault("threads"); }
    void clearFaults() const { QFile::remove(m_root.filePath(QStringLiteral("faults"))); }

    // base, seeing this bed in place of /sys, with a session of its own
    // (FakeLed::session()); preload goes before umockdev.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                                    const QString &preload = QString()) const
    {
        env.remove(QStringLiteral("TORCH_LED_PATH"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.filePath(QStringLiteral("session")));
        env.insert(QStringLiteral("UMOCKDEV_DIR"), m_root.path());
        env.insert(QStringLiteral("LD_PRELOAD"), preload + QStringLiteral(" libumockdev-preload.so.0"));
        env.insert(QStringLiteral("WRITE_FAULT"), m_root.filePath(QStringLiteral("faults")));
        // A sanitizer's runtime wants to come first; preloading is on purpose.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        return env;
    }

private:
    void addFault(const QByteArray &line) const
    {
        QFile f(m_root.filePath(QStringLiteral("faults")));
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write(line + '\n');
    }

    QTemporaryDir m_root;
    QHash<QString, FakeLed> m_leds;
};

#endif // LEDTESTBED_H
