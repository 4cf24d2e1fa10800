// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ledwatch.h"

#include <QFile>
#include <QSocketNotifier>

#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

// If inotify cannot be set up, nothing else is made: isValid() stays false and setActive() returns
// false.
LedWatch::LedWatch(const QString &ledDir, QObject *parent)
    : QObject(parent)
    , m_dir(ledDir)
    , m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    // Events are drained before changed() goes out, so a slot calling take() already sees the new
    // files, and the notifier stops firing until more arrive.
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        readEvents();
        emit changed();
    });
    setActive(true);
}

LedWatch::~LedWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

QStringList LedWatch::take()
{
    readEvents();
    return std::exchange(m_written, {});
}

bool LedWatch::setActive(bool active)
{
    if (m_fd < 0)
        return false;
    // Asking for the state it already has succeeds without touching the watch.
    if (active == (m_watch >= 0))
        return true;
    if (!active) {
        inotify_rm_watch(m_fd, m_watch);
        m_watch = -1;
        return true;
    }
    m_watch = inotify_add_watch(m_fd, QFile::encodeName(m_dir).constData(), IN_MODIFY | IN_CLOSE_WRITE);
    return m_watch >= 0;
}

void LedWatch::readEvents()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    // The descriptor is non-blocking, so the loop ends when read fails once the queue is empty.
    while ((length = read(m_fd, buffer, sizeof buffer)) > 0) {
        for (char *at = buffer; at < buffer + length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            if (event->mask & IN_CLOSE_WRITE)
                m_written << QString::fromUtf8(event->name);
            // Each record is the fixed header followed by len bytes of NUL-padded name.
            at += sizeof(inotify_event) + event->len;
        }
    }
}
