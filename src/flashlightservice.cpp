// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "flashlightservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <gst/gst.h>

#include <droidcamnames.h>

/*
 * Fixed words. The bus names (flashlight.h), the pipeline's and the
 * elements' names and property values, and the warning texts here and in
 * main.cpp are a contract: settings pages and flashlightctl call the names,
 * log watchers match the warnings, and outside test suites match both,
 * word for word. Some read like slips ("unable to register sync service",
 * "Pipeline was already up.", a pipeline named after another product) and
 * are kept as they are on purpose: do not correct them.
 */

namespace {

constexpr int IdleTimeoutMs = 120000;

constexpr auto TorchResource = static_cast<ResourcePolicy::ResourceType>(Flashlight::CameraResource);

// droidcamsrc's "mode" is an enumeration of its own, set by number: 1
// image, 2 video. Video mode with "video-torch" on lights the torch.
constexpr int CameraVideoMode = DROIDCAM_MODE_VIDEO;

// Every message is a warning in the default category, without source context.
QDebug warning()
{
    return QMessageLogger(nullptr, 0, nullptr).warning();
}

} // namespace

FlashlightService::FlashlightService(QObject *parent)
    : QObject(parent)
    , QDBusContext()
    , source(nullptr)
    , sink(nullptr)
    , pipeline(nullptr)
    , resourceSet(nullptr)
    , requestedOn(false)
    , resourceAvailable(false)
    , pipelineBus(nullptr)
    , pipelineWatch(nullptr)
{
    resourceSet = new ResourcePolicy::ResourceSet(Flashlight::ResourceClass, this, true, true);
    resourceSet->addResource(TorchResource);
    connect(resourceSet, SIGNAL(resourcesBecameAvailable(const QList<ResourcePolicy::ResourceType> &)),
            this, SLOT(resourcesAvailableHandler(const QList<ResourcePolicy::ResourceType> &)));
    connect(resourceSet, SIGNAL(resourcesGranted(QList<ResourcePolicy::ResourceType>)),
            this, SLOT(resourcesAcquiredHandler()));
    connect(resourceSet, SIGNAL(resourcesDenied()), this, SLOT(resourcesDeniedHandler()));
    connect(resourceSet, SIGNAL(lostResources()), this, SLOT(resourcesLostHandler()));
    resourceSet->initAndConnect();

    gst_init(nullptr, nullptr);

    idleTimer.setInterval(IdleTimeoutMs);
    idleTimer.setSingleShot(true);
    // A coarse timer this long is rounded to whole seconds and may fire early.
    idleTimer.setTimerType(Qt::PreciseTimer);
    connect(&idleTimer, &QTimer::timeout, this, &FlashlightService::deactivate);
    idleTimer.start();
}

FlashlightService::~FlashlightService()
{
    releasePipeline();
}

bool FlashlightService::flashlightOn() const
{
    return pipeline != nullptr;
}

bool FlashlightService::toggleFlashlight()
{
    // Without the camera on offer nothing is lit; but a lit torch moves as
    // ever, so that the user can always put it out and give the camera back.
    if (!resourceAvailable && !flashlightOn())
        return false;

    requestedOn = !requestedOn;
    if (flashlightOn() == requestedOn)
        return false;

    if (requestedOn) {
        // The torch is lit once the grant arrives.
        resourceSet->acquire();
    } else {
        setFlashlight(false);
        resourceSet->release();
    }
    return true;
}

void FlashlightService::deactivate()
{
    const bool wasOn = flashlightOn();
    releasePipeline();
    if (wasOn)
        emit flashlightOnChanged(false);
    QCoreApplication::quit();
}

void FlashlightService::resourcesAvailableHandler(const QList<ResourcePolicy::ResourceType> &available)
{
    resourceAvailable = available.contains(TorchResource);
}

void FlashlightService::resourcesAcquiredHandler()
{
    setFlashlight(requestedOn);
    // A grant that comes after the torch was toggled off again, or whose
    // lighting failed, is given back: the camera is not ours to sit on, and
    // the next toggle starts afresh.
    if (!flashlightOn()) {
        requestedOn = false;
        resourceSet->release();
    }
}

void FlashlightService::resourcesDeniedHandler()
{
    requestedOn = false;
}

void FlashlightService::resourcesLostHandler()
{
    requestedOn = false;
    setFlashlight(false);
}

void FlashlightService::setFlashlight(bool on)
{
    if (!on) {
        releasePipeline();
        idleTimer.start();
        emit flashlightOnChanged(false);
        return;
    }

    if (pipeline || sink || source) {
        warning() << "Pipeline was already up.";
        return;
    }

    source = gst_element_factory_make(DROIDCAM_SRC_NAME, "src");
    if (!source) {
        warning() << "failed to create flashlight gstreamer source element";
        return;
    }
    sink = gst_element_factory_make(DROIDCAM_SINK_NAME, "sink");
    if (!sink) {
        releasePipeline();
        warning() << "failed to create flashlight gstreamer sink element";
        return;
    }
    pipeline = gst_pipeline_new("com.velto.corvanel.flashlight");
    if (!pipeline) {
        releasePipeline();
        warning() << "failed to create flashlight gstreamer pipeline";
        return;
    }

    // From here on the pipeline owns both elements.
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    if (!gst_element_link(source, sink)) {
        gst_object_unref(pipeline);
        source = sink = pipeline = nullptr;
        warning() << "failed to link flashlight gstreamer source and sink elements in pipeline";
        return;
    }

    g_object_set(G_OBJECT(source), DROIDCAM_PROP_VIDEO_TORCH, TRUE, nullptr);
    g_object_set(G_OBJECT(source), DROIDCAM_PROP_MODE, CameraVideoMode, nullptr);

    watchPipeline();
    // A camera that cannot start (no LED, say) must not be reported as lit.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        releasePipeline();
        warning() << "failed to start flashlight gstreamer pipeline";
        return;
    }

    idleTimer.stop();
    emit flashlightOnChanged(true);
}

void FlashlightService::releasePipeline()
{
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // A torch that would not go out is worth a line, though nothing
        // changes for it.
        readPipelineMessages();
        pipelineWatch->setEnabled(false);
        // Not at once: this may run inside the notifier's own signal.
        pipelineWatch->deleteLater();
        pipelineWatch = nullptr;
        gst_object_unref(pipelineBus);
        pipelineBus = nullptr;
        gst_object_unref(pipeline);
        source = sink = pipeline = nullptr;
        return;
    }
    if (source) {
        gst_object_unref(source);
        source = nullptr;
    }
    if (sink) {
        gst_object_unref(sink);
        sink = nullptr;
    }
}

// Elements report failures on the pipeline's bus, from their own threads and
// at any time (a refused write through logind comes long after PLAYING).
// The bus's poll descriptor is readable while a message waits, so the event
// loop wakes for it: no polling, no thread of ours.
void FlashlightService::watchPipeline()
{
    // Kept past the NULL state, to read what the elements say on the way out.
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
    pipelineBus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    GPollFD pollFd;
    gst_bus_get_pollfd(pipelineBus, &pollFd);
    pipelineWatch = new QSocketNotifier(pollFd.fd, QSocketNotifier::Read, this);
    connect(pipelineWatch, &QSocketNotifier::activated, this, &FlashlightService::pipelineMessagesPending);
}

// Writes the elements' errors and warnings, drops everything else the bus
// holds, and tells whether an element failed.
bool FlashlightService::readPipelineMessages()
{
    bool failed = false;
    while (GstMessage *message =
                   gst_bus_pop_filtered(pipelineBus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
        const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        GError *error = nullptr;
        if (isError)
            gst_message_parse_error(message, &error, nullptr);
        else
            gst_message_parse_warning(message, &error, nullptr);
        warning() << "flashlight gstreamer element" << QString::fromUtf8(GST_MESSAGE_SRC_NAME(message))
                  << (isError ? "error:" : "warning:") << QString::fromUtf8(error->message);
        g_error_free(error);
        gst_message_unref(message);
        failed = failed || isError;
    }
    return failed;
}

// While lit: a failed element leaves the LED dark whatever state the
// pipeline is in. The torch goes out as after a loss, and the camera is
// given back, since nothing would light it now.
void FlashlightService::pipelineMessagesPending()
{
    if (readPipelineMessages()) {
        requestedOn = false;
        setFlashlight(false);
        resourceSet->release();
    }
}
