// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// An LED folder as torch_led_set_find_with() reads it: which max_brightness
// makes a usable torch, also when several threads look at once.

// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace {

bool usable(const QString &dir)
{
    GError *error = nullptr;
    TorchLedSet *set = torch_led_set_find_with(QFile::encodeName(dir).constData(), &error);
    g_clear_error(&error);
    torch_led_set_free(set);
    return set != nullptr;
}

// An LED folder with max_brightness holding `max`, out.
bool writeLed(const QTemporaryDir &led, const QByteArray &max)
{
    for (const auto &[name, contents] :
         { std::pair{ "max_brightness", max }, std::pair{ "brightness", QByteArray("0\n") } }) {
        QFile file(led.filePath(QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            return false;
    }
    return true;
}

gpointer findInThread(gpointer dir)
{
    return GINT_TO_POINTER(usable(QString::fromLocal8Bit(static_cast<const char *>(dir))));
}

} // namespace

class TestLedSet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A library looks for the LED on worker threads; the first look of a
    // process is where a number's parsing once raced. Each child process
    // makes its first look on four threads at once, so this runs first:
    // the children inherit what this process has parsed.
    void firstLooksOnThreads()
    {
        QTemporaryDir led;
        QVERIFY(writeLed(led, "7\n"));
        const QByteArray dir = QFile::encodeName(led.path());
        int failed = 0;
        for (int run = 0; run < 200; run++) {
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                GThread *threads[4];
                for (GThread *&thread : threads)
                    thread = g_thread_new(nullptr, findInThread, const_cast<char *>(dir.constData()));
                bool all = true;
                for (GThread *thread : threads)
                    all &= GPOINTER_TO_INT(g_thread_join(thread)) != 0;
                _exit(all ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        QCOMPARE(failed, 0);
    }

    void maxBrightness_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("usable");
        QTest::newRow("a number") << QByteArray("255\n") << true;
        QTest::newRow("the largest") << QByteArray("4294967295\n") << true;
        QTest::newRow("zero") << QByteArray("0\n") << false;
        QTest::newRow("past 32 bits") << QByteArray("4294967296\n") << false;
        QTest::newRow("past 64 bits") << QByteArray("18446744073709551616\n") << false;
        QTest::newRow("a sign") << QByteArray("+7\n") << false;
        QTest::newRow("negative") << QByteArray("-1\n") << false;
        QTest::newRow("trailing text") << QByteArray("7 lumen\n") << false;
        QTest::newRow("hexadecimal") << QByteArray("0x7\n") << false;
        QTest::newRow("empty") << QByteArray("\n") << false;
    }

    void maxBrightness()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, usable);
        QTemporaryDir led;
        QVERIFY(writeLed(led, contents));
        QCOMPARE(::usable(led.path()), usable);
    }
};

QTEST_GUILESS_MAIN(TestLedSet)
#include "tst_ledset.moc"
