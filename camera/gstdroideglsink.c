/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * SECTION:element-droideglsink
 *
 * The sink that droidcamsrc links to. It shows nothing and discards every
 * buffer. It does not wait for a buffer to preroll, so that a pipeline with a
 * source that never produces one still reaches PLAYING at once.
 */

#include "gstdroideglsink.h"

#include "droidcamnames.h"

GST_DEBUG_CATEGORY_STATIC (gst_droid_egl_sink_debug);
#define GST_CAT_DEFAULT gst_droid_egl_sink_debug

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS_ANY);

#define gst_droid_egl_sink_parent_class parent_class
G_DEFINE_TYPE (GstDroidEglSink, gst_droid_egl_sink, GST_TYPE_BASE_SINK);

static GstFlowReturn
gst_droid_egl_sink_render (GstBaseSink * sink, GstBuffer * buffer)
{
  GST_LOG_OBJECT (sink, "discarding %" GST_PTR_FORMAT, buffer);
  return GST_FLOW_OK;
}

static void
gst_droid_egl_sink_class_init (GstDroidEglSinkClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (gst_droid_egl_sink_debug, "droideglsink", 0,
      "Discarding viewfinder sink");

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_set_static_metadata (element_class,
      "Discarding viewfinder sink", "Sink/Video",
      "Takes the camera source's output and discards it",
      "Velto flashlight developers");

  basesink_class->render = GST_DEBUG_FUNCPTR (gst_droid_egl_sink_render);
}

static void
gst_droid_egl_sink_init (GstDroidEglSink * self)
{
  gst_base_sink_set_async_enabled (GST_BASE_SINK (self), FALSE);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, DROIDCAM_SINK_NAME, GST_RANK_NONE,
      GST_TYPE_DROID_EGL_SINK);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, droideglsink,
    "Sink that discards the camera source's output", plugin_init,
    VERSION, GST_LICENSE, GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
