/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidhelper.h"

#include "torchled.h"

static struct
{
  GMutex lock;
  GMainContext *context;
  GThread *thread;

  /* The thread's alone. */
  GDBusConnection *bus;
} helper;

GMainContext *
droid_helper_context (void)
{
  GMainContext *context;

  g_mutex_lock (&helper.lock);
  if (!helper.context)
    helper.context = g_main_context_new ();
  context = helper.context;
  g_mutex_unlock (&helper.lock);
  return context;
}

/* Blocked in poll when there is nothing to do: no wake-ups while idle. */
static gpointer
run (gpointer data)
{
  GMainContext *context = data;

  g_main_context_push_thread_default (context);
  for (;;)
    g_main_context_iteration (context, TRUE);
  return NULL;
}

gchar *
droid_helper_start (void)
{
  GMainContext *context = droid_helper_context ();
  GError *error = NULL;
  gchar *problem = NULL;

  g_mutex_lock (&helper.lock);
  if (!helper.thread)
    helper.thread = g_thread_try_new ("torch-helper", run, context, &error);
  if (!helper.thread) {
    problem = g_strdup_printf ("no thread to run it: %s", error->message);
    g_error_free (error);
  }
  g_mutex_unlock (&helper.lock);
  return problem;
}

gboolean
droid_helper_is_current (void)
{
  return g_main_context_is_owner (droid_helper_context ());
}

void
droid_helper_schedule (GSourceFunc func, gpointer data, GDestroyNotify notify)
{
  GSource *source = g_idle_source_new ();

  g_source_set_callback (source, func, data, notify);
  g_source_attach (source, droid_helper_context ());
  g_source_unref (source);
}

static void
on_closed (GDBusConnection * bus, gboolean vanished G_GNUC_UNUSED,
    GError * error G_GNUC_UNUSED, gpointer data G_GNUC_UNUSED)
{
  /* On this thread: the connection's signals come to the context that was
   * the thread's default when it was made. */
  if (helper.bus == bus)
    g_clear_object (&helper.bus);
}

GDBusConnection *
droid_helper_system_bus (GError ** error)
{
  g_return_val_if_fail (droid_helper_is_current (), NULL);

  if (helper.bus && g_dbus_connection_is_closed (helper.bus))
    g_clear_object (&helper.bus);
  if (!helper.bus) {
    helper.bus = torch_led_logind_connect (error);
    if (helper.bus)
      g_signal_connect (helper.bus, "closed", G_CALLBACK (on_closed), NULL);
  }
  return helper.bus;
}
