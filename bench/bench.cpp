// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench.h"

#include "fakeled.h"
#include "ledwatch.h"
#include "procstats.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include <gst/gst.h>

#include <unistd.h>

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
// The baseline program's name when the bus starts it.
const QString BaselineName = QStringLiteral("com.velto.FlashlightBench.Baseline");

qint64 clockNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 now()
{
    return clockNs(CLOCK_MONOTONIC);
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double pos = q * double(values.size() - 1);
    const size_t below = size_t(pos);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (pos - double(below));
}

double median(const std::vector<double> &values)
{
    return quantile(values, 0.5);
}

double round2(double value)
{
    return std::round(value * 100) / 100;
}

// tmpfs, like sysfs, keeps the LED in memory; unlike sysfs it reports
// writes through inotify, which is how the bench sees the LED change.
QString workDirTemplate()
{
    const QString shm = QStringLiteral("/dev/shm");
    const QString parent = QFileInfo(shm).isWritable() ? shm : QDir::tempPath();
    return parent + QStringLiteral("/flashlight-bench-XXXXXX");
}

void progress(const char *text)
{
    std::fprintf(stderr, "flashlight-bench: %s\n", text);
}

} // namespace

Bench::Bench(const BenchSettings &settings)
    : m_settings(settings)
    , m_rig(Rig::BuiltPrograms, workDirTemplate())
{
}

Bench::~Bench()
{
    // Torn down by a failure: keep the processes' log that the message names.
    if (std::uncaught_exceptions() > 0) {
        m_rig.keepFolder();
        std::fprintf(stderr, "flashlight-bench: kept %s\n", qPrintable(m_rig.folder()));
    }
    if (m_target) {
        m_target->kill();
        m_target->waitForFinished();
    }
}

QJsonObject Bench::run()
{
    setUp();
    QJsonObject results;
    measureColdStarts(results);
    // It must outlive the gaps between the services started below.
    if (!m_rig.startManager({ QStringLiteral("--idle-timeout"), QStringLiteral("0") }))
        throw BenchError("the resource policy manager did not start; see its log in " + m_rig.folder().toStdString());
    measureStart(results);
    measureFirstLight(results);

    // One long-lived service for the rest. Each toggle that puts the torch
    // out restarts its 120 s idle timer, and no stretch below stays unlit
    // for that long, so it never quits under the bench.
    progress("toggling");
    launch(m_settings.serviceBinary, QStringList());
    waitFor([this] { return m_owned; }, QStringLiteral("the service to own its name"));
    lightWhenAdvised();
    toggle(false);
    measureToggles(results);
    measureIdle(results);
    measureLit(results);
    measureGrowth(results);
    measureManagerLoad(results);
    stopTarget();
    measureBigCall(results);
    return results;
}

void Bench::setUp()
{
    m_rig.setLed(QStringLiteral("white:flash"), m_maxBrightness);
    m_rig.setPrograms(m_settings.serviceBinary, m_settings.managerBinary, m_settings.pluginDir);
    m_rig.addActivatable(BaselineName, m_settings.baselineBinary + QLatin1Char(' ') + BaselineName);
    if (!m_rig.start())
        throw BenchError("cannot stand up the rig: a bus and an LED directory");
    m_brightnessPath = m_rig.led().file(QStringLiteral("brightness"));
    m_logPath = m_rig.path(QStringLiteral("service.log"));

    // The bench lights its own copy of the torch pipeline, on its own LED.
    const FakeLed ownLed(m_rig.folder(), QStringLiteral("bench:flash"), 1);
    if (!ownLed.isValid())
        throw BenchError("cannot make the bench's own LED directory");
    qputenv("TORCH_LED_PATH", QFile::encodeName(ownLed.path()));
    for (const auto &[name, value] :
         Rig::gstreamerSettings(m_rig.path(QStringLiteral("bench-registry.bin")), m_settings.pluginDir))
        qputenv(name.toLatin1().constData(), QFile::encodeName(value));
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        const std::string text = error->message;
        g_error_free(error);
        throw BenchError("cannot initialise GStreamer: " + text);
    }

    m_ledWatch = new LedWatch(m_rig.led().path(), this);
    if (!m_ledWatch->isValid())
        throw BenchError("cannot watch the LED file with inotify");
    connect(m_ledWatch, &LedWatch::changed, this, [this] {
        m_ledWatch->take();
        readLed();
    });
    readLed();

    m_client = m_rig.bus().connect(QStringLiteral("bench"));
    if (!m_client.isConnected())
        throw BenchError("cannot connect to the private bus");
    if (!m_client.connect(BusService, QStringLiteral("/org/freedesktop/DBus"), BusService,
                          QStringLiteral("NameOwnerChanged"), { Flashlight::ServiceName }, QString(), this,
                          SLOT(onOwnerChanged(QString, QString, QString))))
        throw BenchError("cannot watch NameOwnerChanged");
    // Any sender: the service is restarted often and has a new unique name
    // each time.
    if (!m_client.connect(QString(), Flashlight::ObjectPath, QLatin1String(FlashlightProxy::staticInterfaceName()),
                          QStringLiteral("flashlightOnChanged"), this, SLOT(onFlashlightChanged(bool))))
        throw BenchError("cannot watch flashlightOnChanged");
    m_torch = std::make_unique<FlashlightProxy>(Flashlight::ServiceName, Flashlight::ObjectPath, m_client);
}

void Bench::onOwnerChanged(const QString &name, const QString &, const QString &newOwner)
{
    if (name != Flashlight::ServiceName)
        return;
    m_owned = !newOwner.isEmpty();
    m_ownedAt = now();
    wake();
}

void Bench::onFlashlightChanged(bool newOn)
{
    m_signalAt = now();
    m_lastSignal = newOn;
    ++m_signals;
    wake();
}

void Bench::readLed()
{
    const qint64 at = now();
    QFile file(m_brightnessPath);
    bool ok = false;
    int value = -1;
    if (file.open(QIODevice::ReadOnly))
        value = file.readAll().trimmed().toInt(&ok);
    if (!ok)
        value = -1; // between the truncation and the write
    if (value != m_ledValue) {
        m_ledValue = value;
        m_ledChangedAt = at;
        wake();
    }
}

// Reading the LED as it changes costs this process CPU just while the
// service finishes lighting; on two cores that delays the service. So the
// signal is timed with the LED unwatched, and the LED in cycles of its own.
void Bench::watchLed(bool watch)
{
    if (watch == m_ledWatch->isActive())
        return;
    if (!m_ledWatch->setActive(watch))
        throw BenchError("cannot watch the LED file with inotify");
    if (watch)
        readLed();
}

void Bench::resetLed()
{
    if (!m_rig.led().write(QStringLiteral("brightness"), "0\n"))
        throw BenchError("cannot reset the LED file");
    waitFor([this] { return m_ledValue == 0; }, QStringLiteral("the LED file to read 0"));
}

void Bench::wake()
{
    if (m_waiting)
        m_waiting->quit();
}

void Bench::waitFor(const std::function<bool()> &done, const QString &what, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (m_targetMustRun && m_target && m_target->state() == QProcess::NotRunning)
            throw BenchError(QStringLiteral("%1 quit (exit status %2) while waiting for %3; its log: %4")
                                     .arg(m_target->program())
                                     .arg(m_target->exitCode())
                                     .arg(what, m_logPath)
                                     .toStdString());
        if (deadline.hasExpired())
            throw BenchError(QStringLiteral("timed out waiting for %1; logs: %2").arg(what, m_logPath).toStdString());
        QEventLoop loop;
        m_waiting = &loop;
        QTimer::singleShot(std::max<qint64>(deadline.remainingTime(), 1), &loop, &QEventLoop::quit);
        loop.exec();
        m_waiting = nullptr;
    }
}

void Bench::sleep(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(std::max<qint64>(deadline.remainingTime(), 1), &loop, &QEventLoop::quit);
        loop.exec();
        if (m_targetMustRun && m_target && m_target->state() == QProcess::NotRunning)
            throw BenchError(QStringLiteral("%1 quit unexpectedly; its log: %2")
                                     .arg(m_target->program(), m_logPath)
                                     .toStdString());
    }
}

qint64 Bench::launch(const QString &program, const QStringList &arguments)
{
    waitFor([this] { return !m_owned; }, QStringLiteral("the service name to be free"));
    m_target.reset(new QProcess);
    m_target->setProcessEnvironment(m_rig.environment());
    m_target->setStandardOutputFile(QProcess::nullDevice());
    m_target->setStandardErrorFile(m_logPath, QIODevice::Append);
    connect(m_target.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &Bench::wake);
    m_targetMustRun = true;
    const qint64 startedAt = now();
    m_target->start(program, arguments);
    if (!m_target->waitForStarted())
        throw BenchError("cannot start " + program.toStdString());
    return startedAt;
}

void Bench::stopTarget()
{
    m_targetMustRun = false;
    m_target->terminate();
    if (!m_target->waitForFinished(5000)) {
        m_target->kill();
        m_target->waitForFinished();
    }
    waitFor([this] { return !m_owned; }, QStringLiteral("the service name to be released"));
}

qint64 Bench::targetPid() const
{
    return m_target->processId();
}

bool Bench::callToggle(qint64 *repliedAt)
{
    QDBusPendingCallWatcher watcher(m_torch->toggleFlashlight());
    bool replied = false;
    connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&] {
        if (repliedAt)
            *repliedAt = now();
        replied = true;
        wake();
    });
    waitFor([&] { return replied; }, QStringLiteral("the answer to toggleFlashlight"));
    const QDBusPendingReply<bool> reply = watcher;
    if (reply.isError())
        throw BenchError("toggleFlashlight failed: " + reply.error().message().toStdString());
    return reply.value();
}

void Bench::toggle(bool on, qint64 *signalNs, qint64 *ledNs)
{
    const int led = on ? m_maxBrightness : 0;
    const int seen = m_signals;
    const qint64 calledAt = now();
    if (!callToggle())
        throw BenchError(on ? "toggleFlashlight would not light the torch"
                            : "toggleFlashlight would not put the torch out");
    const bool ledWatched = m_ledWatch->isActive();
    waitFor([&] { return m_signals > seen && m_lastSignal == on && (!ledWatched || m_ledValue == led); },
            on ? QStringLiteral("the torch to light") : QStringLiteral("the torch to go out"));
    if (signalNs)
        *signalNs = m_signalAt - calledAt;
    if (ledNs)
        *ledNs = m_ledChangedAt - calledAt;
}

// Until the manager's advice reaches a new service, toggling answers false
// and changes nothing; ask again at once until it answers true.
void Bench::lightWhenAdvised()
{
    const int seen = m_signals;
    const QDeadlineTimer deadline(10000);
    while (!callToggle()) {
        if (deadline.hasExpired())
            throw BenchError("the service never saw the camera resource available");
    }
    waitFor([&] { return m_signals > seen && m_lastSignal && m_ledValue == m_maxBrightness; },
            QStringLiteral("the first torch to light"));
}

qint64 Bench::roundTrip(const QDBusMessage &call)
{
    return roundTrip(call.member(), [&] { return m_client.asyncCall(call); });
}

qint64 Bench::roundTrip(const QString &what, const std::function<QDBusPendingCall()> &call)
{
    qint64 repliedAt = 0;
    const qint64 calledAt = now();
    QDBusPendingCallWatcher watcher(call());
    connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&] {
        repliedAt = now();
        wake();
    });
    waitFor([&] { return repliedAt != 0; }, QStringLiteral("the answer to ") + what);
    if (watcher.isError())
        throw BenchError(what.toStdString() + " failed: " + watcher.error().message().toStdString());
    return repliedAt - calledAt;
}

// The service's torch pipeline, built, played and freed in this process.
void Bench::cyclePipeline(qint64 *onNs, qint64 *offNs)
{
    const qint64 startedAt = now();
    GstElement *source = gst_element_factory_make("droidcamsrc", "src");
    GstElement *sink = gst_element_factory_make("droideglsink", "sink");
    GstElement *pipeline = gst_pipeline_new("bench");
    if (!source || !sink || !pipeline)
        throw BenchError("cannot make the camera elements; is the plug-in folder right?");
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    const bool linked = gst_element_link(source, sink);
    g_object_set(G_OBJECT(source), "video-torch", TRUE, nullptr);
    g_object_set(G_OBJECT(source), "mode", 2, nullptr);
    const bool playing = linked && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    const qint64 litAt = now();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!playing)
        throw BenchError("the bench's own torch pipeline does not play");
    *onNs = litAt - startedAt;
    *offNs = now() - litAt;
}

// Nothing runs, as on a phone whose torch was last used more than two
// minutes ago: the bus starts the service for one toggle, and the service
// has it start the manager. Against the bus starting the baseline program
// for one call; with the tests' two plug-ins, and with a phone's hundred.
void Bench::measureColdStarts(QJsonObject &results)
{
    progress("toggling on a cold session");
    measureCold(results, QStringLiteral("cold_toggle_ms"), QStringLiteral("baseline_activation_ms"));
    // A session may keep the manager running: then only the service is cold.
    progress("toggling with only the service cold");
    measureCold(results, QStringLiteral("cold_service_toggle_ms"), QStringLiteral("baseline_activation_again_ms"),
                true);

    progress("toggling on a cold session, with the system's plug-ins");
    const QProcessEnvironment testRegistry = m_rig.environment();
    for (const auto &[name, value] :
         Rig::gstreamerSettings(m_rig.path(QStringLiteral("system-registry.bin")), m_settings.pluginDir))
        m_rig.insertEnvironment(name, value);
    m_rig.insertEnvironment(QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), m_settings.systemPluginDir);
    if (!m_rig.setActivationEnvironment())
        throw BenchError("cannot hand the system's plug-ins to the programs the bus starts");
    measureCold(results, QStringLiteral("cold_toggle_system_ms"), QStringLiteral("baseline_activation_system_ms"));
    results.insert(QStringLiteral("system_plugins"),
                   QDir(m_settings.systemPluginDir).entryList({ QStringLiteral("*.so") }, QDir::Files).size());
    m_rig.setEnvironment(testRegistry);
    if (!m_rig.setActivationEnvironment())
        throw BenchError("cannot hand the tests' plug-ins back to the programs the bus starts");
}

void Bench::measureCold(QJsonObject &results, const QString &toggleKey, const QString &baselineKey, bool managerRunning)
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
    results.insert(toggleKey, round2(median(toggles)));
    results.insert(baselineKey, round2(median(baselines)));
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
    FlashlightProxy baseline(BaselineName, Flashlight::ObjectPath, m_client);
    const qint64 ns = roundTrip(QStringLiteral("the baseline's call"),
                                [&baseline] { return QDBusPendingCall(baseline.toggleFlashlight()); });
    endActivated({ BaselineName });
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

void Bench::measureStart(QJsonObject &results)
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
    results.insert(QStringLiteral("start_ms"), round2(median(serviceMs)));
    results.insert(QStringLiteral("baseline_start_ms"), round2(median(baselineMs)));
    results.insert(QStringLiteral("rss_idle_kb"), median(serviceRss));
    results.insert(QStringLiteral("baseline_rss_kb"), median(baselineRss));
}

void Bench::measureFirstLight(QJsonObject &results)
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
    results.insert(QStringLiteral("first_light_ms"), round2(median(ms)));
}

void Bench::measureToggles(QJsonObject &results)
{
    for (int i = 0; i < 5; ++i) {
        toggle(true);
        toggle(false);
    }
    // Pings and toggles alternate, so that both see the same machine load.
    // Ping is answered by libdbus on Qt's bus thread; a property read goes
    // through the receiver's main thread, as toggleFlashlight and the
    // manager's Acquire do. Two such round trips are the floor of a toggle.
    PeerProxy peer(Flashlight::ServiceName, Flashlight::ObjectPath, m_client);
    const auto ping = [&peer] { return QDBusPendingCall(peer.Ping()); };
    const auto serviceGet = [this] { return QDBusPendingCall(Rig::askFlashlightOn(m_client)); };
    QDBusMessage managerGet =
            QDBusMessage::createMethodCall(Protocol::ServiceName, Protocol::ObjectPath,
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    managerGet << QString();

    qint64 signalNs, ledNs;
    for (int i = 0; i < 5; ++i)
        cyclePipeline(&signalNs, &ledNs);

    std::vector<double> pings, serviceGets, managerGets, on, ledOn, off, ledOff, pipelineOn, pipelineOff;
    for (int i = 0; i < m_settings.toggleCycles; ++i) {
        cyclePipeline(&signalNs, &ledNs);
        pipelineOn.push_back(double(signalNs) / 1e3);
        pipelineOff.push_back(double(ledNs) / 1e3);
        watchLed(false);
        pings.push_back(double(roundTrip(QStringLiteral("Ping"), ping)) / 1e3);
        serviceGets.push_back(double(roundTrip(QStringLiteral("Get"), serviceGet)) / 1e3);
        toggle(true, &signalNs);
        on.push_back(double(signalNs) / 1e3);
        pings.push_back(double(roundTrip(QStringLiteral("Ping"), ping)) / 1e3);
        managerGets.push_back(double(roundTrip(managerGet)) / 1e3);
        toggle(false, &signalNs);
        off.push_back(double(signalNs) / 1e3);
        watchLed(true);
        toggle(true, nullptr, &ledNs);
        ledOn.push_back(double(ledNs) / 1e3);
        toggle(false, nullptr, &ledNs);
        ledOff.push_back(double(ledNs) / 1e3);
    }
    results.insert(QStringLiteral("ping_us"), round2(median(pings)));
    results.insert(QStringLiteral("service_get_us"), round2(median(serviceGets)));
    results.insert(QStringLiteral("manager_get_us"), round2(median(managerGets)));
    results.insert(QStringLiteral("pipeline_on_us"), round2(median(pipelineOn)));
    results.insert(QStringLiteral("pipeline_off_us"), round2(median(pipelineOff)));
    results.insert(QStringLiteral("toggle_on_us"), round2(median(on)));
    results.insert(QStringLiteral("toggle_on_p99_us"), round2(quantile(on, 0.99)));
    results.insert(QStringLiteral("led_on_us"), round2(median(ledOn)));
    results.insert(QStringLiteral("toggle_off_us"), round2(median(off)));
    results.insert(QStringLiteral("led_off_us"), round2(median(ledOff)));
}

void Bench::measureIdle(QJsonObject &results)
{
    progress("watching the idle service");
    sleep(m_settings.settleMs);
    const QMap<QString, qint64> before = ProcStats::contextSwitches(targetPid());
    sleep(m_settings.windowMs);
    const QMap<QString, qint64> after = ProcStats::contextSwitches(targetPid());
    const double seconds = m_settings.windowMs / 1000.0;

    QJsonObject perThread;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const qint64 count = it.value() - before.value(it.key(), 0);
        if (count != 0)
            perThread.insert(it.key(), count);
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            perThread.insert(it.key() + QStringLiteral(" (ended)"), 1);
    }
    results.insert(QStringLiteral("idle_wakeups_per_s"),
                   round2(double(ProcStats::switchesBetween(before, after)) / seconds));
    results.insert(QStringLiteral("idle_switches_by_thread"), perThread);
    results.insert(QStringLiteral("rss_idle_after_use_kb"), double(ProcStats::rssKb(targetPid())));
}

void Bench::measureLit(QJsonObject &results)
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
    results.insert(QStringLiteral("rss_lit_kb"), double(ProcStats::rssKb(pid)));
    results.insert(QStringLiteral("rss_lit_helpers_kb"), double(ProcStats::descendantsRssKb(pid)));
    toggle(false);

    const double seconds = m_settings.windowMs / 1000.0;
    results.insert(QStringLiteral("cpu_ms_per_s_lit"), round2(double(exact1 - exact0) / 1e6 / seconds));
    results.insert(QStringLiteral("cpu_ms_per_s_lit_ticks"), round2(double(ticks1 - ticks0) / 1e6 / seconds));
    results.insert(QStringLiteral("lit_wakeups_per_s"),
                   round2(double(ProcStats::switchesBetween(switches0, switches1)) / seconds));
}

void Bench::measureGrowth(QJsonObject &results)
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
    auto perCycle = [cycles](qint64 from, qint64 to) { return round2(double(to - from) / 1e3 / cycles); };
    results.insert(QStringLiteral("service_cpu_us_per_cycle"), perCycle(service0, ProcStats::cpuTicksNs(targetPid())));
    results.insert(QStringLiteral("manager_cpu_us_per_cycle"),
                   perCycle(manager0, ProcStats::cpuTicksNs(m_rig.manager().processId())));
    results.insert(QStringLiteral("bench_cpu_us_per_cycle"), perCycle(bench0, clockNs(CLOCK_PROCESS_CPUTIME_ID)));
    results.insert(QStringLiteral("rss_after_first_cycles_kb"), first);
    results.insert(QStringLiteral("rss_after_all_cycles_kb"), last);
    results.insert(QStringLiteral("rss_growth_pct"), round2((last - first) / first * 100));
}

namespace {

const auto managerCall = &Rig::managerCall;

} // namespace

void Bench::onCameraGranted()
{
    m_cameraGrantedAt = now();
    ++m_cameraGrants;
    wake();
}

// One toggle on and off, then a camera application's set acquiring the
// camera and releasing it again; the service, which wants the same type,
// is told each change.
void Bench::toggleAndGrant(uint cameraSet, std::vector<double> &toggles, std::vector<double> &grants)
{
    qint64 signalNs = 0;
    for (int i = 0; i < m_settings.loadCycles; ++i) {
        toggle(true, &signalNs);
        toggles.push_back(double(signalNs) / 1e3);
        toggle(false);
        const int seen = m_cameraGrants;
        const qint64 calledAt = now();
        m_client.send(managerCall(QStringLiteral("Acquire"), { cameraSet }));
        waitFor([&] { return m_cameraGrants > seen; }, QStringLiteral("the camera's grant"));
        grants.push_back(double(m_cameraGrantedAt - calledAt) / 1e3);
        // The manager tells the service that the camera is free before it
        // answers, so the next toggle finds it advised.
        roundTrip(managerCall(QStringLiteral("Release"), { cameraSet }));
    }
}

// Sets of every type but the camera's, from connections other than the
// service's and the camera's: none of them has any bearing on a toggle.
// Returns the connections' names.
QStringList Bench::loadManager()
{
    constexpr int SetsPerConnection = 1000; // under the manager's cap per connection
    constexpr int InFlight = 50; // under the bus daemon's limit of pending calls
    struct Loader
    {
        QDBusConnection connection;
        int quota;
        int sent;
    };
    QStringList names;
    std::vector<Loader> loaders;
    for (int sets = 0; sets < m_settings.loadSets; sets += SetsPerConnection) {
        names.append(QStringLiteral("bench load %1").arg(names.size()));
        loaders.push_back(
                { m_rig.bus().connect(names.constLast()), std::min(SetsPerConnection, m_settings.loadSets - sets), 0 });
        if (!loaders.back().connection.isConnected())
            throw BenchError("cannot connect the foreign sets' clients to the bus");
    }

    QObject calls; // ends the answers' handlers with this function
    QString failure;
    int registered = 0;
    std::function<void(Loader &)> send = [&](Loader &loader) {
        if (loader.sent == loader.quota)
            return;
        const uint type = uint(loader.sent++ % 13); // 0-12: never the camera's 13
        const QDBusMessage call =
                managerCall(QStringLiteral("Register"),
                            { Protocol::PlayerClass, QVariant::fromValue(QList<uint>{ type }), true, false });
        auto *watcher = new QDBusPendingCallWatcher(loader.connection.asyncCall(call), &calls);
        Loader *sender = &loader;
        connect(watcher, &QDBusPendingCallWatcher::finished, &calls, [&, sender](QDBusPendingCallWatcher *answer) {
            answer->deleteLater();
            if (answer->isError() && failure.isEmpty())
                failure = answer->error().message();
            ++registered;
            send(*sender);
            wake();
        });
    };
    for (Loader &loader : loaders) {
        for (int i = 0; i < InFlight; ++i)
            send(loader);
    }
    waitFor([&] { return registered == m_settings.loadSets || !failure.isEmpty(); },
            QStringLiteral("the foreign sets to be registered"), 120000);
    if (!failure.isEmpty())
        throw BenchError("a foreign set was refused: " + failure.toStdString());
    return names;
}

void Bench::measureManagerLoad(QJsonObject &results)
{
    progress("toggling and granting the camera with and without foreign sets");
    watchLed(false);
    if (!m_client.connect(QString(), Protocol::ObjectPath, Protocol::Interface, QStringLiteral("Granted"), this,
                          SLOT(onCameraGranted())))
        throw BenchError("cannot watch the manager's Granted");
    const QDBusMessage registered = m_client.call(managerCall(
            QStringLiteral("Register"),
            { Protocol::CameraClass, QVariant::fromValue(QList<uint>{ Flashlight::CameraResource }), true, false }));
    if (registered.type() != QDBusMessage::ReplyMessage)
        throw BenchError("cannot register the camera's set: " + registered.errorMessage().toStdString());
    const uint cameraSet = registered.arguments().value(0).toUInt();

    std::vector<double> toggles, grants, loadedToggles, loadedGrants;
    toggleAndGrant(cameraSet, toggles, grants);
    const double rss = double(ProcStats::rssKb(m_rig.manager().processId()));
    const qint64 loadingAt = now();
    const QStringList loaders = loadManager();
    const double loadMs = double(now() - loadingAt) / 1e6;
    toggleAndGrant(cameraSet, loadedToggles, loadedGrants);
    const double loadedRss = double(ProcStats::rssKb(m_rig.manager().processId()));

    for (const QString &name : loaders)
        QDBusConnection::disconnectFromBus(name);
    roundTrip(managerCall(QStringLiteral("Unregister"), { cameraSet }));

    results.insert(QStringLiteral("load_sets"), m_settings.loadSets);
    results.insert(QStringLiteral("load_register_ms"), round2(loadMs));
    results.insert(QStringLiteral("toggle_on_bare_us"), round2(median(toggles)));
    results.insert(QStringLiteral("toggle_on_loaded_us"), round2(median(loadedToggles)));
    results.insert(QStringLiteral("camera_grant_us"), round2(median(grants)));
    results.insert(QStringLiteral("camera_grant_loaded_us"), round2(median(loadedGrants)));
    results.insert(QStringLiteral("manager_rss_kb"), rss);
    results.insert(QStringLiteral("manager_rss_loaded_kb"), loadedRss);
}

// A client's call of 70 MB, the most a settings page could send by
// mistake, to the service and to the baseline program: what it costs at
// the peak, and what is still held once it has been answered.
void Bench::measureBigCall(QJsonObject &results)
{
    progress("calling with 70 MB");
    QDBusMessage call = QDBusMessage::createMethodCall(Flashlight::ServiceName, Flashlight::ObjectPath,
                                                       Flashlight::Interface, QStringLiteral("toggleFlashlight"));
    call << QString(70000000, QLatin1Char('x'));
    for (const bool service : { true, false }) {
        service ? launch(m_settings.serviceBinary, QStringList())
                : launch(m_settings.baselineBinary, { Flashlight::ServiceName });
        waitFor([this] { return m_owned; }, QStringLiteral("the name to be owned"));
        sleep(m_settings.settleMs);
        const qint64 before = ProcStats::rssKb(targetPid());
        const qint64 calledAt = now();
        QDBusPendingCallWatcher answer(m_client.asyncCall(call, 120000));
        connect(&answer, &QDBusPendingCallWatcher::finished, this, &Bench::wake);
        waitFor([&] { return answer.isFinished(); }, QStringLiteral("the answer to a call of 70 MB"), 120000);
        const double ms = double(now() - calledAt) / 1e6;
        if (!answer.isError())
            throw BenchError("a toggleFlashlight with 70 MB of text was not refused");
        sleep(m_settings.settleMs);
        const QString prefix = service ? QStringLiteral("big_call_") : QStringLiteral("baseline_big_call_");
        results.insert(prefix + QStringLiteral("ms"), round2(ms));
        results.insert(prefix + QStringLiteral("peak_kb"), double(ProcStats::peakRssKb(targetPid()) - before));
        results.insert(prefix + QStringLiteral("kept_kb"), double(ProcStats::rssKb(targetPid()) - before));
        stopTarget();
    }
}
