// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The manager under load: toggles and a camera's grants with and without
// thousands of foreign sets.
#include "bench.h"

#include "measures.h"
#include "procstats.h"

#include <QDBusPendingCallWatcher>

using namespace Measures;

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
        m_client.send(Rig::managerCall(Protocol::AcquireMethod, { cameraSet }));
        waitFor([&] { return m_cameraGrants > seen; }, QStringLiteral("the camera's grant"));
        grants.push_back(double(m_cameraGrantedAt - calledAt) / 1e3);
        // The manager tells the service that the camera is free before it
        // answers, so the next toggle finds it advised.
        roundTrip(Rig::managerCall(Protocol::ReleaseMethod, { cameraSet }));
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
                Rig::managerCall(Protocol::RegisterMethod,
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

void Bench::measureManagerLoad(Results &results)
{
    progress("toggling and granting the camera with and without foreign sets");
    watchLed(false);
    if (!m_client.connect(QString(), Protocol::ObjectPath, Protocol::Interface, Protocol::GrantedSignal, this,
                          SLOT(onCameraGranted())))
        throw BenchError("cannot watch the manager's Granted");
    const QDBusMessage registered = m_client.call(Rig::managerCall(
            Protocol::RegisterMethod,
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
    roundTrip(Rig::managerCall(Protocol::UnregisterMethod, { cameraSet }));

    results.loadSets = m_settings.loadSets;
    results.loadRegisterMs = round2(loadMs);
    results.toggleOnBareUs = round2(median(toggles));
    results.toggleOnLoadedUs = round2(median(loadedToggles));
    results.cameraGrantUs = round2(median(grants));
    results.cameraGrantLoadedUs = round2(median(loadedGrants));
    results.managerRssKb = rss;
    results.managerRssLoadedKb = loadedRss;
}
