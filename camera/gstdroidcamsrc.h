/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GST_DROID_CAM_SRC_H
#define GST_DROID_CAM_SRC_H

#include <gst/gst.h>

#include "droidcamnames.h"
#include "droidtorch.h"

G_BEGIN_DECLS

typedef enum
{
  GST_DROID_CAM_SRC_MODE_IMAGE = DROIDCAM_MODE_IMAGE,
  GST_DROID_CAM_SRC_MODE_VIDEO = DROIDCAM_MODE_VIDEO,
} GstDroidCamSrcMode;

#define GST_TYPE_DROID_CAM_SRC_MODE (gst_droid_cam_src_mode_get_type ())
GType gst_droid_cam_src_mode_get_type (void);

#define GST_TYPE_DROID_CAM_SRC (gst_droid_cam_src_get_type ())
G_DECLARE_FINAL_TYPE (GstDroidCamSrc, gst_droid_cam_src, GST, DROID_CAM_SRC,
    GstElement)

/*
 * A camera source that only drives the flash LED: it is lit while the
 * element plays with "video-torch" TRUE in video mode. It produces no
 * frames: its streaming task, from PAUSED on, only hears the session's
 * torch LED guard, which writes the LEDs.
 */
struct _GstDroidCamSrc
{
  GstElement parent;

  GstPad *srcpad;

  /* Under the object lock. */
  gboolean video_torch;
  GstDroidCamSrcMode mode;
  gboolean playing;
  /* Put out as the phone went to sleep, until the state next changes. */
  gboolean asleep;

  /* Keeps LED updates in the order they were decided; recursive because a
   * bus sync handler may change the state from inside one. */
  GRecMutex led_lock;
  /* From NULL to READY on, with a usable torch. */
  gboolean led_open;
  /* The element's, from its start to its end. */
  DroidTorch *torch;
};

G_END_DECLS

#endif /* GST_DROID_CAM_SRC_H */
