// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TORCHPIPE_H
#define TORCHPIPE_H

#include <QDeadlineTimer>
#include <QProcess>

// The torchpipe helper, driven line by line; see torchpipe.c. A wrapper
// command (setpriv, say) may go in front of it.
class TorchPipe
{
public:
    explicit TorchPipe(const QProcessEnvironment &env, const QStringList &wrapper = {})
    {
        m_process.setProcessEnvironment(env);
        QStringList command = wrapper;
        command << program();
        m_process.start(command.takeFirst(), command);
    }
    ~TorchPipe()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    static QString program() { return QStringLiteral(TORCHPIPE_BINARY); }

    void send(const QByteArray &command) { m_process.write(command + '\n'); }
    // Torch on, video mode, PLAYING: what lights the LED.
    void light()
    {
        for (const char *command : { "torch 1", "mode 2", "play" })
            send(command);
    }
    qint64 processId() const { return m_process.processId(); }

    // The next line that starts with prefix, skipping others; empty if none
    // comes.
    QByteArray expect(const QByteArray &prefix, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                m_seen << line;
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return {};
            m_process.waitForReadyRead(qMax<qint64>(1, deadline.remainingTime()));
        }
    }

    // Sends "exit" and returns every line printed, once the helper is gone.
    QList<QByteArray> finish(int *exitCode = nullptr)
    {
        send("exit");
        m_process.waitForFinished(20000);
        while (m_process.canReadLine())
            m_seen << m_process.readLine().trimmed();
        if (exitCode)
            *exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return m_seen;
    }

    QByteArray errorOutput() { return m_process.readAllStandardError(); }

private:
    QProcess m_process;
    QList<QByteArray> m_seen;
};

#endif // TORCHPIPE_H
