// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "procstats.h"

#include <QFile>
#include <QScopeGuard>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

/*
 * The bench charges a process for its helpers too; these cases run real
 * process trees and read them back through /proc.
 */
class TestProcStats : public QObject
{
    Q_OBJECT

private:
    // A shell whose child runs the given command; the shell waits for it
    // and tells the child's pid.
    static qint64 startTree(QProcess &shell, const QString &command)
    {
        shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), command + QStringLiteral(" & echo $!; wait") });
        if (!shell.waitForStarted() || !shell.waitForReadyRead())
            return 0;
        return shell.readLine().trimmed().toLongLong();
    }

    static void stop(QProcess &shell, qint64 child)
    {
        ::kill(pid_t(child), SIGKILL);
        shell.kill();
        shell.waitForFinished();
    }

    // The session of every process the cases start: a guard is charged to
    // the processes of its session, and the guards of whatever else runs
    // beside (other tests, a desktop) must not be.
    QTemporaryDir m_session;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_session.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_session.path()));
    }

    // A torch LED guard is nobody's child, yet the processes of its
    // session pay for it: it is known by the folder it listens in.
    void countsTheGuardsOfItsElements()
    {
        // In /tmp, the socket path fits wherever the build lives.
        const QString name = m_session.filePath(QStringLiteral("torch-led-guard"));
        const QByteArray path = QFile::encodeName(name);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        qstrcpy(address.sun_path, path.constData());
        const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        QVERIFY(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                && ::listen(listening, 4) == 0);
        // Its name goes at the end, as at the session's end: so does the
        // guard, which then serves nobody.
        const auto endSession = qScopeGuard([&name] { QFile::remove(name); });
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, listening, STDIN_FILENO);
        // Nothing of the test's: a guard holding its output would keep the
        // harness waiting.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        char *argv[] = { const_cast<char *>(GUARD_BINARY), const_cast<char *>("--detach"), nullptr };
        QByteArray noBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent";
        char *envp[] = { noBus.data(), nullptr };
        pid_t first = 0;
        QCOMPARE(posix_spawn(&first, GUARD_BINARY, &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(listening);
        // Its first process leaves it at once.
        int status = 0;
        QCOMPARE(::waitpid(first, &status, 0), first);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A process of the session, which has no child of its own.
        QProcess owner;
        owner.start(QStringLiteral("sleep"), { QStringLiteral("60") });
        QVERIFY(owner.waitForStarted());
        const auto stopOwner = qScopeGuard([&owner] {
            owner.kill();
            owner.waitForFinished();
        });
        QTRY_VERIFY(ProcStats::descendantsRssKb(owner.processId()) > 0);
        QFile::remove(name);
        QTRY_COMPARE(ProcStats::descendantsRssKb(owner.processId()), qint64(0));
    }

    void countsDescendants()
    {
        QProcess shell;
        const qint64 child = startTree(shell, QStringLiteral("sleep 60"));
        QVERIFY(child > 0);
        // The child shows up once the shell has forked it.
        QTRY_VERIFY(ProcStats::descendantsRssKb(shell.processId()) > 0);
        QTRY_VERIFY(ProcStats::contextSwitches(shell.processId()).keys().filter(QStringLiteral("sleep/")).size() == 1);
        QVERIFY(ProcStats::rssKb(shell.processId()) > 0);
        stop(shell, child);
        QCOMPARE(ProcStats::rssKb(shell.processId()), qint64(-1));
    }

    void chargesAChildsCpuToItsParent()
    {
        QProcess shell;
        const qint64 child = startTree(shell, QStringLiteral("while :; do :; done"));
        QVERIFY(child > 0);
        const qint64 pid = shell.processId();
        // Only the busy child uses CPU; the shell sleeps in wait.
        QTRY_VERIFY(ProcStats::descendantsRssKb(pid) > 0);
        const qint64 exact = ProcStats::cpuExactNs(pid);
        const qint64 ticks = ProcStats::cpuTicksNs(pid);
        QTRY_VERIFY(ProcStats::cpuExactNs(pid) > exact);
        QTRY_VERIFY(ProcStats::cpuTicksNs(pid) > ticks);
        stop(shell, child);
    }

    // A helper that ends between two readings must not make the count
    // negative: its switches vanish from /proc with it.
    void aHelperThatEndsStillCountsForward()
    {
        QProcess shell;
        const qint64 child = startTree(shell, QStringLiteral("sleep 60"));
        QVERIFY(child > 0);
        const qint64 pid = shell.processId();
        QTRY_VERIFY(ProcStats::contextSwitches(pid).keys().filter(QStringLiteral("sleep/")).size() == 1);
        const QMap<QString, qint64> before = ProcStats::contextSwitches(pid);
        ::kill(pid_t(child), SIGKILL);
        QTRY_VERIFY(ProcStats::contextSwitches(pid).keys().filter(QStringLiteral("sleep/")).isEmpty());
        const QMap<QString, qint64> after = ProcStats::contextSwitches(pid);
        // The child counts once for ending; the shell, which may or may not
        // have slept again since it reaped the child, counts what it did.
        const QString shellThread = before.keys().filter(QStringLiteral("sh/")).value(0);
        QVERIFY(!shellThread.isEmpty());
        const qint64 shellSwitches =
                after.value(shellThread, before.value(shellThread) + 1) - before.value(shellThread);
        QVERIFY(shellSwitches >= 0);
        QCOMPARE(ProcStats::switchesBetween(before, after), shellSwitches + 1);
        stop(shell, child);
    }
};

QTEST_GUILESS_MAIN(TestProcStats)
#include "tst_procstats.moc"
