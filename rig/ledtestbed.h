// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef LEDTESTBED_H
#define LEDTESTBED_H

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
 * (libumockdev-preload), unprivileged.
 */
struct Led
{
    QString name;
    QString device; // under /sys/devices
    int max;
    bool flashClass;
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
        for (const Led &led : layout) {
            const QString dir = QStringLiteral("sys/devices/%1/leds/%2").arg(led.device, led.name);
            root.mkpath(dir);
            m_dirs.insert(led.name, root.filePath(dir));
            write(led.name, "max_brightness", QByteArray::number(led.max) + '\n');
            write(led.name, "brightness", "0\n");
            if (led.flashClass) {
                for (const char *attribute : { "flash_strobe", "flash_brightness", "flash_timeout" })
                    write(led.name, attribute, "0\n");
                write(led.name, "max_flash_brightness", "1500000\n");
            }
            QFile::link(QStringLiteral("../../devices/%1/leds/%2").arg(led.device, led.name),
                        root.filePath("sys/class/leds/" + led.name));
        }
    }

    QString file(const QString &led, const QString &attribute) const { return m_dirs.value(led) + '/' + attribute; }
    QByteArray read(const QString &led, const QString &attribute) const
    {
        QFile f(file(led, attribute));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("<unreadable>");
    }
    bool write(const QString &led, const QString &attribute, const QByteArray &value) const
    {
        QFile f(file(led, attribute));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(value) == value.size();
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
    // process that preloads tests/camera/writefault.c.
    void failWrites(const QString &led, const QString &attribute, int err) const
    {
        QFile f(m_root.filePath(QStringLiteral("faults")));
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write(QByteArray::number(err) + ' ' + QFileInfo(file(led, attribute)).canonicalFilePath().toUtf8() + '\n');
    }
    // Threads cannot be created until clearFaults(), as at RLIMIT_NPROC.
    void failThreads() const
    {
        QFile f(m_root.filePath(QStringLiteral("faults")));
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write("threads\n");
    }
    void clearFaults() const { QFile::remove(m_root.filePath(QStringLiteral("faults"))); }

    // base, seeing this bed in place of /sys; preload goes before umockdev.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                                    const QString &preload = QString()) const
    {
        env.remove(QStringLiteral("TORCH_LED_PATH"));
        env.insert(QStringLiteral("UMOCKDEV_DIR"), m_root.path());
        env.insert(QStringLiteral("LD_PRELOAD"), preload + QStringLiteral(" libumockdev-preload.so.0"));
        env.insert(QStringLiteral("WRITE_FAULT"), m_root.filePath(QStringLiteral("faults")));
        // A sanitizer's runtime wants to come first; preloading is on purpose.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        return env;
    }

private:
    QTemporaryDir m_root;
    QHash<QString, QString> m_dirs;
};

#endif // LEDTESTBED_H
