// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// flashlight-bench: measures the torch service against a bare bus round trip
// and a minimal program, on a private bus with the platform stand-ins.

#include "bench.h"
#include "summary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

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
    // With no -o, the JSON goes to bench-results.json in the current directory.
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
    // Handles --help and rejects unknown options by exiting here, before any rig is stood up.
    parser.process(app);

    BenchSettings settings;
    settings.serviceBinary = parser.value(service);
    settings.managerBinary = parser.value(manager);
    settings.baselineBinary = parser.value(baseline);
    settings.pluginDir = parser.value(plugins);
    settings.systemPluginDir = parser.value(systemPlugins);
    // --quick cuts the run counts, windows and growth cycles. loadSets keeps its default of 10000
    // foreign sets.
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

    Results results;
    try {
        // Built inside the try block so that, when run() throws, the destructor runs while the
        // exception is still in flight and keeps the rig's folder with the logs.
        Bench bench(settings);
        bench.run(results);
    } catch (const BenchError &error) {
        std::fprintf(stderr, "flashlight-bench: %s\n", error.what());
        return 1;
    }
    QJsonObject assessed = assess(results);
    assessed.insert(QStringLiteral("mode"), parser.isSet(quick) ? QStringLiteral("quick") : QStringLiteral("full"));
    // Records the counts the run used, so a quick and a full result file can be told apart. The
    // pings are stored as twice the toggle cycles.
    assessed.insert(
            QStringLiteral("runs"),
            QJsonObject{ { QStringLiteral("toggle_cycles"), settings.toggleCycles },
                         { QStringLiteral("pings"), settings.toggleCycles * 2 },
                         { QStringLiteral("start_runs"), settings.startRuns },
                         { QStringLiteral("first_light_runs"), settings.firstLightRuns },
                         { QStringLiteral("cold_runs"), settings.coldRuns },
                         { QStringLiteral("window_ms"), settings.windowMs },
                         { QStringLiteral("load_cycles"), settings.loadCycles },
                         { QStringLiteral("growth_cycles"), QJsonArray{ settings.growthFrom, settings.growthTo } } });
    // The table is printed before the file is written, so it still appears when writing fails.
    printSummary(results, assessed);

    QFile file(parser.value(output));
    // Fails on an open error, a write error (write returns -1) or a failed flush. Each of these
    // gives status 1 after the summary.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(assessed).toJson()) < 0 || !file.flush()) {
        std::fprintf(stderr, "flashlight-bench: cannot write %s\n", qPrintable(file.fileName()));
        return 1;
    }
    std::printf("\nwrote %s\n", qPrintable(file.fileName()));
    return 0;
}
