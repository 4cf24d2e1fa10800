#include "flashlightservice.h"

#include <QCoreApplication>
#include <QDebug>

#include <gst/gst.h>

namespace {

constexpr int IdleTimeoutMs = 120000;

// Platform libraries name this type differently; its number is what counts.
constexpr auto TorchResource = static_cast<ResourcePolicy::ResourceType>(13);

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
{
    resourceSet = new ResourcePolicy::ResourceSet(QStringLiteral("background"), this, true, true);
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
    if (!resourceAvailable)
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

    source = gst_element_factory_make("droidcamsrc", "src");
    if (!source) {
        warning() << "failed to create flashlight gstreamer source element";
        return;
    }
    sink = gst_element_factory_make("droideglsink", "sink");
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

    g_object_set(G_OBJECT(source), "video-torch", TRUE, nullptr);
    g_object_set(G_OBJECT(source), "mode", 2, nullptr);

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
