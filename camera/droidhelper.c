/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidhelper.h"

static struct
{
  GMutex lock;
  GMainContext *context;
  GThread *thread;
} helper;

GMainContext *
droid_helper_context (void)
{
  GMainContext *context;

  g_mutex_lock (&helper.lock);
  /* Made under the lock, so callers racing on first use all get the same context. */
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

  /* As the thread's default, GIO calls started on this thread deliver their callbacks on this
     context. */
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
  /* A failed start leaves the thread NULL, so the next call tries again. */
  if (!helper.thread)
    helper.thread = g_thread_try_new ("torch-helper", run, context, &error);
  if (!helper.thread) {
    problem = g_strdup_printf ("no thread to run it: %s", error->message);
    g_error_free (error);
  }
  g_mutex_unlock (&helper.lock);
  return problem;
}

void
droid_helper_schedule (GSourceFunc func, gpointer data, GDestroyNotify notify)
{
  GSource *source = g_idle_source_new ();

  /* An idle source runs on a later iteration of the helper's loop, not inside this call; dropping
     this reference leaves the context holding the source until @func returns G_SOURCE_REMOVE. */
  g_source_set_callback (source, func, data, notify);
  g_source_attach (source, droid_helper_context ());
  g_source_unref (source);
}
