/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Drives a droidcamsrc ! droideglsink pipeline from commands on stdin, one a
 * line, so that tests can run it as another user or on a phone's /sys
 * through umockdev:
 *
 *   torch 0|1          set "video-torch"
 *   mode N             set "mode" to N, as the service does (an int)
 *   play|pause|ready|null
 *                      change the pipeline's state; prints
 *                      "state <set_state result> <get_state result> <state>"
 *                      with get_state not waiting at all
 *   dispose            drop the pipeline in whatever state it is
 *   buffers            print "buffers N": how many reached the sink
 *   exit               leave
 *
 * Other commands print "ok". Error and warning messages of the bus are
 * printed as "error <text>" and "warning <text>".
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gst/gst.h>

#include "droidcamnames.h"

typedef struct
{
  GMainLoop *loop;
  GstElement *pipeline;
  GstElement *source;
  gint buffers;
} Context;

static GstPadProbeReturn
count_buffer (GstPad * pad G_GNUC_UNUSED, GstPadProbeInfo * info G_GNUC_UNUSED,
    gpointer data)
{
  g_atomic_int_inc ((gint *) data);
  return GST_PAD_PROBE_OK;
}

static gboolean
on_bus_message (GstBus * bus G_GNUC_UNUSED, GstMessage * message,
    gpointer data G_GNUC_UNUSED)
{
  GError *error = NULL;

  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_ERROR:
      gst_message_parse_error (message, &error, NULL);
      printf ("error %s\n", error->message);
      break;
    case GST_MESSAGE_WARNING:
      gst_message_parse_warning (message, &error, NULL);
      printf ("warning %s\n", error->message);
      break;
    default:
      return TRUE;
  }
  g_error_free (error);
  return TRUE;
}

static void
change_state (Context * context, GstState state)
{
  GstStateChangeReturn set, get;
  GstState current = GST_STATE_VOID_PENDING;

  set = gst_element_set_state (context->pipeline, state);
  get = gst_element_get_state (context->pipeline, &current, NULL, 0);
  printf ("state %s %s %s\n", gst_element_state_change_return_get_name (set),
      gst_element_state_change_return_get_name (get),
      gst_element_state_get_name (current));
}

static void
run_command (Context * context, const gchar * line)
{
  if (g_str_equal (line, "exit")) {
    g_main_loop_quit (context->loop);
    return;
  }
  if (g_str_equal (line, "buffers")) {
    printf ("buffers %d\n", g_atomic_int_get (&context->buffers));
    return;
  }
  if (g_str_equal (line, "dispose")) {
    g_clear_pointer (&context->pipeline, gst_object_unref);
  } else if (!context->pipeline) {
    printf ("no pipeline\n");
    return;
  } else if (g_str_has_prefix (line, "torch ")) {
    g_object_set (context->source, DROIDCAM_PROP_VIDEO_TORCH,
        atoi (line + 6) != 0, NULL);
  } else if (g_str_has_prefix (line, "mode ")) {
    g_object_set (context->source, DROIDCAM_PROP_MODE, atoi (line + 5), NULL);
  } else if (g_str_equal (line, "play")) {
    change_state (context, GST_STATE_PLAYING);
    return;
  } else if (g_str_equal (line, "pause")) {
    change_state (context, GST_STATE_PAUSED);
    return;
  } else if (g_str_equal (line, "ready")) {
    change_state (context, GST_STATE_READY);
    return;
  } else if (g_str_equal (line, "null")) {
    change_state (context, GST_STATE_NULL);
    return;
  } else {
    printf ("unknown command %s\n", line);
    return;
  }
  printf ("ok\n");
}

static gboolean
on_stdin (GIOChannel * channel, GIOCondition condition G_GNUC_UNUSED,
    gpointer data)
{
  Context *context = data;
  gchar *line = NULL;
  GIOStatus status;

  status = g_io_channel_read_line (channel, &line, NULL, NULL, NULL);
  if (status == G_IO_STATUS_AGAIN)
    return TRUE;
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit (context->loop);
    return FALSE;
  }
  run_command (context, g_strstrip (line));
  g_free (line);
  return TRUE;
}

int
main (int argc, char **argv)
{
  Context context = { 0 };
  GstElement *sink;
  GstPad *pad;
  GIOChannel *input;
  GstBus *bus;

  gst_init (&argc, &argv);
  setvbuf (stdout, NULL, _IOLBF, 0);

  context.pipeline = gst_pipeline_new ("torch");
  context.source = gst_element_factory_make (DROIDCAM_SRC_NAME, "source");
  sink = gst_element_factory_make (DROIDCAM_SINK_NAME, "sink");
  if (!context.source || !sink) {
    fprintf (stderr, "the camera plug-ins are missing\n");
    return 2;
  }
  gst_bin_add_many (GST_BIN (context.pipeline), context.source, sink, NULL);
  if (!gst_element_link (context.source, sink)) {
    fprintf (stderr, "cannot link droidcamsrc to droideglsink\n");
    return 2;
  }
  pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER |
      GST_PAD_PROBE_TYPE_BUFFER_LIST, count_buffer, &context.buffers, NULL);
  gst_object_unref (pad);

  context.loop = g_main_loop_new (NULL, FALSE);
  bus = gst_element_get_bus (context.pipeline);
  gst_bus_add_watch (bus, on_bus_message, NULL);
  input = g_io_channel_unix_new (0);
  g_io_add_watch (input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, &context);

  printf ("ready\n");
  g_main_loop_run (context.loop);

  g_io_channel_unref (input);
  gst_bus_remove_watch (bus);
  gst_object_unref (bus);
  if (context.pipeline) {
    gst_element_set_state (context.pipeline, GST_STATE_NULL);
    gst_object_unref (context.pipeline);
  }
  g_main_loop_unref (context.loop);
  return 0;
}
