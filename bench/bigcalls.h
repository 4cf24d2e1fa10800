// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef BIGCALLS_H
#define BIGCALLS_H

#include <QString>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

typedef struct DBusConnection DBusConnection;
typedef struct DBusMessage DBusMessage;

/*
 * The same wrong call of many megabytes, a Properties.Get of a huge
 * interface name, sent by several clients at once, each on a connection of
 * its own. The message is built once and shared by every sender, so that
 * the bench holds it once however many send it. libdbus writes and waits
 * on a thread of its own; `notify` runs there after each step.
 */
class BigCalls
{
public:
    BigCalls(const QString &address, const QString &service, const QString &path, int senders, int bytes,
             std::function<void()> notify);
    ~BigCalls();
    BigCalls(const BigCalls &) = delete;
    BigCalls &operator=(const BigCalls &) = delete;

    // Why the calls cannot be made; empty when they can.
    QString setUpError() const { return m_setUpError; }

    void send();
    // Every call handed to the bus in full.
    bool written() const { return m_written; }
    // Every answer in.
    bool answered() const { return m_answered; }
    // Answers that were not errors: a wrong call must be refused.
    int accepted() const { return m_accepted; }

private:
    void run();

    std::vector<DBusConnection *> m_connections;
    DBusMessage *m_call = nullptr;
    std::function<void()> m_notify;
    QString m_setUpError;
    std::thread m_thread;
    std::atomic<bool> m_written{ false };
    std::atomic<bool> m_answered{ false };
    std::atomic<int> m_accepted{ 0 };
};

#endif // BIGCALLS_H
