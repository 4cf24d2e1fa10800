// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What every measurement stands on: the rig and the bench's client, the
// waits, the programs it launches, its toggles and round trips.
#include "bench.h"

#include "fakeled.h"
#include "ledwatch.h"
#include "measures.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <exception>

#include <gst/gst.h>

#include <unistd.h>

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");

// tmpfs, like sysfs, keeps the LED in memory; unlike sysfs it reports
// writes through inotify, which is how the bench sees the LED change.
QString workDirTemplate()
{
    const QString shm = QStringLiteral("/dev/shm");
    const QString parent = QFileInfo(shm).isWritable() ? shm : QDir::tempPath();
    return parent + QStringLiteral("/flashlight-bench-XXXXXX");
}

} // namespace

using namespace Measures;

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

void Bench::run(Results &results)
{
    setUp();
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
    measureQml(results);
    measureIdle(results);
    measureLit(results);
    measureGrowth(results);
    measureManagerLoad(results);
    stopTarget();
    measureBigCall(results);
    measureBigCalls(results);
}

void Bench::setUp()
{
    m_rig.setLed(QStringLiteral("white:flash"), m_maxBrightness);
    m_rig.setPrograms(m_settings.serviceBinary, m_settings.managerBinary, m_settings.pluginDir);
    m_rig.addActivatable(Measures::BaselineName, m_settings.baselineBinary + QLatin1Char(' ') + Measures::BaselineName);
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
    // As the service's unit starts it, unless the bench is told otherwise;
    // the baseline too, to compare like with like.
    QProcessEnvironment env = m_rig.environment();
    if (!env.contains(QStringLiteral("GLIBC_TUNABLES")))
        env.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.hugetlb=1"));
    m_target->setProcessEnvironment(env);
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

qint64 Bench::roundTrip(const QString &what, const std::function<QDBusPendingCall()> &call, int timeoutMs)
{
    qint64 repliedAt = 0;
    const qint64 calledAt = now();
    QDBusPendingCallWatcher watcher(call());
    connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&] {
        repliedAt = now();
        wake();
    });
    waitFor([&] { return repliedAt != 0; }, QStringLiteral("the answer to ") + what, timeoutMs);
    if (watcher.isError())
        throw BenchError(what.toStdString() + " failed: " + watcher.error().message().toStdString());
    return repliedAt - calledAt;
}
