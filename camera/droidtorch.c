/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidtorch.h"

#include <stdlib.h>

#include "guardclient.h"
#include "torchled.h"

/* Room for a logind call in flight and the final 0 queued behind it. */
#define EXIT_WAIT_US (2 * 5000 * G_TIME_SPAN_MILLISECOND)

typedef struct
{
  const TorchLedInfo *info;
  /* Its brightness is not writable here: systemd-logind writes it. */
  gboolean via_logind;
  gboolean lit;
  /* Putting it out failed: the guard has it. */
  gboolean stuck;
  /* The trigger that lighting dropped, to write back once out. */
  gchar *saved_trigger;
} Led;

/*
 * On the direct path the LEDs are touched under the lock, on the caller's
 * thread; on the logind path by the worker alone, without the lock, since
 * there is at most one worker per torch.
 */
struct _DroidTorch
{
  gint ref_count;
  GWeakRef owner;
  GstDebugCategory *cat;
  TorchLedSet *set;
  Led *leds;
  gboolean via_logind;

  GMutex lock;
  gboolean wanted;
  gboolean applied;
  /* Bumped whenever the wanted state changes, so that the worker gives up
   * after a failure only when nothing new was asked for meanwhile. */
  guint wish;
  gboolean worker_busy;

  /* The worker's. */
  GDBusConnection *bus;
};

static void
free_torch (DroidTorch * torch)
{
  guint i;

  g_weak_ref_clear (&torch->owner);
  if (torch->bus) {
    g_dbus_connection_close (torch->bus, NULL, NULL, NULL);
    g_object_unref (torch->bus);
  }
  g_mutex_clear (&torch->lock);
  for (i = 0; i < torch->set->n_leds; i++)
    g_free (torch->leds[i].saved_trigger);
  g_free (torch->leds);
  torch_led_set_free (torch->set);
  g_free (torch);
}

static GMutex workers_lock;
static GCond workers_cond;
static guint workers_busy;

DroidTorch *
droid_torch_open (GstElement * owner, GstDebugCategory * category,
    GError ** error)
{
  TorchLedSet *set = torch_led_set_find (error);
  DroidTorch *torch;
  guint i;

  if (!set)
    return NULL;
  torch = g_new0 (DroidTorch, 1);
  torch->ref_count = 1;
  g_weak_ref_init (&torch->owner, owner);
  torch->cat = category;
  torch->set = set;
  torch->leds = g_new0 (Led, set->n_leds);
  g_mutex_init (&torch->lock);
  for (i = 0; i < set->n_leds; i++) {
    Led *led = &torch->leds[i];
    GError *denied = NULL;

    led->info = &set->leds[i];
    led->via_logind = !torch_led_attr_writable (led->info->dir, "brightness",
        &denied);
    GST_CAT_INFO (category, "LED %s at %s, max_brightness %u%s: %s",
        led->info->name, led->info->dir, led->info->max_brightness,
        led->via_logind ? ", through systemd-logind" : "", led->info->why);
    if (led->via_logind && !g_error_matches (denied, G_IO_ERROR,
            G_IO_ERROR_PERMISSION_DENIED)) {
      g_propagate_prefixed_error (error, denied, "No usable torch LED at %s: ",
          led->info->dir);
      free_torch (torch);
      return NULL;
    }
    g_clear_error (&denied);
    torch->via_logind |= led->via_logind;
  }
  torch_guard_prepare (owner, category);
  return torch;
}

/* Logs the problem and posts it on the owner, if it still exists. */
static void
report (DroidTorch * torch, GstMessageType type, gchar * text)
{
  GstElement *owner;

  if (!text)
    return;
  if (type == GST_MESSAGE_ERROR)
    GST_CAT_ERROR (torch->cat, "%s", text);
  else
    GST_CAT_WARNING (torch->cat, "%s", text);
  owner = g_weak_ref_get (&torch->owner);
  if (owner) {
    if (type == GST_MESSAGE_ERROR)
      GST_ELEMENT_ERROR (owner, RESOURCE, WRITE, ("%s", text), (NULL));
    else
      GST_ELEMENT_WARNING (owner, RESOURCE, WRITE, ("%s", text), (NULL));
    gst_object_unref (owner);
  }
  g_free (text);
}

static void
report_all (DroidTorch * torch, GstMessageType type, GPtrArray * texts)
{
  guint i;

  for (i = 0; i < texts->len; i++)
    report (torch, type, g_steal_pointer (&texts->pdata[i]));
  g_ptr_array_unref (texts);
}

/* The guard's lines for what is lit or stuck, in the order to put out. */
static gchar *
guard_lines (DroidTorch * torch)
{
  GString *lines = g_string_new (NULL);
  guint i;

  for (i = torch->set->n_leds; i-- > 0;) {
    Led *led = &torch->leds[i];
    TorchLedGuardEntry entry = { led->lit ? TORCH_LED_GUARD_LIT :
          TORCH_LED_GUARD_OUT, led->via_logind, led->saved_trigger,
      led->info->dir
    };

    if (led->lit || led->stuck)
      torch_led_guard_append (lines, &entry);
  }
  return g_string_free (lines, FALSE);
}

static void
tell_guard (DroidTorch * torch, GPtrArray * warnings)
{
  GstElement *owner = g_weak_ref_get (&torch->owner);
  gchar *lines = guard_lines (torch);
  gchar *warning = torch_guard_set_part (torch, owner, lines);

  if (warning)
    g_ptr_array_add (warnings, warning);
  g_free (lines);
  if (owner)
    gst_object_unref (owner);
}

static gboolean
write_brightness (DroidTorch * torch, Led * led, guint value, GError ** error)
{
  GError *refused = NULL;
  gchar text[16];

  g_snprintf (text, sizeof text, "%u", value);
  if (!led->via_logind) {
    GST_CAT_INFO (torch->cat, "LED %s: writing %s to %s/brightness",
        led->info->name, text, led->info->dir);
    return torch_led_write_attr (led->info->dir, "brightness", text, error);
  }

  if (torch->bus && g_dbus_connection_is_closed (torch->bus))
    g_clear_object (&torch->bus);
  if (!torch->bus)
    torch->bus = torch_led_logind_connect (error);
  if (!torch->bus) {
    g_prefix_error (error, "its brightness is not writable by this process, "
        "and the system bus, needed to ask systemd-logind, cannot be "
        "reached: ");
    return FALSE;
  }
  GST_CAT_INFO (torch->cat, "LED %s: asking systemd-logind to write %u "
      "(SetBrightness)", led->info->name, value);
  if (torch_led_logind_set_brightness (torch->bus, led->info->name, value,
          &refused))
    return TRUE;
  g_set_error (error, refused->domain, refused->code, "its brightness is not "
      "writable by this process, and systemd-logind did not set it "
      "(SetBrightness(\"leds\", \"%s\", %u) failed: %s). The process must "
      "belong to the user's active session.", led->info->name, value,
      refused->message);
  g_error_free (refused);
  return FALSE;
}

/* Once out; a failure is a warning. */
static void
restore_trigger (DroidTorch * torch, Led * led, GPtrArray * warnings)
{
  static gsize told_logind = 0;
  gchar *trigger = g_steal_pointer (&led->saved_trigger);
  GError *error = NULL;

  if (!trigger)
    return;
  GST_CAT_INFO (torch->cat, "LED %s: writing trigger \"%s\" back to "
      "%s/trigger", led->info->name, trigger, led->info->dir);
  if (!torch_led_write_attr (led->info->dir, "trigger", trigger, &error)) {
    /* systemd-logind sets brightness only: say so once, with the fix. */
    if (!led->via_logind || g_once_init_enter (&told_logind)) {
      g_ptr_array_add (warnings, g_strdup_printf ("Could not restore the "
              "trigger \"%s\" of the torch LED \"%s\" after putting it out: "
              "%s%s", trigger, led->info->name, error->message,
              led->via_logind ? ". systemd-logind sets brightness only; to "
              "have triggers back after the torch, let the user write the "
              "LED's brightness and trigger (install 70-velto-torch-leds.rules "
              "and add the user to the group \"video\")" : ""));
      if (led->via_logind)
        g_once_init_leave (&told_logind, 1);
    }
    g_error_free (error);
  }
  g_free (trigger);
}

static void
put_out_led (DroidTorch * torch, Led * led, GPtrArray * warnings)
{
  GError *error = NULL;

  if (!write_brightness (torch, led, 0, &error)) {
    led->lit = FALSE;
    led->stuck = TRUE;
    g_ptr_array_add (warnings, g_strdup_printf ("Could not put out the torch "
            "LED \"%s\": %s. The torch LED guard keeps trying.",
            led->info->name, error->message));
    g_error_free (error);
    return;
  }
  led->lit = FALSE;
  led->stuck = FALSE;
  restore_trigger (torch, led, warnings);
}

static gboolean
light_led (DroidTorch * torch, Led * led, GError ** error)
{
  gboolean lit = TRUE;

  /* A blinking trigger would take over the torch; writing 0 drops it. A
   * stuck LED keeps the trigger that it had before. */
  if (!led->saved_trigger)
    led->saved_trigger = torch_led_active_trigger (led->info->dir);
  if (led->saved_trigger && !led->stuck) {
    GST_CAT_INFO (torch->cat, "LED %s: trigger \"%s\" to restore once out",
        led->info->name, led->saved_trigger);
    lit = write_brightness (torch, led, 0, error);
  }
  if (lit)
    lit = write_brightness (torch, led, led->info->max_brightness, error);
  if (lit) {
    led->lit = TRUE;
    led->stuck = FALSE;
  }
  return lit;
}

/*
 * Lights every LED (the switch last) or puts them out (the switch first).
 * Lighting that fails puts out what it lit; returns the error text.
 */
static gchar *
apply (DroidTorch * torch, gboolean lit, GPtrArray * warnings)
{
  guint n = torch->set->n_leds, i, failed = n;
  GError *error = NULL;
  gchar *problem = NULL;

  for (i = 0; lit && i < n; i++) {
    if (!torch->leds[i].lit && !light_led (torch, &torch->leds[i], &error)) {
      failed = i;
      break;
    }
  }
  if (failed < n) {
    const gchar *name = torch->leds[failed].info->name;

    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_BUSY))
      problem = g_strdup_printf ("Could not light the torch LED \"%s\": a "
          "camera holds the flash (%s). Close the camera application and try "
          "again.", name, error->message);
    else
      problem = g_strdup_printf ("Could not light the torch LED \"%s\": %s",
          name, error->message);
    g_error_free (error);
    restore_trigger (torch, &torch->leds[failed], warnings);
  }
  if (!lit || problem) {
    for (i = n; i-- > 0;) {
      if (torch->leds[i].lit)
        put_out_led (torch, &torch->leds[i], warnings);
    }
  }
  tell_guard (torch, warnings);
  return problem;
}

static DroidTorch *
droid_torch_ref (DroidTorch * torch)
{
  g_atomic_int_inc (&torch->ref_count);
  return torch;
}

static void
droid_torch_unref (DroidTorch * torch)
{
  gchar *lines;

  if (!g_atomic_int_dec_and_test (&torch->ref_count))
    return;

  /* What could not be put out stays the guard's to put out. */
  lines = guard_lines (torch);
  torch_guard_hand_over (torch, lines);
  g_free (lines);
  free_torch (torch);
}

static void
worker_done (void)
{
  g_mutex_lock (&workers_lock);
  workers_busy--;
  g_cond_broadcast (&workers_cond);
  g_mutex_unlock (&workers_lock);
}

/* Catches up with the latest wish, one sequence at a time. */
static gpointer
run_worker (gpointer data)
{
  DroidTorch *torch = data;

  g_mutex_lock (&torch->lock);
  while (torch->wanted != torch->applied) {
    gboolean lit = torch->wanted;
    guint wish = torch->wish;
    GPtrArray *warnings = g_ptr_array_new ();
    gchar *error;

    g_mutex_unlock (&torch->lock);
    error = apply (torch, lit, warnings);
    /* Unlocked: the owner's last reference may go here, and its disposal
     * comes back to this torch. */
    report (torch, GST_MESSAGE_ERROR, g_strdup (error));
    report_all (torch, GST_MESSAGE_WARNING, warnings);
    g_mutex_lock (&torch->lock);

    if (!error)
      torch->applied = lit;
    g_free (error);
    if (torch->applied != lit && wish == torch->wish)
      break;
  }
  torch->worker_busy = FALSE;
  g_mutex_unlock (&torch->lock);

  droid_torch_unref (torch);
  worker_done ();
  return NULL;
}

/* An exiting process would cut a logind call short, maybe with the torch
 * still lit. */
static void
wait_for_workers (void)
{
  gint64 deadline = g_get_monotonic_time () + EXIT_WAIT_US;

  g_mutex_lock (&workers_lock);
  while (workers_busy > 0) {
    if (!g_cond_wait_until (&workers_cond, &workers_lock, deadline))
      break;
  }
  g_mutex_unlock (&workers_lock);
}

/* Locked; returns an error text if no thread could be had. */
static gchar *
start_worker (DroidTorch * torch)
{
  static gsize exit_hook = 0;
  GError *error = NULL;
  GThread *thread;
  gchar *problem;

  if (g_once_init_enter (&exit_hook)) {
    atexit (wait_for_workers);
    g_once_init_leave (&exit_hook, 1);
  }

  g_mutex_lock (&workers_lock);
  workers_busy++;
  g_mutex_unlock (&workers_lock);
  torch->worker_busy = TRUE;
  thread = g_thread_try_new ("torch-led", run_worker, droid_torch_ref (torch),
      &error);
  if (thread) {
    g_thread_unref (thread);
    return NULL;
  }

  torch->worker_busy = FALSE;
  g_atomic_int_add (&torch->ref_count, -1);
  worker_done ();
  problem = g_strdup_printf ("Could not switch the torch LED \"%s\": no "
      "thread to ask systemd-logind: %s", torch->set->leds[0].name,
      error->message);
  g_error_free (error);
  return problem;
}

gboolean
droid_torch_set_lit (DroidTorch * torch, gboolean lit)
{
  GPtrArray *warnings = g_ptr_array_new ();
  gchar *error = NULL;

  g_mutex_lock (&torch->lock);
  if (torch->wanted != lit) {
    torch->wanted = lit;
    torch->wish++;
  }
  if (!torch->via_logind && lit != torch->applied) {
    error = apply (torch, lit, warnings);
    if (!error)
      torch->applied = lit;
  } else if (torch->via_logind && lit != torch->applied
      && !torch->worker_busy) {
    error = start_worker (torch);
  }
  g_mutex_unlock (&torch->lock);

  report_all (torch, GST_MESSAGE_WARNING, warnings);
  if (!error)
    return TRUE;
  report (torch, GST_MESSAGE_ERROR, error);
  return FALSE;
}

void
droid_torch_close (DroidTorch * torch)
{
  droid_torch_set_lit (torch, FALSE);
  droid_torch_unref (torch);
}
