// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts: the service and the baseline program exec'd, freshly started
// services lit, and the first touch of a cold session through activation.
#include "bench.h"

#include "measures.h"
#include "procstats.h"

#include <QDBusConnectionInterface>
#include <QDir>

#include <csignal>

using namespace Measures;

// Nothing runs, as on a phone whose torch was last used more than two
// minutes ago: the bus starts the service for one toggle, and the service
// has it start the manager. Against the bus starting the baseline program
// for one call; with the tests' two plug-ins, and with a phone's hundred.
void Bench::measureColdStarts(Results &results)
{
    progress("toggling on a cold session");
    measureCold(results.coldToggleMs, results.baselineActivationMs);
    // A session may keep the manager running: then only the service is cold.
    progress("toggling with only the service cold");
    measureCold(results.coldServiceToggleMs, results.baselineActivationAgainMs, true);

    progress("toggling on a cold session, with the system's plug-ins");
    const QProcessEnvironment testRegistry = m_rig.environment();
    for (const auto &[name, value] :
         Rig::gstreamerSettings(m_rig.path(QStringLiteral("system-registry.bin")), m_settings.pluginDir))
        m_rig.insertEnvironment(name, value);
    m_rig.insertEnvironment(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), m_settings.systemPluginDir);
    if (!m_rig.setActivationEnvironment())
        throw BenchError("cannot hand the system's plug-ins to the programs the bus starts");
    measureCold(results.coldToggleSystemMs, results.baselineActivationSystemMs);
    results.systemPlugins = QDir(m_settings.systemPluginDir).entryList({ QStringLiteral("*.so") }, QDir::Files).size();
    m_rig.setEnvironment(testRegistry);
    if (!m_rig.setActivationEnvironment())
        throw BenchError("cannot hand the tests' plug-ins back to the programs the bus starts");
}

void Bench::measureCold(Figure &toggle, Figure &baseline, bool managerRunning)
{
    std::vector<double> toggles, baselines;
    // Round 0 builds the plug-in registry and warms the caches; not counted.
    for (int round = 0; round <= m_settings.coldRuns; ++round) {
        for (const bool service : { round % 2 == 0, round % 2 != 0 }) {
            const double ms = service ? coldToggle(managerRunning) : coldCall();
            if (round > 0)
                (service ? toggles : baselines).push_back(ms);
        }
    }
    toggle = round2(median(toggles));
    baseline = round2(median(baselines));
}

// One plain call, as a settings page makes it: no second chance.
double Bench::coldToggle(bool managerRunning)
{
    resetLed();
    if (managerRunning && !m_client.interface()->startService(Protocol::ServiceName).isValid())
        throw BenchError("the bus does not start the manager");
    const qint64 calledAt = now();
    if (!callToggle())
        throw BenchError("the first toggleFlashlight on a cold session answered false");
    waitFor([this] { return m_ledValue == m_maxBrightness; }, QStringLiteral("the LED to light"));
    const double ms = double(m_ledChangedAt - calledAt) / 1e6;
    toggle(false);
    if (managerRunning)
        endActivated({ Flashlight::ServiceName });
    else
        endActivated({ Flashlight::ServiceName, Protocol::ServiceName });
    return ms;
}

double Bench::coldCall()
{
    FlashlightProxy baseline(Measures::BaselineName, Flashlight::ObjectPath, m_client);
    const qint64 ns = roundTrip(QStringLiteral("the baseline's call"),
                                [&baseline] { return QDBusPendingCall(baseline.toggleFlashlight()); });
    endActivated({ Measures::BaselineName });
    return double(ns) / 1e6;
}

void Bench::endActivated(const QStringList &names)
{
    for (const QString &name : names) {
        const uint pid = m_rig.pidOf(name);
        if (pid == 0 || ::kill(pid_t(pid), SIGTERM) != 0)
            throw BenchError("cannot stop the program the bus started for " + name.toStdString());
        if (!m_rig.bus().waitForOwner(name, false))
            throw BenchError(name.toStdString() + " did not end on SIGTERM");
    }
}

void Bench::measureStart(Results &results)
{
    progress("starting the service and the baseline program");
    std::vector<double> serviceMs, baselineMs, serviceRss, baselineRss;
    // Round 0 builds the plug-in registry and warms the caches; not counted.
    for (int round = 0; round <= m_settings.startRuns; ++round) {
        // Alternating who goes first spreads the after-effects of the last
        // stop (the manager dropping the set, the bus tidying up) evenly.
        for (const bool service : { round % 2 == 0, round % 2 != 0 }) {
            const qint64 startedAt = service ? launch(m_settings.serviceBinary, QStringList())
                                             : launch(m_settings.baselineBinary, { Flashlight::ServiceName });
            waitFor([this] { return m_owned; }, QStringLiteral("the name to be owned"));
            const double ms = double(m_ownedAt - startedAt) / 1e6;
            sleep(m_settings.settleMs);
            const double rss = double(ProcStats::rssKb(targetPid()));
            stopTarget();
            sleep(m_settings.settleMs / 5);
            if (round == 0)
                continue;
            (service ? serviceMs : baselineMs).push_back(ms);
            (service ? serviceRss : baselineRss).push_back(rss);
        }
    }
    results.startMs = round2(median(serviceMs));
    results.baselineStartMs = round2(median(baselineMs));
    results.rssIdleKb = median(serviceRss);
    results.baselineRssKb = median(baselineRss);
}

void Bench::measureFirstLight(Results &results)
{
    progress("lighting freshly started services");
    std::vector<double> ms;
    for (int run = 0; run < m_settings.firstLightRuns; ++run) {
        resetLed();
        const qint64 startedAt = launch(m_settings.serviceBinary, QStringList());
        waitFor([this] { return m_owned; }, QStringLiteral("the service to own its name"));
        lightWhenAdvised();
        ms.push_back(double(m_ledChangedAt - startedAt) / 1e6);
        toggle(false);
        stopTarget();
    }
    results.firstLightMs = round2(median(ms));
}
