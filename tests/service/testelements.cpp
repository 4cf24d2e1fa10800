// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "testelements.h"

namespace TestElements {

// Read only in test_sink_init, so changing it affects only sinks created afterwards; when true,
// each new sink gets its pad.
bool sinkHasPad = true;
// When set, the source posts an element error and refuses the READY->PAUSED transition, so
// starting a pipeline that holds it fails.
bool sourceFailsToStart = false;

namespace {

// Raised in the init and lowered in the finalize of both element types; zero means every element
// created so far has been freed.
int instances = 0;

// Property ids start at 1 because GObject rejects id 0; PropMode follows as 2.
enum { PropVideoTorch = 1, PropMode };

// Instance struct; the GstElement parent comes first so a pointer to it can be cast to and from
// GstElement and GObject.
struct TestCamSrc
{
    GstElement parent;
    gboolean videoTorch;
    gint mode;
};

struct TestCamSrcClass
{
    GstElementClass parentClass;
};

struct TestSink
{
    GstElement parent;
};

struct TestSinkClass
{
    GstElementClass parentClass;
};

// Always-present source pad, which test_cam_src_init adds to every source.
GstStaticPadTemplate srcTemplate =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
// Sometimes, so that a sink without its pad is legal and just cannot link.
GstStaticPadTemplate sinkTemplate =
        GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

// Generates test_cam_src_get_type and test_cam_src_parent_class, which change_state and finalize
// use to chain up.
G_DEFINE_TYPE(TestCamSrc, test_cam_src, GST_TYPE_ELEMENT)
G_DEFINE_TYPE(TestSink, test_sink, GST_TYPE_ELEMENT)

void test_cam_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    // Each write is logged with its new value, so tests see the order in which properties are set,
    // e.g. "video-torch=true" and then "mode=2".
    auto *self = reinterpret_cast<TestCamSrc *>(object);
    switch (id) {
    case PropVideoTorch:
        self->videoTorch = g_value_get_boolean(value);
        log().append(QStringLiteral("video-torch=%1").arg(self->videoTorch ? "true" : "false"));
        break;
    case PropMode:
        self->mode = g_value_get_int(value);
        log().append(QStringLiteral("mode=%1").arg(self->mode));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void test_cam_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = reinterpret_cast<TestCamSrc *>(object);
    switch (id) {
    case PropVideoTorch:
        g_value_set_boolean(value, self->videoTorch);
        break;
    case PropMode:
        g_value_set_int(value, self->mode);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

GstStateChangeReturn test_cam_src_change_state(GstElement *element, GstStateChange transition)
{
    // Every transition is logged by name, e.g. "NULL->READY", before any failure is injected, so a
    // refused start still shows its READY->PAUSED attempt.
    log().append(QString::fromLatin1(gst_state_change_get_name(transition)));
    if (sourceFailsToStart && transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        // The error goes out on the pipeline bus with this text, which the "no start" case expects
        // to see quoted in the service's warning.
        GST_ELEMENT_ERROR(element, RESOURCE, WRITE, ("the test LED refused"), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    // Chaining up lets GstElement perform the actual state change.
    return GST_ELEMENT_CLASS(test_cam_src_parent_class)->change_state(element, transition);
}

void test_cam_src_finalize(GObject *object)
{
    --instances;
    G_OBJECT_CLASS(test_cam_src_parent_class)->finalize(object);
}

void test_cam_src_class_init(TestCamSrcClass *klass)
{
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);

    objectClass->set_property = test_cam_src_set_property;
    objectClass->get_property = test_cam_src_get_property;
    objectClass->finalize = test_cam_src_finalize;
    g_object_class_install_property(
            objectClass, PropVideoTorch,
            g_param_spec_boolean("video-torch", "Video torch", "Torch on", FALSE,
                                 G_PARAM_READWRITE));
    g_object_class_install_property(
            objectClass, PropMode,
            g_param_spec_int("mode", "Mode", "Capture mode", 1, 2, 1, G_PARAM_READWRITE));

    elementClass->change_state = test_cam_src_change_state;
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Test camera source", "Source/Video",
                                          "Logs what the service does", "tests");
}

void test_cam_src_init(TestCamSrc *self)
{
    ++instances;
    self->mode = 1;
    gst_element_add_pad(GST_ELEMENT(self), gst_pad_new_from_static_template(&srcTemplate, "src"));
}

void test_sink_finalize(GObject *object)
{
    --instances;
    G_OBJECT_CLASS(test_sink_parent_class)->finalize(object);
}

void test_sink_class_init(TestSinkClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = test_sink_finalize;
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_set_static_metadata(elementClass, "Test sink", "Sink/Video",
                                          "Takes nothing", "tests");
}

void test_sink_init(TestSink *self)
{
    ++instances;
    // With sinkHasPad false the sink still gets created but has no pad, so only the later link
    // between source and sink fails.
    if (sinkHasPad)
        gst_element_add_pad(GST_ELEMENT(self),
                            gst_pad_new_from_static_template(&sinkTemplate, "sink"));
}

gboolean pluginInit(GstPlugin *plugin)
{
    return gst_element_register(plugin, "droidcamsrc", GST_RANK_NONE, test_cam_src_get_type())
            && gst_element_register(plugin, "droideglsink", GST_RANK_NONE, test_sink_get_type());
}

} // namespace

void registerElements()
{
    // Adds the plugin to the in-process registry without loading a shared object; gst_init must
    // have run first.
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "torchtest",
                               "Camera stand-ins for the service's unit tests", pluginInit,
                               "1.0", "LGPL", "tests", "tests", "tests");
}

QStringList &log()
{
    // Created on first use and shared by every element and test; reset() clears it.
    static QStringList entries;
    return entries;
}

int liveInstances()
{
    return instances;
}

void reset()
{
    // Restores the defaults so each test starts with a sink that has a pad and a source that
    // starts; the instance count is left alone because cleanup() checks it.
    log().clear();
    sinkHasPad = true;
    sourceFailsToStart = false;
}

HiddenFactory::HiddenFactory(const char *name)
    : m_feature(gst_registry_lookup_feature(gst_registry_get(), name))
{
    // The reference returned by the lookup is kept in m_feature, so the feature can be added back
    // after it has been removed.
    gst_registry_remove_feature(gst_registry_get(), m_feature);
}

HiddenFactory::~HiddenFactory()
{
    // Puts the feature back so later tests can create the element again, then drops the reference
    // held since the lookup.
    gst_registry_add_feature(gst_registry_get(), m_feature);
    gst_object_unref(m_feature);
}

} // namespace TestElements
