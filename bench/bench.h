// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef BENCH_H
#define BENCH_H

#include "results.h"
#include "rig.h"

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

class QEventLoop;
class LedWatch;

struct BenchError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct BenchSettings
{
    QString serviceBinary;
    QString managerBinary;
    QString baselineBinary;
    QString pluginDir;
    // GStreamer's own plug-ins, for a registry of a phone's size.
    QString systemPluginDir;
    int toggleCycles = 300;    // measured on/off cycles, each with pings beside it
    int startRuns = 15;        // per program, service and baseline alternating
    int firstLightRuns = 7;
    // Per registry, service and baseline alternating.
    int coldRuns = 9;
    int windowMs = 10000;      // for CPU while lit and wake-ups while idle
    int settleMs = 500;        // after start, before the idle RSS is read
    int growthFrom = 100;      // RSS growth: cycles before the first reading...
    int growthTo = 10000;      // ...and in all before the second
    int loadCycles = 100; // toggles and camera grants, without and with the foreign sets
    int loadSets = 10000; // the foreign sets, of other resource types
};

/*
 * Runs the torch service on the rig, the way a phone does, and measures it
 * from a client on the rig's bus. Every wait is an event-loop wait,
 * so the client sees signals, replies and LED writes as they happen.
 */
class Bench : public QObject
{
    Q_OBJECT

public:
    explicit Bench(const BenchSettings &settings);
    ~Bench() override;

    // Throws BenchError when the system misbehaves.
    void run(Results &results);

private Q_SLOTS:
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void onFlashlightChanged(bool newOn);
    void onCameraGranted();

private:
    void setUp();
    void measureColdStarts(Results &results);
    void measureCold(Figure &toggle, Figure &baseline, bool managerRunning = false);
    double coldToggle(bool managerRunning);
    double coldCall();
    void endActivated(const QStringList &names);
    void measureStart(Results &results);
    void measureFirstLight(Results &results);
    void measureToggles(Results &results);
    void measureIdle(Results &results);
    void measureLit(Results &results);
    void measureGrowth(Results &results);
    void measureManagerLoad(Results &results);
    void measureBigCall(Results &results);
    void measureBigCalls(Results &results);
    void measureQml(Results &results);
    QStringList loadManager();
    void toggleAndGrant(uint cameraSet, std::vector<double> &toggles, std::vector<double> &grants);

    qint64 launch(const QString &program, const QStringList &arguments);
    void stopTarget();
    qint64 targetPid() const;
    void waitFor(const std::function<bool()> &done, const QString &what, int timeoutMs = 10000);
    void sleep(int ms);
    void wake();

    bool callToggle(qint64 *repliedAt = nullptr);
    // Toggles and waits for the signal and, while watched, the LED; times
    // both from the call.
    void toggle(bool on, qint64 *signalNs = nullptr, qint64 *ledNs = nullptr);
    void lightWhenAdvised();
    qint64 roundTrip(const QString &what, const std::function<QDBusPendingCall()> &call, int timeoutMs = 10000);
    qint64 roundTrip(const QDBusMessage &call);
    void cyclePipeline(qint64 *onNs, qint64 *offNs);

    void watchLed(bool watch);
    void readLed();
    void resetLed();

    BenchSettings m_settings;
    Rig m_rig;
    QString m_brightnessPath;
    QString m_logPath;
    int m_maxBrightness = 255;
    QDBusConnection m_client{ QString() };
    std::unique_ptr<FlashlightProxy> m_torch;
    std::unique_ptr<QProcess> m_target;
    bool m_targetMustRun = false;
    QEventLoop *m_waiting = nullptr;

    bool m_owned = false;
    qint64 m_ownedAt = 0;
    int m_signals = 0;
    bool m_lastSignal = false;
    qint64 m_signalAt = 0;
    int m_cameraGrants = 0;
    qint64 m_cameraGrantedAt = 0;

    LedWatch *m_ledWatch = nullptr;
    int m_ledValue = 0;
    qint64 m_ledChangedAt = 0;
};

#endif // BENCH_H
