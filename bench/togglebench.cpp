// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The toggles on a warm service against bus round trips, and the torch
// pipeline that each toggle starts, played in the bench itself.
#include "bench.h"

#include "measures.h"
#include "peerproxy.h"

#include <QDBusMessage>

#include <gst/gst.h>

#include <droidcamnames.h>

using namespace Measures;

// The service's torch pipeline, built, played and freed in this process.
void Bench::cyclePipeline(qint64 *onNs, qint64 *offNs)
{
    const qint64 startedAt = now();
    GstElement *source = gst_element_factory_make(DROIDCAM_SRC_NAME, "src");
    GstElement *sink = gst_element_factory_make(DROIDCAM_SINK_NAME, "sink");
    GstElement *pipeline = gst_pipeline_new("bench");
    if (!source || !sink || !pipeline)
        throw BenchError("cannot make the camera elements; is the plug-in folder right?");
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    const bool linked = gst_element_link(source, sink);
    g_object_set(G_OBJECT(source), DROIDCAM_PROP_VIDEO_TORCH, TRUE, nullptr);
    g_object_set(G_OBJECT(source), DROIDCAM_PROP_MODE, DROIDCAM_MODE_VIDEO, nullptr);
    const bool playing = linked && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    const qint64 litAt = now();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!playing)
        throw BenchError("the bench's own torch pipeline does not play");
    *onNs = litAt - startedAt;
    *offNs = now() - litAt;
}

void Bench::measureToggles(Results &results)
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
    results.pingUs = round2(median(pings));
    results.serviceGetUs = round2(median(serviceGets));
    results.managerGetUs = round2(median(managerGets));
    results.pipelineOnUs = round2(median(pipelineOn));
    results.pipelineOffUs = round2(median(pipelineOff));
    results.toggleOnUs = round2(median(on));
    results.toggleOnP99Us = round2(quantile(on, 0.99));
    results.ledOnUs = round2(median(ledOn));
    results.toggleOffUs = round2(median(off));
    results.ledOffUs = round2(median(ledOff));
}
