/**
 * SECTION:element-droidcamsrc
 *
 * A live camera source that works the camera's flash LED as a torch. The LED
 * is lit while the element is PLAYING with #GstDroidCamSrc:video-torch TRUE
 * and #GstDroidCamSrc:mode video, and out otherwise. No frames are produced.
 *
 * |[
 * gst-launch-1.0 droidcamsrc video-torch=true mode=video ! droideglsink
 * ]|
 */

#include "gstdroidcamsrc.h"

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
G_DEFINE_TYPE (GstDroidCamSrc, gst_droid_cam_src, GST_TYPE_BASE_SRC);

/* Returns FALSE when the LED could not be switched (an error is posted). */
static gboolean
gst_droid_cam_src_update_led (GstDroidCamSrc * self)
{
  gboolean lit, switched = TRUE;

  g_rec_mutex_lock (&self->led_lock);
  if (self->led) {
    GST_OBJECT_LOCK (self);
    lit = self->playing && self->video_torch
        && self->mode == GST_DROID_CAM_SRC_MODE_VIDEO;
    GST_OBJECT_UNLOCK (self);
    switched = torch_led_set_lit (self->led, lit);
  }
  g_rec_mutex_unlock (&self->led_lock);
  return switched;
}

static gboolean
gst_droid_cam_src_open_led (GstDroidCamSrc * self)
{
  GError *error = NULL;
  TorchLed *led;

  led = torch_led_open (GST_ELEMENT (self), GST_CAT_DEFAULT, &error);
  if (!led) {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND, ("%s", error->message),
        (NULL));
    g_error_free (error);
    return FALSE;
  }
  g_rec_mutex_lock (&self->led_lock);
  self->led = led;
  g_rec_mutex_unlock (&self->led_lock);
  return TRUE;
}

static void
gst_droid_cam_src_close_led (GstDroidCamSrc * self)
{
  g_rec_mutex_lock (&self->led_lock);
  if (self->led)
    torch_led_close (g_steal_pointer (&self->led));
  g_rec_mutex_unlock (&self->led_lock);
}

static gboolean
gst_droid_cam_src_set_playing (GstDroidCamSrc * self, gboolean playing)
{
  GST_OBJECT_LOCK (self);
  self->playing = playing;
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
    case GST_STATE_CHANGE_READY_TO_NULL:
      gst_droid_cam_src_close_led (self);
      break;
    default:
      break;
  }
  return ret;
}

/* A torch has no frames to give: wait, without spinning, until told to let
 * go of the streaming thread. */
static GstFlowReturn
gst_droid_cam_src_create (GstBaseSrc * src, guint64 offset G_GNUC_UNUSED,
    guint size G_GNUC_UNUSED, GstBuffer ** buf G_GNUC_UNUSED)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (src);

  GST_OBJECT_LOCK (self);
  while (!self->unlocked)
    g_cond_wait (&self->wake, GST_OBJECT_GET_LOCK (self));
  GST_OBJECT_UNLOCK (self);
  GST_DEBUG_OBJECT (self, "unlocked");
  return GST_FLOW_FLUSHING;
}

static gboolean
gst_droid_cam_src_unlock (GstBaseSrc * src)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (src);

  GST_OBJECT_LOCK (self);
  self->unlocked = TRUE;
  g_cond_broadcast (&self->wake);
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

static gboolean
gst_droid_cam_src_unlock_stop (GstBaseSrc * src)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (src);

  GST_OBJECT_LOCK (self);
  self->unlocked = FALSE;
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

static gboolean
gst_droid_cam_src_query (GstBaseSrc * src, GstQuery * query)
{
  /* With no frames there is no bound on how long downstream may hold one;
   * the default answer of max 0 makes sinks complain about queues. */
  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY) {
    gst_query_set_latency (query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS (parent_class)->query (src, query);
}

static void
gst_droid_cam_src_dispose (GObject * object)
{
  /* Dropped without going back to NULL: the torch must not stay lit. */
  gst_droid_cam_src_close_led (GST_DROID_CAM_SRC (object));
  G_OBJECT_CLASS (parent_class)->dispose (object);
}

static void
gst_droid_cam_src_finalize (GObject * object)
{
  GstDroidCamSrc *self = GST_DROID_CAM_SRC (object);

  g_cond_clear (&self->wake);
  g_rec_mutex_clear (&self->led_lock);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_droid_cam_src_class_init (GstDroidCamSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (gst_droid_cam_src_debug, "droidcamsrc", 0,
      "Torch camera source");

  gobject_class->set_property = gst_droid_cam_src_set_property;
  gobject_class->get_property = gst_droid_cam_src_get_property;
  gobject_class->dispose = gst_droid_cam_src_dispose;
  gobject_class->finalize = gst_droid_cam_src_finalize;

  g_object_class_install_property (gobject_class, PROP_VIDEO_TORCH,
      g_param_spec_boolean ("video-torch", "Video torch",
          "Light the flash LED while playing in video mode",
          DEFAULT_VIDEO_TORCH,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_MODE,
      g_param_spec_enum ("mode", "Mode", "Capture mode of the camera",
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

  basesrc_class->create = GST_DEBUG_FUNCPTR (gst_droid_cam_src_create);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR (gst_droid_cam_src_unlock);
  basesrc_class->unlock_stop =
      GST_DEBUG_FUNCPTR (gst_droid_cam_src_unlock_stop);
  basesrc_class->query = GST_DEBUG_FUNCPTR (gst_droid_cam_src_query);

  gst_type_mark_as_plugin_api (GST_TYPE_DROID_CAM_SRC_MODE, 0);
}

static void
gst_droid_cam_src_init (GstDroidCamSrc * self)
{
  self->video_torch = DEFAULT_VIDEO_TORCH;
  self->mode = DEFAULT_MODE;
  g_cond_init (&self->wake);
  g_rec_mutex_init (&self->led_lock);

  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_TIME);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, "droidcamsrc", GST_RANK_NONE,
      GST_TYPE_DROID_CAM_SRC);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, droidcamsrc,
    "Camera source that works the flash LED as a torch", plugin_init,
    VERSION, GST_LICENSE, GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
