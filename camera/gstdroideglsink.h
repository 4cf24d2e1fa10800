/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GST_DROID_EGL_SINK_H
#define GST_DROID_EGL_SINK_H

#include <gst/base/gstbasesink.h>

G_BEGIN_DECLS

#define GST_TYPE_DROID_EGL_SINK (gst_droid_egl_sink_get_type ())
G_DECLARE_FINAL_TYPE (GstDroidEglSink, gst_droid_egl_sink, GST, DROID_EGL_SINK,
    GstBaseSink)

/* The viewfinder sink paired with droidcamsrc; it discards what it gets. */
struct _GstDroidEglSink
{
  GstBaseSink parent;
};

G_END_DECLS

#endif /* GST_DROID_EGL_SINK_H */
