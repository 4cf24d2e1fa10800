// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What the service holds and uses: memory idle, lit, over many cycles and
// under big calls; CPU and wake-ups lit and idle, and the manager's beside it.
#include "bench.h"

#include "bigcalls.h"
#include "measures.h"
#include "procstats.h"

#include <QDBusPendingCallWatcher>

using namespace Measures;

namespace {

// Two minutes in milliseconds: the bound on each wait in measureBigCalls, for the writes, for the
// plain Get's round trip and for the answers.
const int BigCallTimeoutMs = 120000;

} // namespace

// Counts context switches of the service and the manager over one window of windowMs, and the
// manager's schedstat CPU, each divided by the window's seconds.
void Bench::measureIdle(Results &results)
{
    progress("watching the idle service and manager");
    // The settle time passes before the first reading, so what the previous step set going does
    // not fall into the window.
    sleep(m_settings.settleMs);
    // The manager beside it: on a phone's session it stays for good, so
    // what it costs idle is what it costs the session.
    const qint64 manager = m_rig.manager().processId();
    const QMap<QString, qint64> before = ProcStats::contextSwitches(targetPid());
    const QMap<QString, qint64> managerBefore = ProcStats::contextSwitches(manager);
    const qint64 managerCpu0 = ProcStats::cpuExactNs(manager);
    sleep(m_settings.windowMs);
    const QMap<QString, qint64> after = ProcStats::contextSwitches(targetPid());
    const QMap<QString, qint64> managerAfter = ProcStats::contextSwitches(manager);
    const qint64 managerCpu1 = ProcStats::cpuExactNs(manager);
    // For example, a windowMs of 5000 gives 5 s, and 37 switches in it give 7.4 per second.
    const double seconds = m_settings.windowMs / 1000.0;

    // Only threads whose count changed are listed, and a thread that is new after the window
    // counts in full, since a missing key reads as 0.
    QJsonObject perThread;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const qint64 count = it.value() - before.value(it.key(), 0);
        if (count != 0)
            perThread.insert(it.key(), count);
    }
    // A thread gone by the end is listed as "name/tid (ended)" with 1, the same single switch that
    // switchesBetween gives it.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            perThread.insert(it.key() + QStringLiteral(" (ended)"), 1);
    }
    results.idleWakeupsPerS = round2(double(ProcStats::switchesBetween(before, after)) / seconds);
    results.idleSwitchesByThread = perThread;
    results.managerIdleRssKb = double(ProcStats::rssKb(manager));
    // Nanoseconds over 1e6 give ms: 12,000,000 ns of CPU in a 5 s window is 12 ms, or 2.4 ms per
    // second.
    results.managerIdleCpuMsPerS = round2(double(managerCpu1 - managerCpu0) / 1e6 / seconds);
    results.managerIdleWakeupsPerS = round2(double(ProcStats::switchesBetween(managerBefore, managerAfter)) / seconds);

    results.rssIdleAfterUseKb = double(ProcStats::rssKb(targetPid()));
}

// Lights the torch and reads CPU over one window both by schedstat and by clock ticks; the tick
// figure keeps the tick's grain, for example 10 ms at 100 ticks per second.
void Bench::measureLit(Results &results)
{
    progress("watching the lit service");
    toggle(true);
    sleep(m_settings.settleMs);
    const qint64 pid = targetPid();
    const qint64 exact0 = ProcStats::cpuExactNs(pid), ticks0 = ProcStats::cpuTicksNs(pid);
    const QMap<QString, qint64> switches0 = ProcStats::contextSwitches(pid);
    sleep(m_settings.windowMs);
    const qint64 exact1 = ProcStats::cpuExactNs(pid), ticks1 = ProcStats::cpuTicksNs(pid);
    const QMap<QString, qint64> switches1 = ProcStats::contextSwitches(pid);
    // Both RSS readings come before toggle(false), so they show the lit state; the helpers' figure
    // sums the family without the service itself.
    results.rssLitKb = double(ProcStats::rssKb(pid));
    results.rssLitHelpersKb = double(ProcStats::descendantsRssKb(pid));
    toggle(false);

    const double seconds = m_settings.windowMs / 1000.0;
    results.cpuMsPerSLit = round2(double(exact1 - exact0) / 1e6 / seconds);
    results.cpuMsPerSLitTicks = round2(double(ticks1 - ticks0) / 1e6 / seconds);
    results.litWakeupsPerS = round2(double(ProcStats::switchesBetween(switches0, switches1)) / seconds);
}

// The first growthFrom cycles only warm up; RSS and CPU are compared over the cycles from
// growthFrom to growthTo.
void Bench::measureGrowth(Results &results)
{
    progress("toggling for memory growth");
    for (int i = 0; i < m_settings.growthFrom; ++i) {
        toggle(true);
        toggle(false);
    }
    const double first = double(ProcStats::rssKb(targetPid()));
    // Where the CPU of a cycle goes, summed over each process's threads.
    const qint64 service0 = ProcStats::cpuTicksNs(targetPid());
    const qint64 manager0 = ProcStats::cpuTicksNs(m_rig.manager().processId());
    const qint64 bench0 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = m_settings.growthFrom; i < m_settings.growthTo; ++i) {
        toggle(true);
        toggle(false);
    }
    const double last = double(ProcStats::rssKb(targetPid()));
    const double cycles = m_settings.growthTo - m_settings.growthFrom;
    // Nanoseconds over 1e3 give µs per cycle: 2,000,000 ns over 100 cycles is 20 µs.
    auto perCycle = [cycles](qint64 from, qint64 to) { return round2(double(to - from) / 1e3 / cycles); };
    results.serviceCpuUsPerCycle = perCycle(service0, ProcStats::cpuTicksNs(targetPid()));
    results.managerCpuUsPerCycle = perCycle(manager0, ProcStats::cpuTicksNs(m_rig.manager().processId()));
    results.benchCpuUsPerCycle = perCycle(bench0, clockNs(CLOCK_PROCESS_CPUTIME_ID));
    results.rssAfterFirstCyclesKb = first;
    results.rssAfterAllCyclesKb = last;
    // Growth relative to the first reading: 10000 KiB, then 10250 KiB, gives 2.5.
    results.rssGrowthPct = round2((last - first) / first * 100);
}

// A client's call of 70 MB, the most a settings page could send by
// mistake, to the service and to the baseline program: what it costs at
// the peak, and what is still held once it has been answered.
void Bench::measureBigCall(Results &results)
{
    progress("calling with 70 MB");
    // One message serves both targets, because the baseline program is started with the service's
    // name and so gets the call in its place.
    QDBusMessage call = QDBusMessage::createMethodCall(Flashlight::ServiceName, Flashlight::ObjectPath,
                                                       Flashlight::Interface, QStringLiteral("toggleFlashlight"));
    // 70,000,000 characters; D-Bus carries strings as UTF-8, so the body holds 70 MB of text.
    call << QString(70000000, QLatin1Char('x'));
    for (const bool service : { true, false }) {
        service ? launch(m_settings.serviceBinary, QStringList())
                : launch(m_settings.baselineBinary, { Flashlight::ServiceName });
        waitFor([this] { return m_owned; }, QStringLiteral("the name to be owned"));
        sleep(m_settings.settleMs);
        const qint64 before = ProcStats::rssKb(targetPid());
        const qint64 calledAt = now();
        // The call's timeout matches the wait below, and finished is tied to wake() so that the
        // wait learns of the answer.
        QDBusPendingCallWatcher answer(m_client.asyncCall(call, 120000));
        connect(&answer, &QDBusPendingCallWatcher::finished, this, &Bench::wake);
        waitFor([&] { return answer.isFinished(); }, QStringLiteral("the answer to a call of 70 MB"), 120000);
        const double ms = double(now() - calledAt) / 1e6;
        // The call must come back as an error; an answer without one stops the bench.
        if (!answer.isError())
            throw BenchError("a toggleFlashlight with 70 MB of text was not refused");
        // Settling first lets memory that is freed after the answer drop out of the kept figure;
        // the peak is VmHWM over the RSS before the call.
        sleep(m_settings.settleMs);
        (service ? results.bigCallMs : results.baselineBigCallMs) = round2(ms);
        (service ? results.bigCallPeakKb : results.baselineBigCallPeakKb) =
                double(ProcStats::peakRssKb(targetPid()) - before);
        (service ? results.bigCallKeptKb : results.baselineBigCallKeptKb) =
                double(ProcStats::rssKb(targetPid()) - before);
        // Each target is stopped, so the next one starts as a fresh process with its own peak.
        stopTarget();
    }
}

// Clients that send the service wrong calls of 100 MB at once, and one
// that reads the property meanwhile: the wrong calls must cost no more
// memory than they must, and keep no one waiting.
void Bench::measureBigCalls(Results &results)
{
    progress("four calls of 100 MB at once, and a plain one");
    launch(m_settings.serviceBinary, QStringList());
    waitFor([this] { return m_owned; }, QStringLiteral("the service to own its name"));
    sleep(m_settings.settleMs);
    const qint64 before = ProcStats::rssKb(targetPid());
    // Four calls of 100,000,000 bytes each; the callback is queued, so wake() runs in this
    // object's thread whichever thread makes it.
    BigCalls calls(m_rig.bus().address(), Flashlight::ServiceName, Flashlight::ObjectPath, 4, 100000000, [this] {
        QMetaObject::invokeMethod(
                this, [this] { wake(); }, Qt::QueuedConnection);
    });
    if (!calls.setUpError().isEmpty())
        throw BenchError("cannot make the big calls: " + calls.setUpError().toStdString());
    calls.send();
    // The plain Get is sent only once the big calls are written, so it reaches the service while
    // those are in hand.
    waitFor([&] { return calls.written(); }, QStringLiteral("the big calls to reach the bus"), BigCallTimeoutMs);
    const qint64 getNs = roundTrip(
            QStringLiteral("a Get beside the big calls"),
            [this] { return QDBusPendingCall(Rig::askFlashlightOn(m_client, BigCallTimeoutMs)); }, BigCallTimeoutMs);
    waitFor([&] { return calls.answered(); }, QStringLiteral("the answers to the big calls"), BigCallTimeoutMs);
    // The big calls are Gets of a huge interface name; if any one of them is accepted, the bench
    // stops.
    if (calls.accepted() > 0)
        throw BenchError("a Get of a huge interface name was not refused");
    results.bigCallsGetMs = round2(double(getNs) / 1e6);
    // VmHWM never falls, so this is the highest RSS reached over the RSS before the calls.
    results.bigCallsPeakKb = double(ProcStats::peakRssKb(targetPid()) - before);
    stopTarget();
}
