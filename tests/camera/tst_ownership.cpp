// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Only the torch user's own processes own an LED: another user's lock, of
// any file it can reach, neither blocks a lighting nor keeps the guard from
// putting the LED out once its owner died, and no folder that others can
// reach holds the locks. The other user is nobody.

#include "fakeled.h"
#include "ledguards.h"
#include "torchpipe.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList asNobody(const QStringList &command)
{
    return QStringList{ QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups") }
    + command;
}

// Nobody holding an exclusive lock on a file (made if need be), as long as
// the holder lives.
class Holder
{
public:
    explicit Holder(const QString &file)
    {
        const QStringList command = asNobody({ QStringLiteral("flock"), file, QStringLiteral("-c"),
                                               QStringLiteral("echo locked; exec sleep 1000") });
        m_process.start(command.first(), command.mid(1));
    }
    ~Holder()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool locked()
    {
        while (m_process.waitForReadyRead(20000)) {
            if (m_process.readAll().contains("locked"))
                return true;
        }
        return false;
    }

private:
    QProcess m_process;
};

bool runAsNobody(const QStringList &command)
{
    const QStringList full = asNobody(command);
    return QProcess::execute(full.first(), full.mid(1)) == 0;
}

bool openToEveryone(const QString &path)
{
    return chmod(QFile::encodeName(path).constData(), 01777) == 0;
}

} // namespace

class OwnershipTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("needs root to act as another user");
        QVERIFY(LedGuards::adoptOrphans());
    }

    void othersLocksDoNotCount_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("lights");
        // The lock of old: a flock on the world-readable brightness file.
        QTest::newRow("brightness") << QStringLiteral("brightness") << true;
        // No runtime folder, and the folder where the locks once went in
        // the temporary folder made by nobody first, with the LED's lock
        // file in it: the user's cache folder holds the lock.
        QTest::newRow("squatted folder") << QStringLiteral("squatted") << true;
        // A runtime folder that is nobody's, with the lock file in it.
        QTest::newRow("another's runtime folder") << QStringLiteral("runtime") << true;
        // The user's own runtime folder, left open to others.
        QTest::newRow("runtime folder open to others") << QStringLiteral("open runtime") << true;
        // No runtime folder, and the lock folder in the cache folder a
        // link to nobody's: no folder is the user's alone, so no guard to
        // ask and no lighting.
        QTest::newRow("no folder of the user's alone") << QStringLiteral("no folder") << false;
    }
    void othersLocksDoNotCount()
    {
        QFETCH(QString, where);
        QFETCH(bool, lights);
        const FakeLed led = FakeLed::temporary();
        QTemporaryDir tmp, runtime, cache;
        QVERIFY(led.isValid() && tmp.isValid() && runtime.isValid() && cache.isValid() && openToEveryone(tmp.path()));
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(led.file(QStringLiteral("brightness"))).constData(), &st), 0);
        const QString lockName =
                QStringLiteral("torch-led-%1-%2.lock").arg(quint64(st.st_dev), 0, 16).arg(quint64(st.st_ino), 0, 16);

        QProcessEnvironment env = led.environment();
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
        QString held = led.file(QStringLiteral("brightness"));
        if (where == QLatin1String("squatted")) {
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            const QString folder = tmp.filePath(QStringLiteral("velto-torch-leds-0"));
            QVERIFY(runAsNobody({ QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0777"), folder }));
            held = folder + QLatin1Char('/') + lockName;
        } else if (where == QLatin1String("runtime")) {
            const QString folder = tmp.filePath(QStringLiteral("nobody-runtime"));
            QVERIFY(runAsNobody({ QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0700"), folder }));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
            held = folder + QLatin1Char('/') + lockName;
        } else if (where == QLatin1String("open runtime")) {
            QCOMPARE(chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
        } else if (where == QLatin1String("no folder")) {
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            const QString folder = tmp.filePath(QStringLiteral("nobody-cache"));
            QVERIFY(runAsNobody({ QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0700"), folder }));
            QVERIFY(QFile::link(folder, cache.filePath(QStringLiteral("velto-torch-leds"))));
            held = folder + QLatin1Char('/') + lockName;
        }
        Holder holder(held);
        QVERIFY(holder.locked());

        TorchPipe pipe(env);
        pipe.light();
        if (!lights) {
            QVERIFY(pipe.expect("state").startsWith("state FAILURE"));
            const QByteArray error = pipe.expect("error");
            QVERIFY2(error.contains("no folder of this user's alone"), error);
            QCOMPARE(led.read(QStringLiteral("brightness")), QByteArray("0"));
            return;
        }
        QTRY_COMPARE(led.read(QStringLiteral("brightness")), QByteArray("255"));

        // The user's next process finds the LED taken: two cannot both
        // take it for theirs.
        TorchPipe second(env);
        second.light();
        QCOMPARE(second.expect("state"), QByteArray("state SUCCESS SUCCESS PLAYING"));
        const QByteArray error = second.expect("error");
        QVERIFY2(error.contains("another owner has it lit"), error);
        second.finish();
        QCOMPARE(led.read(QStringLiteral("brightness")), QByteArray("255"));

        // The guard puts it out after it, and ends with the session.
        QList<pid_t> guards;
        QTRY_COMPARE((guards = LedGuards::of(pipe.processId())).size(), 1);
        QCOMPARE(::kill(pipe.processId(), SIGKILL), 0);
        QTRY_COMPARE(led.read(QStringLiteral("brightness")), QByteArray("0"));
        int status = 0;
        QVERIFY(LedGuards::endSession(guards.first(), &status));
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    }
};

QTEST_GUILESS_MAIN(OwnershipTest)
#include "tst_ownership.moc"
