// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

/*
 * The bench in its quick mode runs the whole system end to end and must
 * leave a complete result file. Its numbers depend on the machine, so none
 * of them is judged here.
 */
class TestBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs the bench as a child process and checks the shape of its output file only; no figure's
    // value is judged against anything.
    void quickRunWritesEveryResult()
    {
        // The file goes in a fresh temporary folder, so a result left by an earlier run cannot
        // pass for this one.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString output = dir.filePath(QStringLiteral("results.json"));

        QProcess bench;
        bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Only standard error is passed through to the test's own output; standard output stays in
        // the process, to be read as the table once the bench ends.
        bench.start(QStringLiteral(BENCH_BINARY), { QStringLiteral("--quick"), QStringLiteral("--output"), output });
        // Allows 540000 ms, nine minutes, for the whole quick run; a bench still running then
        // fails here.
        QVERIFY(bench.waitForFinished(540000));
        const QByteArray table = bench.readAllStandardOutput();
        // On a crash or a nonzero exit, the printed table becomes the failure message, showing how
        // far the run got.
        QVERIFY2(bench.exitStatus() == QProcess::NormalExit && bench.exitCode() == 0, table.constData());

        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        // A file that is not a JSON object yields an empty object, and every key check below then
        // fails.
        const QJsonObject results = document.object();

        // Each listed key must be present and numeric; a missing key gives an undefined value, so
        // the failure message names the key.
        for (const char *key :
             { "ping_us", "toggle_on_us", "toggle_on_p99_us", "led_on_us", "toggle_off_us", "start_ms",
               "baseline_start_ms", "first_light_ms", "rss_idle_kb", "baseline_rss_kb", "rss_lit_kb",
               "cpu_ms_per_s_lit", "idle_wakeups_per_s", "rss_growth_pct", "toggle_on_bare_us", "toggle_on_loaded_us",
               "camera_grant_us", "camera_grant_loaded_us" })
            QVERIFY2(results.value(QLatin1String(key)).isDouble(), key);
        for (const char *key :
             { "big_call_peak_kb", "big_call_kept_kb", "baseline_big_call_peak_kb", "big_calls_peak_kb",
               "big_calls_get_ms", "manager_idle_rss_kb", "manager_idle_cpu_ms_per_s" })
            QVERIFY2(results.value(QLatin1String(key)).isDouble(), key);
        for (const char *key :
             { "cold_toggle_ms", "baseline_activation_ms", "cold_service_toggle_ms", "baseline_activation_again_ms",
               "cold_toggle_system_ms", "baseline_activation_system_ms", "system_plugins" })
            QVERIFY2(results.value(QLatin1String(key)).isDouble(), key);
        for (const char *key : { "baseline_qml_start_ms", "qml_start_ms", "qml_settled_ms", "qml_signal_us",
                                 "qml_page_us", "qml_page_lag_us" })
            QVERIFY2(results.value(QLatin1String(key)).isDouble(), key);
        // The counts of ratios and targets are fixed: adding or removing one means changing these
        // numbers too.
        QCOMPARE(results.value(QStringLiteral("ratios")).toObject().size(), 12);

        const QJsonArray targets = results.value(QStringLiteral("targets")).toArray();
        QCOMPARE(targets.size(), 17);
        // Every target carries a numeric value and a boolean verdict, and its rule text must
        // appear in the table as printed.
        for (const QJsonValue &target : targets) {
            QVERIFY(target.toObject().value(QStringLiteral("value")).isDouble());
            QVERIFY(target.toObject().value(QStringLiteral("pass")).isBool());
            // Each verdict is also in the table.
            QVERIFY(table.contains(target.toObject().value(QStringLiteral("rule")).toString().toUtf8()));
        }
    }
};

// No GUI is needed: the test only starts a process and reads files.
QTEST_GUILESS_MAIN(TestBench)
#include "tst_bench.moc"
