// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The QML module: what importing it and reading Flashlight.on adds to a
// bare QML program's start, and how soon the settings page follows a
// change, against a plain slot of the same program.
#include "bench.h"

#include "measures.h"

#include <QDir>
#include <QFile>
#include <QMap>

using namespace Measures;

namespace {

// Offscreen and drawn by the CPU, as the tests draw it: no display needed.
// A session's runtime folder of its own, which Qt wants private.
QProcessEnvironment qmlEnvironment(QProcessEnvironment env, const QString &runtimeDir)
{
    QDir().mkpath(runtimeDir);
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    return env;
}

double runQml(const QProcessEnvironment &env, const QString &mode)
{
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 startedAt = now();
    probe.start(QStringLiteral(QML_PROBE_BINARY), { mode });
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        throw BenchError("the QML program (" + mode.toStdString() + ") failed");
    return double(now() - startedAt) / 1e6;
}

} // namespace

void Bench::measureQml(Results &results)
{
    progress("starting QML programs, bare and with the module");
    const QProcessEnvironment env = qmlEnvironment(m_rig.environment(), m_rig.path(QStringLiteral("runtime")));
    QMap<QString, std::vector<double>> starts;
    QStringList modes = { QStringLiteral("bare"), QStringLiteral("module"), QStringLiteral("settled") };
    // Round 0 warms the caches; not counted. Each round starts another
    // program first.
    for (int round = 0; round <= m_settings.startRuns; ++round) {
        for (const QString &mode : qAsConst(modes)) {
            const double ms = runQml(env, mode);
            if (round > 0)
                starts[mode].push_back(ms);
        }
        modes.append(modes.takeFirst());
    }
    results.baselineQmlStartMs = round2(median(starts.value(QStringLiteral("bare"))));
    results.qmlStartMs = round2(median(starts.value(QStringLiteral("module"))));
    results.qmlSettledMs = round2(median(starts.value(QStringLiteral("settled"))));

    progress("the settings page following the torch");
    QProcess page;
    page.setProcessEnvironment(env);
    page.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QMap<QByteArray, qint64> seen;
    connect(&page, &QProcess::readyReadStandardOutput, this, [&] {
        while (page.canReadLine()) {
            const QList<QByteArray> words = page.readLine().trimmed().split(' ');
            seen.insert(words.value(0), words.value(1).toLongLong());
        }
        wake();
    });
    page.start(QStringLiteral(QML_PROBE_BINARY), { QStringLiteral("page") });
    waitFor([&] { return seen.contains("ready"); }, QStringLiteral("the page to settle"), 60000);
    std::vector<double> signal, change, lag;
    for (int i = 0; i < m_settings.loadCycles; ++i) {
        for (const bool on : { true, false }) {
            seen.clear();
            const qint64 calledAt = now();
            toggle(on);
            waitFor([&] { return seen.contains("signal") && seen.contains("page"); },
                    QStringLiteral("the page to follow the torch"));
            signal.push_back(double(seen.value("signal") - calledAt) / 1e3);
            change.push_back(double(seen.value("page") - calledAt) / 1e3);
            lag.push_back(double(seen.value("page") - seen.value("signal")) / 1e3);
        }
    }
    page.kill();
    page.waitForFinished();
    results.qmlSignalUs = round2(median(signal));
    results.qmlPageUs = round2(median(change));
    results.qmlPageLagUs = round2(median(lag));
}
