// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "results.h"
#include "summary.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

/*
 * The bench's figures and their judgement, without running the bench: each
 * figure reaches the file under a key of its own, and each target passes
 * up to its limit and misses beyond it.
 */
class TestResults : public QObject
{
    Q_OBJECT

private:
    // Returns the first target whose rule text matches exactly, or an empty object when none does,
    // which the caller treats as a failure.
    static QJsonObject target(const QJsonObject &assessed, const QString &rule)
    {
        for (const QJsonValue &value : assessed.value(QStringLiteral("targets")).toArray()) {
            if (value.toObject().value(QStringLiteral("rule")).toString() == rule)
                return value.toObject();
        }
        return QJsonObject();
    }

private Q_SLOTS:
    // Fails on the first key that is used twice, naming it.
    void everyFigureHasAKeyOfItsOwn()
    {
        const Results results;
        QSet<QString> keys;
        for (const Figure *figure : results.figures()) {
            QVERIFY2(!keys.contains(QLatin1String(figure->key())), figure->key());
            keys.insert(QLatin1String(figure->key()));
        }
        // And the threads that woke while idle, by name.
        QCOMPARE(results.toJson().size(), keys.size() + 1);
    }

    // Each rule gets a pair of rows, one at its limit and one just past it. For example, "ratio at
    // the limit" has 12.0 against 1.2 x 10.0 and passes, while 12.1 misses. The margin rows
    // compare 1124 with 100 + 1024 (pass) and 1125 (miss). The strict bound fails at 0.5 itself.
    void targetsPassUpToTheirLimit_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("base");
        QTest::addColumn<bool>("pass");
        QTest::newRow("ratio at the limit")
                << "cold_service_toggle_ms <= 1.2 x baseline_activation_again_ms" << 12.0 << 10.0 << true;
        QTest::newRow("ratio beyond") << "cold_service_toggle_ms <= 1.2 x baseline_activation_again_ms" << 12.1 << 10.0
                                      << false;
        QTest::newRow("bound at the limit") << "big_calls_get_ms <= 1000" << 1000.0 << 0.0 << true;
        QTest::newRow("bound beyond") << "big_calls_get_ms <= 1000" << 1000.5 << 0.0 << false;
        QTest::newRow("strict bound at the limit") << "idle_wakeups_per_s < 0.5" << 0.5 << 0.0 << false;
        QTest::newRow("strict bound below") << "idle_wakeups_per_s < 0.5" << 0.4 << 0.0 << true;
        QTest::newRow("margin at the limit")
                << "big_call_kept_kb <= baseline_big_call_kept_kb + 1024" << 1124.0 << 100.0 << true;
        QTest::newRow("margin beyond") << "big_call_kept_kb <= baseline_big_call_kept_kb + 1024" << 1125.0 << 100.0
                                       << false;
    }

    void targetsPassUpToTheirLimit()
    {
        QFETCH(QString, rule);
        QFETCH(double, value);
        QFETCH(double, base);
        QFETCH(bool, pass);
        // The same value is written to every figure the rows test, and the same base to both
        // baselines, so whichever rule a row names finds its own numbers.
        Results results;
        results.coldServiceToggleMs = value;
        results.baselineActivationAgainMs = base;
        results.bigCallsGetMs = value;
        results.idleWakeupsPerS = value;
        results.bigCallKeptKb = value;
        results.baselineBigCallKeptKb = base;
        const QJsonObject verdict = target(assess(results), rule);
        // An empty verdict means the rule text no longer matches what assess() writes; the message
        // names the rule.
        QVERIFY2(!verdict.isEmpty(), qPrintable(rule));
        QCOMPARE(verdict.value(QStringLiteral("pass")).toBool(), pass);
    }

    // Ratios are listed under the figures' own keys.
    void ratiosNameTheirFigures()
    {
        // Three divided by two gives 1.5, listed under the numerator's key, a slash, then the
        // denominator's key.
        Results results;
        results.coldServiceToggleMs = 3;
        results.baselineActivationAgainMs = 2;
        const QJsonObject ratios = assess(results).value(QStringLiteral("ratios")).toObject();
        QCOMPARE(ratios.value(QStringLiteral("cold_service_toggle_ms/baseline_activation_again_ms")).toDouble(), 1.5);
    }
};

QTEST_GUILESS_MAIN(TestResults)
#include "tst_results.moc"
