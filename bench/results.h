// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESULTS_H
#define RESULTS_H

#include <QJsonObject>
#include <QList>

// Declared ahead because a Figure's constructor takes the Results it enters itself in.
class Results;

// One figure of the bench: its key in the results file, what the table
// says of it (none: in the file only), and its value.
class Figure
{
public:
    // Keeps key and meaning as pointers, not copies, so they must outlive the figure; every figure
    // here passes string literals.
    Figure(Results *results, const char *key, const char *meaning = nullptr);
    // A Figure cannot be copied, because its Results holds its address, and a copy would not be in
    // the list.
    Figure(const Figure &) = delete;
    Figure &operator=(const Figure &) = delete;

    // Lets measuring code write results.someFigure = value as with a plain double; it returns the
    // figure itself.
    Figure &operator=(double value)
    {
        m_value = value;
        return *this;
    }
    double value() const { return m_value; }
    const char *key() const { return m_key; }
    const char *meaning() const { return m_meaning; }

private:
    const char *m_key;
    const char *m_meaning;
    // A figure that is never assigned stays 0 in toJson's output.
    double m_value = 0;
};

/*
 * Every figure the bench measures or derives, each declared once here: the
 * measuring code sets them by name and the summary reads them by name, so
 * that a misspelt figure cannot compile. The table shows them in this order.
 */
class Results
{
    // Lets Figure's constructor append to the private list.
    friend class Figure;
    // Made before the figures, which enter themselves in it.
    QList<const Figure *> m_figures;

public:
    Results() = default;
    // Copying is barred because the list holds the addresses of this object's own members, which a
    // copy would still point at.
    Results(const Results &) = delete;
    Results &operator=(const Results &) = delete;

    // Each figure passes this object and so enters the list above; the declaration order here is
    // the order that figures() returns.
    Figure pingUs{ this, "ping_us", "Peer.Ping round trip to the service" };
    Figure serviceGetUs{ this, "service_get_us", "Properties.Get round trip to the service" };
    Figure managerGetUs{ this, "manager_get_us", "Properties.GetAll round trip to the manager" };
    Figure toggleOnUs{ this, "toggle_on_us", "toggleFlashlight -> flashlightOnChanged(true)" };
    Figure toggleOnP99Us{ this, "toggle_on_p99_us", "the same, 99th percentile" };
    Figure pipelineOnUs{ this, "pipeline_on_us", "the torch pipeline built and played, in-process" };
    Figure pipelineOffUs{ this, "pipeline_off_us", "the torch pipeline stopped and freed, in-process" };
    // Its meaning names the sum it stands for; the figure itself holds only what is assigned to
    // it.
    Figure toggleOnFloorUs{ this, "toggle_on_floor_us", "service_get_us + manager_get_us + pipeline_on_us" };
    // The slash is part of the key in the results file.
    Figure toggleOnFloorPerPing{ this, "toggle_on_floor_us/ping_us", "the floor as a multiple of ping_us" };
    Figure ledOnUs{ this, "led_on_us", "toggleFlashlight -> LED file lit" };
    Figure toggleOffUs{ this, "toggle_off_us", "toggleFlashlight -> flashlightOnChanged(false)" };
    Figure ledOffUs{ this, "led_off_us", "toggleFlashlight -> LED file out" };
    // Startup times, each in ms from exec to the event that its meaning names.
    Figure startMs{ this, "start_ms", "exec -> service owns its name" };
    Figure baselineStartMs{ this, "baseline_start_ms", "exec -> baseline program owns the name" };
    Figure firstLightMs{ this, "first_light_ms", "exec -> LED lit, toggling as soon as advised" };
    Figure coldToggleMs{ this, "cold_toggle_ms", "nothing running: one toggleFlashlight -> LED lit" };
    Figure baselineActivationMs{ this, "baseline_activation_ms", "nothing running: one call -> the baseline's answer" };
    Figure coldServiceToggleMs{ this, "cold_service_toggle_ms",
                                "the manager running, the service not: one toggleFlashlight -> LED lit" };
    Figure baselineActivationAgainMs{ this, "baseline_activation_again_ms",
                                      "baseline_activation_ms, measured beside the row above" };
    // A count, not a time: how many plug-ins the system's folder held.
    Figure systemPlugins{ this, "system_plugins", "plug-ins in the system's folder, for the next rows" };
    Figure coldToggleSystemMs{ this, "cold_toggle_system_ms", "cold_toggle_ms with the system's plug-ins too" };
    Figure baselineActivationSystemMs{ this, "baseline_activation_system_ms",
                                       "baseline_activation_ms with the system's plug-ins" };
    // Memory figures in KiB, read from VmRSS or VmHWM in /proc.
    Figure rssIdleKb{ this, "rss_idle_kb", "service RSS after start" };
    Figure baselineRssKb{ this, "baseline_rss_kb", "baseline program RSS after start" };
    Figure rssIdleAfterUseKb{ this, "rss_idle_after_use_kb", "service RSS idle, after toggling" };
    Figure rssLitKb{ this, "rss_lit_kb", "service RSS while lit" };
    Figure rssLitHelpersKb{ this, "rss_lit_helpers_kb", "RSS of processes the service spawned, while lit" };
    // ms of CPU per second of wall time: the two readings of the same window that measureLit
    // takes.
    Figure cpuMsPerSLit{ this, "cpu_ms_per_s_lit", "service CPU while lit (schedstat)" };
    Figure cpuMsPerSLitTicks{ this, "cpu_ms_per_s_lit_ticks", "the same from /proc/<pid>/stat ticks" };
    Figure litWakeupsPerS{ this, "lit_wakeups_per_s", "context switches per s while lit" };
    Figure idleWakeupsPerS{ this, "idle_wakeups_per_s", "context switches per s while idle" };
    Figure managerIdleRssKb{ this, "manager_idle_rss_kb", "manager RSS while nothing uses it" };
    Figure managerIdleCpuMsPerS{ this, "manager_idle_cpu_ms_per_s", "manager CPU while nothing uses it (schedstat)" };
    Figure managerIdleWakeupsPerS{ this, "manager_idle_wakeups_per_s", "manager context switches per s, idle" };
    Figure rssGrowthPct{ this, "rss_growth_pct", "RSS growth over the toggle cycles" };
    // With no meaning given, these two appear in the file only; measureGrowth computes
    // rssGrowthPct from them.
    Figure rssAfterFirstCyclesKb{ this, "rss_after_first_cycles_kb" };
    Figure rssAfterAllCyclesKb{ this, "rss_after_all_cycles_kb" };
    // µs of CPU per on+off cycle, taken from clock ticks for the service and the manager.
    Figure serviceCpuUsPerCycle{ this, "service_cpu_us_per_cycle", "service CPU per on+off cycle" };
    Figure managerCpuUsPerCycle{ this, "manager_cpu_us_per_cycle", "manager CPU per on+off cycle" };
    Figure benchCpuUsPerCycle{ this, "bench_cpu_us_per_cycle", "bench (client) CPU per on+off cycle" };
    Figure loadSets{ this, "load_sets", "foreign sets (other types, other clients) for the next rows" };
    Figure loadRegisterMs{ this, "load_register_ms", "registering them all" };
    Figure toggleOnBareUs{ this, "toggle_on_bare_us", "toggle on -> signal, no foreign set" };
    Figure toggleOnLoadedUs{ this, "toggle_on_loaded_us", "the same, with the foreign sets" };
    Figure cameraGrantUs{ this, "camera_grant_us", "a camera set's Acquire -> Granted, no foreign set" };
    Figure cameraGrantLoadedUs{ this, "camera_grant_loaded_us", "the same, with the foreign sets" };
    Figure managerRssKb{ this, "manager_rss_kb", "manager RSS, no foreign set" };
    Figure managerRssLoadedKb{ this, "manager_rss_loaded_kb", "manager RSS with the foreign sets" };
    // Set by measureBigCall: the first three for the service, the next three for the baseline
    // program.
    Figure bigCallMs{ this, "big_call_ms", "toggleFlashlight with 70 MB of text -> its error" };
    Figure bigCallPeakKb{ this, "big_call_peak_kb", "service peak RSS over its RSS before that call" };
    Figure bigCallKeptKb{ this, "big_call_kept_kb", "service RSS after that call over before it" };
    // With no meaning, the baseline's time appears in the file only.
    Figure baselineBigCallMs{ this, "baseline_big_call_ms" };
    Figure baselineBigCallPeakKb{ this, "baseline_big_call_peak_kb", "the same call to the baseline program: peak" };
    Figure baselineBigCallKeptKb{ this, "baseline_big_call_kept_kb", "the same: kept" };
    // Set by measureBigCalls; the peak is VmHWM minus the RSS before the calls.
    Figure bigCallsPeakKb{ this, "big_calls_peak_kb",
                           "four concurrent Get of 100 MB each: service peak RSS over before" };
    Figure bigCallsGetMs{ this, "big_calls_get_ms", "a plain Get sent meanwhile -> its answer" };

    // Set by measureQml: the three start times are medians over startRuns runs each, and the last
    // three are medians over loadCycles on and off toggles.
    Figure baselineQmlStartMs{ this, "baseline_qml_start_ms", "exec -> a bare QML program loaded an Item, ended" };
    Figure qmlStartMs{ this, "qml_start_ms", "the same importing Velto.Flashlight and reading Flashlight.on" };
    Figure qmlSettledMs{ this, "qml_settled_ms", "the same, ended once on and available are known" };
    Figure qmlSignalUs{ this, "qml_signal_us", "toggleFlashlight -> a plain slot of a QML program gets the signal" };
    Figure qmlPageUs{ this, "qml_page_us", "toggleFlashlight -> the settings page's switch changes there" };
    Figure qmlPageLagUs{ this, "qml_page_lag_us",
                         "flashlightOnChanged -> the page's switch, qml_page_us - qml_signal_us" };

    // The threads of the service that woke while it was idle, by name/tid.
    QJsonObject idleSwitchesByThread;

    // The figures in declaration order, for whatever lists them.
    const QList<const Figure *> &figures() const { return m_figures; }
    QJsonObject toJson() const;
};

#endif // RESULTS_H
