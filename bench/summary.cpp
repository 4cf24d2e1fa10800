// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "summary.h"

#include <QJsonArray>

#include <cstdio>

namespace {

struct Target
{
    QString measure;
    QString rule;
    double value;
    double limit;
    bool strict = false;
    bool ratio = false;
};

QLatin1String key(const Figure &figure)
{
    return QLatin1String(figure.key());
}

// figure <= factor x base
Target times(const Figure &figure, double factor, const Figure &base)
{
    return { key(figure) + QLatin1Char('/') + key(base),
             QStringLiteral("%1 <= %2 x %3").arg(key(figure)).arg(factor).arg(key(base)),
             figure.value() / base.value(),
             factor,
             false,
             true };
}

// figure <= limit, or < limit when strict
Target atMost(const Figure &figure, double limit, bool strict = false)
{
    return { key(figure), QStringLiteral("%1 %2 %3").arg(key(figure), strict ? "<" : "<=").arg(limit), figure.value(),
             limit, strict };
}

// figure <= base + margin
Target within(const Figure &figure, const Figure &base, double margin)
{
    return { key(figure) + QLatin1Char('-') + key(base),
             QStringLiteral("%1 <= %2 + %3").arg(key(figure), key(base)).arg(margin), figure.value() - base.value(),
             margin };
}

QList<Target> targets(const Results &r)
{
    return {
        times(r.toggleOnUs, 3, r.pingUs),
        times(r.startMs, 1.3, r.baselineStartMs),
        times(r.rssIdleKb, 1.2, r.baselineRssKb),
        atMost(r.cpuMsPerSLit, 0.5),
        atMost(r.idleWakeupsPerS, 0.5, true),
        atMost(r.rssGrowthPct, 2),
        // The manager's cost must not grow with sets that share no type
        // with the operation.
        times(r.toggleOnLoadedUs, 2, r.toggleOnBareUs),
        times(r.cameraGrantLoadedUs, 2, r.cameraGrantUs),
        // A call that big costs what Qt's bus layer costs, and no more is
        // kept once it is answered.
        times(r.bigCallPeakKb, 1.2, r.baselineBigCallPeakKb),
        within(r.bigCallKeptKb, r.baselineBigCallKeptKb, 1024),
        // Wrong calls, however big, must not hold up a plain one.
        atMost(r.bigCallsGetMs, 1000),
        // The first touch on a phone's session, where systemd keeps the
        // manager; then on one where nothing runs.
        times(r.coldServiceToggleMs, 1.2, r.baselineActivationAgainMs),
        times(r.coldToggleMs, 1.5, r.baselineActivationMs),
        times(r.coldToggleSystemMs, 1.5, r.baselineActivationSystemMs),
        // A shell that imports the module starts as soon as without it,
        // and knows the torch soon after; its page follows the service
        // as soon as the signal is there.
        times(r.qmlStartMs, 1.3, r.baselineQmlStartMs),
        times(r.qmlSettledMs, 1.5, r.baselineQmlStartMs),
        times(r.qmlPageUs, 1.2, r.qmlSignalUs),
    };
}

bool passes(const Target &target)
{
    return target.strict ? target.value < target.limit : target.value <= target.limit;
}

} // namespace

QJsonObject assess(Results &results)
{
    // A toggle holds two main-thread round trips (to the service, then from
    // it to the manager) and one pipeline start: none of it optional.
    results.toggleOnFloorUs =
            results.serviceGetUs.value() + results.managerGetUs.value() + results.pipelineOnUs.value();
    results.toggleOnFloorPerPing = results.toggleOnFloorUs.value() / results.pingUs.value();

    QJsonObject json = results.toJson();
    QJsonObject ratios;
    QJsonArray verdicts;
    for (const Target &target : targets(results)) {
        if (target.ratio)
            ratios.insert(target.measure, target.value);
        verdicts.append(QJsonObject{ { QStringLiteral("measure"), target.measure },
                                     { QStringLiteral("rule"), target.rule },
                                     { QStringLiteral("value"), target.value },
                                     { QStringLiteral("limit"), target.limit },
                                     { QStringLiteral("pass"), passes(target) } });
    }
    json.insert(QStringLiteral("ratios"), ratios);
    json.insert(QStringLiteral("targets"), verdicts);
    return json;
}

void printSummary(const Results &results, const QJsonObject &assessed)
{
    std::printf("%-30s %12s  %s\n", "measure", "median", "what");
    for (const Figure *figure : results.figures()) {
        if (figure->meaning())
            std::printf("%-30s %12.2f  %s\n", figure->key(), figure->value(), figure->meaning());
    }
    std::printf("\n%-60s %10s %8s  %s\n", "target", "value", "limit", "result");
    for (const QJsonValue &value : assessed.value(QStringLiteral("targets")).toArray()) {
        const QJsonObject target = value.toObject();
        std::printf("%-60s %10.2f %8.2f  %s\n", qPrintable(target.value(QStringLiteral("rule")).toString()),
                    target.value(QStringLiteral("value")).toDouble(), target.value(QStringLiteral("limit")).toDouble(),
                    target.value(QStringLiteral("pass")).toBool() ? "pass" : "MISS");
    }

    const Results &r = results;
    std::printf("\nthe cold touch of a phone (systemd keeps the manager): %s %.2f ms against %s %.2f ms, %.2f x\n",
                r.coldServiceToggleMs.key(), r.coldServiceToggleMs.value(), r.baselineActivationAgainMs.key(),
                r.baselineActivationAgainMs.value(),
                r.coldServiceToggleMs.value() / r.baselineActivationAgainMs.value());
    std::printf("the cold touch without systemd (the bus starts both): %s %.2f ms against %s %.2f ms, %.2f x\n",
                r.coldToggleMs.key(), r.coldToggleMs.value(), r.baselineActivationMs.key(),
                r.baselineActivationMs.value(), r.coldToggleMs.value() / r.baselineActivationMs.value());
    std::printf("the manager kept for the session: %s %.0f kB, %s %.2f, %s %.2f\n", r.managerIdleRssKb.key(),
                r.managerIdleRssKb.value(), r.managerIdleCpuMsPerS.key(), r.managerIdleCpuMsPerS.value(),
                r.managerIdleWakeupsPerS.key(), r.managerIdleWakeupsPerS.value());
}
