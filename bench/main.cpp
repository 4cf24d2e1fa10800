// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// flashlight-bench: measures the torch service against a bare bus round trip
// and a minimal program, on a private bus with the platform stand-ins.

#include "bench.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

struct Target
{
    const char *key;
    const char *rule;
    double value;
    double limit;
    bool strict;
};

QJsonObject assess(QJsonObject &results)
{
    auto get = [&](const char *key) { return results.value(QLatin1String(key)).toDouble(); };
    const double togglePerPing = get("toggle_on_us") / get("ping_us");
    const double startPerBaseline = get("start_ms") / get("baseline_start_ms");
    const double rssPerBaseline = get("rss_idle_kb") / get("baseline_rss_kb");
    const double loadedToggle = get("toggle_on_loaded_us") / get("toggle_on_bare_us");
    const double loadedGrant = get("camera_grant_loaded_us") / get("camera_grant_us");
    const double bigCallPeak = get("big_call_peak_kb") / get("baseline_big_call_peak_kb");
    const double bigCallKept = get("big_call_kept_kb") - get("baseline_big_call_kept_kb");
    const double coldToggle = get("cold_toggle_ms") / get("baseline_activation_ms");
    const double coldToggleSystem = get("cold_toggle_system_ms") / get("baseline_activation_system_ms");
    const double coldService = get("cold_service_toggle_ms") / get("baseline_activation_again_ms");

    QJsonObject ratios;
    ratios.insert(QStringLiteral("toggle_on_us/ping_us"), togglePerPing);
    ratios.insert(QStringLiteral("start_ms/baseline_start_ms"), startPerBaseline);
    ratios.insert(QStringLiteral("rss_idle_kb/baseline_rss_kb"), rssPerBaseline);
    ratios.insert(QStringLiteral("toggle_on_loaded_us/toggle_on_bare_us"), loadedToggle);
    ratios.insert(QStringLiteral("camera_grant_loaded_us/camera_grant_us"), loadedGrant);
    ratios.insert(QStringLiteral("big_call_peak_kb/baseline_big_call_peak_kb"), bigCallPeak);
    ratios.insert(QStringLiteral("cold_toggle_ms/baseline_activation_ms"), coldToggle);
    ratios.insert(QStringLiteral("cold_toggle_system_ms/baseline_activation_system_ms"), coldToggleSystem);
    ratios.insert(QStringLiteral("cold_service_toggle_ms/baseline_activation_again_ms"), coldService);
    results.insert(QStringLiteral("ratios"), ratios);
    // A toggle holds two main-thread round trips (to the service, then from
    // it to the manager) and one pipeline start: none of it optional.
    const double floor = get("service_get_us") + get("manager_get_us") + get("pipeline_on_us");
    results.insert(QStringLiteral("toggle_on_floor_us"), floor);
    results.insert(QStringLiteral("toggle_on_floor_us/ping_us"), floor / get("ping_us"));

    const Target targets[] = {
        { "toggle_on_us/ping_us", "toggle_on_us <= 3 x ping_us", togglePerPing, 3, false },
        { "start_ms/baseline_start_ms", "start_ms <= 1.3 x baseline_start_ms", startPerBaseline, 1.3, false },
        { "rss_idle_kb/baseline_rss_kb", "rss_idle_kb <= 1.2 x baseline_rss_kb", rssPerBaseline, 1.2, false },
        { "cpu_ms_per_s_lit", "cpu_ms_per_s_lit <= 0.5", get("cpu_ms_per_s_lit"), 0.5, false },
        { "idle_wakeups_per_s", "idle_wakeups_per_s < 0.5", get("idle_wakeups_per_s"), 0.5, true },
        { "rss_growth_pct", "rss_growth_pct <= 2", get("rss_growth_pct"), 2, false },
        // The manager's cost must not grow with sets that share no type with
        // the operation.
        { "toggle_on_loaded_us/toggle_on_bare_us", "toggle_on_loaded_us <= 2 x toggle_on_bare_us", loadedToggle, 2,
          false },
        { "camera_grant_loaded_us/camera_grant_us", "camera_grant_loaded_us <= 2 x camera_grant_us", loadedGrant, 2,
          false },
        // A call that big costs what Qt's bus layer costs, and no more is
        // kept once it is answered.
        { "big_call_peak_kb/baseline_big_call_peak_kb", "big_call_peak_kb <= 1.2 x baseline_big_call_peak_kb",
          bigCallPeak, 1.2, false },
        { "big_call_kept_kb-baseline_big_call_kept_kb", "big_call_kept_kb <= baseline_big_call_kept_kb + 1024",
          bigCallKept, 1024, false },
        // The first touch on a session where nothing runs.
        { "cold_toggle_ms/baseline_activation_ms", "cold_toggle_ms <= 1.5 x baseline_activation_ms", coldToggle, 1.5,
          false },
        { "cold_toggle_system_ms/baseline_activation_system_ms",
          "cold_toggle_system_ms <= 1.5 x baseline_activation_system_ms", coldToggleSystem, 1.5, false },
    };
    QJsonArray verdicts;
    for (const Target &target : targets) {
        const bool pass = target.strict ? target.value < target.limit : target.value <= target.limit;
        verdicts.append(QJsonObject{ { QStringLiteral("measure"), QLatin1String(target.key) },
                                     { QStringLiteral("rule"), QLatin1String(target.rule) },
                                     { QStringLiteral("value"), target.value },
                                     { QStringLiteral("limit"), target.limit },
                                     { QStringLiteral("pass"), pass } });
    }
    results.insert(QStringLiteral("targets"), verdicts);
    return results;
}

void print(const QJsonObject &results)
{
    struct Row
    {
        const char *key;
        const char *meaning;
    };
    const Row rows[] = {
        { "ping_us", "Peer.Ping round trip to the service" },
        { "service_get_us", "Properties.Get round trip to the service" },
        { "manager_get_us", "Properties.GetAll round trip to the manager" },
        { "toggle_on_us", "toggleFlashlight -> flashlightOnChanged(true)" },
        { "toggle_on_p99_us", "the same, 99th percentile" },
        { "pipeline_on_us", "the torch pipeline built and played, in-process" },
        { "pipeline_off_us", "the torch pipeline stopped and freed, in-process" },
        { "toggle_on_floor_us", "service_get_us + manager_get_us + pipeline_on_us" },
        { "toggle_on_floor_us/ping_us", "the floor as a multiple of ping_us" },
        { "led_on_us", "toggleFlashlight -> LED file lit" },
        { "toggle_off_us", "toggleFlashlight -> flashlightOnChanged(false)" },
        { "led_off_us", "toggleFlashlight -> LED file out" },
        { "start_ms", "exec -> service owns its name" },
        { "baseline_start_ms", "exec -> baseline program owns the name" },
        { "first_light_ms", "exec -> LED lit, toggling as soon as advised" },
        { "cold_toggle_ms", "nothing running: one toggleFlashlight -> LED lit" },
        { "baseline_activation_ms", "nothing running: one call -> the baseline's answer" },
        { "cold_service_toggle_ms", "the manager running, the service not: one toggleFlashlight -> LED lit" },
        { "baseline_activation_again_ms", "baseline_activation_ms, measured beside the row above" },
        { "system_plugins", "plug-ins in the system's folder, for the next rows" },
        { "cold_toggle_system_ms", "cold_toggle_ms with the system's plug-ins too" },
        { "baseline_activation_system_ms", "baseline_activation_ms with the system's plug-ins" },
        { "rss_idle_kb", "service RSS after start" },
        { "baseline_rss_kb", "baseline program RSS after start" },
        { "rss_idle_after_use_kb", "service RSS idle, after toggling" },
        { "rss_lit_kb", "service RSS while lit" },
        { "rss_lit_helpers_kb", "RSS of processes the service spawned, while lit" },
        { "cpu_ms_per_s_lit", "service CPU while lit (schedstat)" },
        { "cpu_ms_per_s_lit_ticks", "the same from /proc/<pid>/stat ticks" },
        { "lit_wakeups_per_s", "context switches per s while lit" },
        { "idle_wakeups_per_s", "context switches per s while idle" },
        { "rss_growth_pct", "RSS growth over the toggle cycles" },
        { "service_cpu_us_per_cycle", "service CPU per on+off cycle" },
        { "manager_cpu_us_per_cycle", "manager CPU per on+off cycle" },
        { "bench_cpu_us_per_cycle", "bench (client) CPU per on+off cycle" },
        { "load_sets", "foreign sets (other types, other clients) for the next rows" },
        { "load_register_ms", "registering them all" },
        { "toggle_on_bare_us", "toggle on -> signal, no foreign set" },
        { "toggle_on_loaded_us", "the same, with the foreign sets" },
        { "camera_grant_us", "a camera set's Acquire -> Granted, no foreign set" },
        { "camera_grant_loaded_us", "the same, with the foreign sets" },
        { "manager_rss_kb", "manager RSS, no foreign set" },
        { "manager_rss_loaded_kb", "manager RSS with the foreign sets" },
        { "big_call_ms", "toggleFlashlight with 70 MB of text -> its error" },
        { "big_call_peak_kb", "service peak RSS over its RSS before that call" },
        { "big_call_kept_kb", "service RSS after that call over before it" },
        { "baseline_big_call_peak_kb", "the same call to the baseline program: peak" },
        { "baseline_big_call_kept_kb", "the same: kept" },
    };
    std::printf("%-30s %12s  %s\n", "measure", "median", "what");
    for (const Row &row : rows)
        std::printf("%-30s %12.2f  %s\n", row.key, results.value(QLatin1String(row.key)).toDouble(), row.meaning);
    std::printf("\n%-60s %10s %8s  %s\n", "target", "value", "limit", "result");
    for (const QJsonValue &value : results.value(QStringLiteral("targets")).toArray()) {
        const QJsonObject target = value.toObject();
        std::printf("%-60s %10.2f %8.2f  %s\n", qPrintable(target.value(QStringLiteral("rule")).toString()),
                    target.value(QStringLiteral("value")).toDouble(), target.value(QStringLiteral("limit")).toDouble(),
                    target.value(QStringLiteral("pass")).toBool() ? "pass" : "MISS");
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("flashlight-bench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the flashlight service on a private session bus with the resource policy "
        "manager, the camera plug-ins and a stand-in LED, prints a table and writes the "
        "medians as JSON. Every measure is compared with a baseline of the same run."));
    parser.addHelpOption();
    const QCommandLineOption quick(QStringLiteral("quick"),
                                   QStringLiteral("Few runs and short windows: checks that it works."));
    const QCommandLineOption output({ QStringLiteral("o"), QStringLiteral("output") },
                                    QStringLiteral("Where to write the results."), QStringLiteral("file"),
                                    QStringLiteral("bench-results.json"));
    const QCommandLineOption service(QStringLiteral("service"), QStringLiteral("The service binary."),
                                     QStringLiteral("path"), Rig::serviceProgram());
    const QCommandLineOption manager(QStringLiteral("manager"), QStringLiteral("The resource policy manager binary."),
                                     QStringLiteral("path"), Rig::managerProgram());
    const QCommandLineOption baseline(QStringLiteral("baseline"), QStringLiteral("The baseline program."),
                                      QStringLiteral("path"), QStringLiteral(BASELINE_BINARY));
    const QCommandLineOption plugins(QStringLiteral("plugins"), QStringLiteral("The folder of the camera plug-ins."),
                                     QStringLiteral("dir"), Rig::pluginDir());
    const QCommandLineOption systemPlugins(QStringLiteral("system-plugins"),
                                           QStringLiteral("The folder of GStreamer's own plug-ins."),
                                           QStringLiteral("dir"), QStringLiteral(SYSTEM_PLUGIN_DIR));
    parser.addOptions({ quick, output, service, manager, baseline, plugins, systemPlugins });
    parser.process(app);

    BenchSettings settings;
    settings.serviceBinary = parser.value(service);
    settings.managerBinary = parser.value(manager);
    settings.baselineBinary = parser.value(baseline);
    settings.pluginDir = parser.value(plugins);
    settings.systemPluginDir = parser.value(systemPlugins);
    if (parser.isSet(quick)) {
        settings.toggleCycles = 20;
        settings.startRuns = 3;
        settings.firstLightRuns = 2;
        settings.coldRuns = 2;
        settings.windowMs = 1000;
        settings.settleMs = 100;
        settings.growthFrom = 10;
        settings.growthTo = 100;
        settings.loadCycles = 10;
    }

    QJsonObject results;
    try {
        Bench bench(settings);
        results = bench.run();
    } catch (const BenchError &error) {
        std::fprintf(stderr, "flashlight-bench: %s\n", error.what());
        return 1;
    }
    results.insert(QStringLiteral("mode"), parser.isSet(quick) ? QStringLiteral("quick") : QStringLiteral("full"));
    results.insert(
            QStringLiteral("runs"),
            QJsonObject{ { QStringLiteral("toggle_cycles"), settings.toggleCycles },
                         { QStringLiteral("pings"), settings.toggleCycles * 2 },
                         { QStringLiteral("start_runs"), settings.startRuns },
                         { QStringLiteral("first_light_runs"), settings.firstLightRuns },
                         { QStringLiteral("cold_runs"), settings.coldRuns },
                         { QStringLiteral("window_ms"), settings.windowMs },
                         { QStringLiteral("load_cycles"), settings.loadCycles },
                         { QStringLiteral("growth_cycles"), QJsonArray{ settings.growthFrom, settings.growthTo } } });
    assess(results);
    print(results);

    QFile file(parser.value(output));
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(results).toJson()) < 0 || !file.flush()) {
        std::fprintf(stderr, "flashlight-bench: cannot write %s\n", qPrintable(file.fileName()));
        return 1;
    }
    std::printf("\nwrote %s\n", qPrintable(file.fileName()));
    return 0;
}
