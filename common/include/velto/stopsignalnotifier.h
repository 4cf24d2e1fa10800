// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VELTO_STOPSIGNALNOTIFIER_H
#define VELTO_STOPSIGNALNOTIFIER_H

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace Velto {

/*
 * SIGINT and SIGTERM, brought to the event loop: the handler only writes a
 * byte to a socket that a QSocketNotifier watches, so that a program can
 * stop the way it does on any other ending, exit-time checks and all.
 * Signals are process-wide: one notifier at a time.
 */
class StopSignalNotifier : public QObject
{
    Q_OBJECT
public:
    explicit StopSignalNotifier(QObject *parent = nullptr);
    // Puts the handlers that were there before back.
    ~StopSignalNotifier() override;

    // False when the socket or the handlers could not be set up.
    bool isActive() const;
    QString errorString() const;

Q_SIGNALS:
    // Once, for the first of the signals.
    void activated();

private:
    void fail(const char *what);

    QSocketNotifier *m_notifier = nullptr;
    QString m_error;
};

} // namespace Velto

#endif // VELTO_STOPSIGNALNOTIFIER_H
