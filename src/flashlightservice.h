// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef FLASHLIGHTSERVICE_H
#define FLASHLIGHTSERVICE_H

#include "flashlight.h"

#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QTimer>

#include <resourcepolicy/resourceset.h>

typedef struct _GstBus GstBus;
typedef struct _GstElement GstElement;
class QSocketNotifier;

/*
 * The torch: lit by a camera pipeline in torch mode, but only while the
 * resource policy manager grants the camera resource. The camera is held
 * only while the torch is lit or a lighting is pending; an element that
 * fails while lit puts the torch out. The object quits the application
 * after two minutes without a lit torch.
 */
class FlashlightService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", FLASHLIGHT_INTERFACE)
    Q_PROPERTY(bool flashlightOn READ flashlightOn NOTIFY flashlightOnChanged)

public:
    explicit FlashlightService(QObject *parent = nullptr);
    ~FlashlightService() override;

    bool flashlightOn() const;

    // Returns whether a change was started, not whether the torch is lit.
    Q_INVOKABLE bool toggleFlashlight();

Q_SIGNALS:
    void flashlightOnChanged(bool newOn);

private Q_SLOTS:
    void deactivate();
    void resourcesAvailableHandler(const QList<ResourcePolicy::ResourceType> &available);
    void resourcesAcquiredHandler();
    void resourcesDeniedHandler();
    void resourcesLostHandler();

private:
    void setFlashlight(bool on);
    void releasePipeline();
    void watchPipeline();
    bool readPipelineMessages();
    void pipelineMessagesPending();

    QTimer idleTimer;
    GstElement *source;
    GstElement *sink;
    GstElement *pipeline;
    ResourcePolicy::ResourceSet *resourceSet;
    bool requestedOn;
    bool resourceAvailable;
    // The pipeline's bus, read on the event loop while the pipeline exists.
    GstBus *pipelineBus;
    QSocketNotifier *pipelineWatch;

    friend class TestFlashlightService;
};

#endif // FLASHLIGHTSERVICE_H
