// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef LEDWATCH_H
#define LEDWATCH_H

#include <QObject>
#include <QStringList>

class QSocketNotifier;

/*
 * The writes to a stand-in LED's files, as inotify reports them: tmpfs and
 * disk file systems do, sysfs does not. Each file written and closed is
 * recorded in order; a modification between two closes keeps inotify from
 * merging them.
 */
class LedWatch : public QObject
{
    Q_OBJECT

public:
    explicit LedWatch(const QString &ledDir, QObject *parent = nullptr);
    ~LedWatch() override;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    bool isActive() const { return m_watch >= 0; }

    // The files written and closed since the last call, in order.
    QStringList take();

    // Watching wakes this process at every write, which costs it CPU just
    // while the service writes: a bench pauses it around what it times.
    bool setActive(bool active);

Q_SIGNALS:
    // Something was written; sent from the event loop.
    void changed();

private:
    void readEvents();

    QString m_dir;
    int m_fd;
    int m_watch = -1;
    QSocketNotifier *m_notifier = nullptr;
    QStringList m_written;
};

#endif // LEDWATCH_H
