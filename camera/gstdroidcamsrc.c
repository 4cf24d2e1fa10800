/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * SECTION:element-droidcamsrc
 *
 * A live camera source that works the camera's flash LED as a torch. The LED
 * is lit while the element is PLAYING with #GstDroidCamSrc:video-torch TRUE
 * and #GstDroidCamSrc:mode video, and out otherwise. No frames are produced.
 *
 * The LEDs are written by the torch LED guard of the user's session, which
 * the element asks. While lit, the guard holds systemd-logind's inhibitor
 * locks, so that idle handling does not put the phone to sleep under the
 * torch. A sleep that comes anyway puts the LED out and posts an error, as a failure of the
 * LED would; the element lights again once its state next changes.
 *
 * |[
 * gst-launch-1.0 droidcamsrc video-torch=true mode=video ! droideglsink
 * ]|
 */

#include "gstdroidcamsrc.h"

#include "torchled.h"

GST_DEBUG_CATEGORY_STATIC (gst_droid_cam_src_debug);
#define GST_CAT_DEFAULT gst_droid_cam_src_debug

enum
{
  PROP_0,
  PROP_VIDEO_TORCH,
  PROP_MODE,
};

#define DEFAULT_VIDEO_TORCH FALSE
#define DEFAULT_MODE GST_DROID_CAM_SRC_MODE_IMAGE

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-raw"));

GType
gst_droid_cam_src_mode_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    {GST_DROID_CAM_SRC_MODE_IMAGE, "Still image capture", "image"},
    {GST_DROID_CAM_SRC_MODE_VIDEO, "Video recording", "video"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type)) {
    GType t = g_enum_register_static ("GstDroidCamSrcMode", values);
    g_once_init_leave (&type, t);
  }
  return type;
}

#define gst_droid_cam_src_parent_class parent_class
G_DEFINE_TYPE (GstDroidCamSrc, gst_droid_cam_src, GST_TYPE_ELEMENT);

/* Under the object lock. */
static gboolean
gst_droid_cam_src_wants_light (GstDroidCamSrc * self)
{
  return self->playing && self->video_torch
      && self->mode == GST_DROID_CAM_SRC_MODE_VIDEO && !self->asleep;
}

#define SLEEP_TEXT TORCH_LED_GUARD_SLEEP_TEXT

/*
 * Returns FALSE when the LED could not be asked for (an error is posted).
 * While the phone goes to sleep, the guard refuses a lighting with the
 * sleep's error.
 */
static gboolean
gst_droid_cam_src_update_led (GstDroidCamSrc * self)
{
  gboolean lit, switched = TRUE;

  g_rec_mutex_lock (&self->led_lock);
  if (self->led_open) {
    GST_OBJECT_LOCK (self);
    lit = gst_droid_cam_src_wants_light (self);
    GST_OBJECT_UNLOCK (self);
    switched = droid_torch_set_lit (self->torch, lit);
  }
  g_rec_mutex_unlock (&self->led_lock);
  return switched;
}

/*
 * The phone is going to sleep: out until the state next changes, and an
 * error, so that whoever lit the torch takes it for out.
 */
static void
gst_droid_cam_src_sleep (GstElement * element)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (element);
  gboolean was_lit;

  g_rec_mutex_lock (&self->led_lock);
  GST_OBJECT_LOCK (self);
  was_lit = gst_droid_cam_src_wants_light (self);
  self->asleep = TRUE;
  GST_OBJECT_UNLOCK (self);
  gst_droid_cam_src_update_led (self);
  g_rec_mutex_unlock (&self->led_lock);
  if (was_lit)
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, (SLEEP_TEXT), (NULL));
}

static gboolean
gst_droid_cam_src_open_led (GstDroidCamSrc * self)
{
  if (!droid_torch_open (self->torch))
    return FALSE;
  g_rec_mutex_lock (&self->led_lock);
  self->led_open = TRUE;
  g_rec_mutex_unlock (&self->led_lock);
  return TRUE;
}

/* The torch goes out, and the guard hears no more of this element. */
static void
gst_droid_cam_src_close_led (GstDroidCamSrc * self)
{
  g_rec_mutex_lock (&self->led_lock);
  if (self->led_open)
    droid_torch_set_lit (self->torch, FALSE);
  self->led_open = FALSE;
  g_rec_mutex_unlock (&self->led_lock);
  droid_torch_close (self->torch);
}

static gboolean
gst_droid_cam_src_set_playing (GstDroidCamSrc * self, gboolean playing)
{
  GST_OBJECT_LOCK (self);
  self->playing = playing;
  self->asleep = FALSE;
  GST_OBJECT_UNLOCK (self);
  return gst_droid_cam_src_update_led (self);
}

static void
gst_droid_cam_src_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (object);

  switch (prop_id) {
    case PROP_VIDEO_TORCH:
      GST_OBJECT_LOCK (self);
      self->video_torch = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      GST_INFO_OBJECT (self, "video-torch set to %s",
          g_value_get_boolean (value) ? "TRUE" : "FALSE");
      break;
    case PROP_MODE:
      GST_OBJECT_LOCK (self);
      self->mode = g_value_get_enum (value);
      GST_OBJECT_UNLOCK (self);
      GST_INFO_OBJECT (self, "mode set to %s (%d)",
          g_value_get_enum (value) == GST_DROID_CAM_SRC_MODE_VIDEO ?
          "video" : "image", g_value_get_enum (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      return;
  }
  gst_droid_cam_src_update_led (self);
}

static void
gst_droid_cam_src_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (object);

  switch (prop_id) {
    case PROP_VIDEO_TORCH:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->video_torch);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_MODE:
      GST_OBJECT_LOCK (self);
      g_value_set_enum (value, self->mode);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static GstStateChangeReturn
gst_droid_cam_src_change_state (GstElement * element,
    GstStateChange transition)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (element);
  GstStateChangeReturn ret;

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!gst_droid_cam_src_open_led (self))
        return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      /* A torch that cannot light must not report PLAYING: whoever set
       * the state would take it for lit. */
      if (!gst_droid_cam_src_set_playing (self, TRUE)) {
        gst_droid_cam_src_set_playing (self, FALSE);
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      gst_droid_cam_src_set_playing (self, FALSE);
      break;
    default:
      break;
  }

  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY)
      gst_droid_cam_src_close_led (self);
    else if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
      gst_droid_cam_src_set_playing (self, FALSE);
    return ret;
  }

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      /* Live: there is nothing to preroll, now or ever. */
      ret = GST_STATE_CHANGE_NO_PREROLL;
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      gst_droid_cam_src_close_led (self);
      break;
    default:
      break;
  }
  return ret;
}

/* The streaming task produces no frames: it waits for the guard, as a
 * camera source waits for its device. */
static void
gst_droid_cam_src_loop (gpointer data)
{
  droid_torch_wait (GST_DROID_CAM_SRC (data)->torch);
}

static gboolean
gst_droid_cam_src_activate_mode (GstPad * pad, GstObject * parent,
    GstPadMode mode, gboolean active)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (parent);

  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    GstTask *task;

    droid_torch_unlock_stop (self->torch);
    if (gst_pad_start_task (pad, gst_droid_cam_src_loop, self, NULL))
      return TRUE;
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("The torch cannot light: no "
            "thread to hear its guard."), (NULL));
    /* A task whose thread could not start stays marked running, and no
     * thread will ever run it: starting it again does nothing, and
     * stopping it waits for good. It is dropped unjoined (it holds no
     * lock and will never run the loop), so that the next activation
     * starts a task of its own. */
    GST_OBJECT_LOCK (pad);
    task = GST_PAD_TASK (pad);
    GST_PAD_TASK (pad) = NULL;
    GST_OBJECT_UNLOCK (pad);
    if (task)
      gst_object_unref (task);
    return FALSE;
  }
  droid_torch_unlock (self->torch);
  return gst_pad_stop_task (pad);
}

static gboolean
gst_droid_cam_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  /* Live, and with no frames there is no bound on how long downstream may
   * hold one; a max of 0 would make sinks complain about queues. */
  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY) {
    gst_query_set_latency (query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default (pad, parent, query);
}

static void
gst_droid_cam_src_dispose (GObject * object)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (object);

  /* Dropped without going back to NULL: the torch must not stay lit. */
  droid_torch_unlock (self->torch);
  gst_pad_stop_task (self->srcpad);
  gst_droid_cam_src_close_led (self);
  G_OBJECT_CLASS (parent_class)->dispose (object);
}

static void
gst_droid_cam_src_finalize (GObject * object)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (object);

  droid_torch_free (self->torch);
  g_rec_mutex_clear (&self->led_lock);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_droid_cam_src_class_init (GstDroidCamSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (gst_droid_cam_src_debug, "droidcamsrc", 0,
      "Torch camera source");

  gobject_class->set_property = gst_droid_cam_src_set_property;
  gobject_class->get_property = gst_droid_cam_src_get_property;
  gobject_class->dispose = gst_droid_cam_src_dispose;
  gobject_class->finalize = gst_droid_cam_src_finalize;

  g_object_class_install_property (gobject_class, PROP_VIDEO_TORCH,
      g_param_spec_boolean (DROIDCAM_PROP_VIDEO_TORCH, "Video torch",
          "Light the flash LED while playing in video mode",
          DEFAULT_VIDEO_TORCH,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_MODE,
      g_param_spec_enum (DROIDCAM_PROP_MODE, "Mode",
          "Capture mode of the camera",
          GST_TYPE_DROID_CAM_SRC_MODE, DEFAULT_MODE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Torch camera source", "Source/Video",
      "Lights the camera's flash LED as a torch; produces no frames",
      "Velto flashlight developers");

  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_droid_cam_src_change_state);

  gst_type_mark_as_plugin_api (GST_TYPE_DROID_CAM_SRC_MODE, 0);
}

static void
gst_droid_cam_src_init (GstDroidCamSrc * self)
{
  self->video_torch = DEFAULT_VIDEO_TORCH;
  self->mode = DEFAULT_MODE;
  g_rec_mutex_init (&self->led_lock);
  self->torch = droid_torch_new (GST_ELEMENT (self), GST_CAT_DEFAULT,
      gst_droid_cam_src_sleep);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  gst_pad_set_activatemode_function (self->srcpad,
      GST_DEBUG_FUNCPTR (gst_droid_cam_src_activate_mode));
  gst_pad_set_query_function (self->srcpad,
      GST_DEBUG_FUNCPTR (gst_droid_cam_src_query));
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
  GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_SOURCE);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, DROIDCAM_SRC_NAME, GST_RANK_NONE,
      GST_TYPE_DROID_CAM_SRC);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, droidcamsrc,
    "Camera source that works the flash LED as a torch", plugin_init,
    VERSION, GST_LICENSE, GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
