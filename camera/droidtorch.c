/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidtorch.h"

#include <stdlib.h>
#include <unistd.h>

#include "guardclient.h"
#include "torchled.h"

/* The longest a systemd-logind call takes, answered or not. */
#define LOGIND_CALL_US (TORCH_LED_LOGIND_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND)
/* Room for a logind call in flight and the final 0 queued behind it. */
#define TWO_LOGIND_CALLS_US (2 * LOGIND_CALL_US)
/* How long lighting waits for an LED that someone is putting out: a
 * write on the caller's thread, a systemd-logind call on the worker's. */
#define LOCK_WAIT_DIRECT_US (100 * G_TIME_SPAN_MILLISECOND)
#define LOCK_WAIT_LOGIND_US (LOGIND_CALL_US + G_TIME_SPAN_SECOND)
#define LOCK_POLL_US (2 * G_TIME_SPAN_MILLISECOND)

typedef struct
{
  const TorchLedInfo *info;
  /* Its brightness is not writable here: systemd-logind writes it. */
  gboolean via_logind;
  /* The lock that makes it ours while lit; -1 where it cannot be locked. */
  gint lock;
  /* The guard knows it as lit: from before the first write that lights it
   * until it is out. */
  gboolean lit;
  /* The trigger to write back once out; active, so lighting drops it. */
  gchar *saved_trigger;
  gboolean trigger_active;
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
disown (Led * led)
{
  if (led->lock >= 0)
    close (led->lock);
  led->lock = -1;
}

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
  for (i = 0; i < torch->set->n_leds; i++) {
    disown (&torch->leds[i]);
    g_free (torch->leds[i].saved_trigger);
  }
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
  if (set->n_leds > TORCH_LED_MAX) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Too many "
        "torch LEDs: %u are chosen, and a torch drives at most %u. Set "
        "TORCH_LED_PATH to the one that lights the torch.", set->n_leds,
        TORCH_LED_MAX);
    torch_led_set_free (set);
    return NULL;
  }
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
    led->lock = -1;
    if (!torch_led_guard_dir_fits (led->info->dir, &denied)) {
      g_propagate_prefixed_error (error, denied, "No usable torch LED at %s: ",
          led->info->dir);
      free_torch (torch);
      return NULL;
    }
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

/* What the guard is told of the LED. */
static TorchLedGuardEntry
guard_entry (const Led * led, TorchLedGuardAction action)
{
  TorchLedGuardEntry entry = { 0 };

  entry.action = action;
  entry.via_logind = led->via_logind;
  entry.trigger = led->saved_trigger;
  entry.dir = led->info->dir;
  return entry;
}

/*
 * Tells the guard what is lit, in the order to put out, and hands over
 * @outs. A warning goes to @warnings; see torch_guard_tell().
 */
static gboolean
tell_guard (DroidTorch * torch, const TorchLedGuardEntry * outs, guint n_outs,
    gboolean lighting, GPtrArray * warnings, GError ** error)
{
  TorchLedGuardEntry entries[2 * TORCH_LED_MAX];
  GstElement *owner = g_weak_ref_get (&torch->owner);
  gchar *warning = NULL;
  guint n = 0, i;
  gboolean told;

  for (i = torch->set->n_leds; i-- > 0;) {
    Led *led = &torch->leds[i];

    if (led->lit)
      entries[n++] = guard_entry (led, TORCH_LED_GUARD_LIT);
  }
  for (i = 0; i < n_outs; i++)
    entries[n++] = outs[i];
  told = torch_guard_tell (torch, owner, entries, n, lighting, &warning,
      error);
  if (warning)
    g_ptr_array_add (warnings, warning);
  if (owner)
    gst_object_unref (owner);
  return told;
}

/*
 * Takes the LED's lock, waiting a little for whoever is putting it out.
 * Where brightness cannot be locked at all, the LED is lit unowned, and
 * the guard does likewise.
 */
static gboolean
own_led (DroidTorch * torch, Led * led, GError ** error)
{
  gint64 deadline = g_get_monotonic_time () + (torch->via_logind ?
      LOCK_WAIT_LOGIND_US : LOCK_WAIT_DIRECT_US);
  GError *held = NULL;

  while ((led->lock = torch_led_lock (led->info->dir, &held)) < 0) {
    if (!g_error_matches (held, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      GST_CAT_INFO (torch->cat, "LED %s: %s; lighting it without a lock",
          led->info->name, held->message);
      g_error_free (held);
      break;
    }
    if (g_get_monotonic_time () >= deadline) {
      g_propagate_prefixed_error (error, held, "another owner has it lit: ");
      return FALSE;
    }
    g_clear_error (&held);
    g_usleep (LOCK_POLL_US);
  }
  return TRUE;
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
  if (!torch_led_restore_trigger (led->info->dir, trigger, &error)) {
    /* systemd-logind sets brightness only: say so once, with the fix. */
    if (!led->via_logind || g_once_init_enter (&told_logind)) {
      g_ptr_array_add (warnings, g_strdup_printf ("Could not restore the "
              "trigger \"%s\" of the torch LED \"%s\" after putting it out: "
              "%s%s%s", trigger, led->info->name, error->message,
              led->via_logind ? ". systemd-logind sets brightness only; to "
              "have triggers back after the torch, let the user write the "
              "LED's brightness and trigger: " : "",
              led->via_logind ? torch_led_write_access_fix () : ""));
      if (led->via_logind)
        g_once_init_leave (&told_logind, 1);
    }
    g_error_free (error);
  }
  g_free (trigger);
}

/* *dropped: whether the 0 that drops the trigger was written. */
static gboolean
light_led (DroidTorch * torch, Led * led, gboolean * dropped, GError ** error)
{
  /* A blinking trigger would take over the torch; writing 0 drops it. */
  *dropped = FALSE;
  if (led->trigger_active) {
    GST_CAT_INFO (torch->cat, "LED %s: trigger \"%s\" to restore once out",
        led->info->name, led->saved_trigger);
    if (!write_brightness (torch, led, 0, error))
      return FALSE;
    *dropped = TRUE;
  }
  return write_brightness (torch, led, led->info->max_brightness, error);
}

static gchar *
lighting_problem (const Led * led, const GError * error)
{
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_BUSY))
    return g_strdup_printf ("Could not light the torch LED \"%s\": a camera "
        "holds the flash (%s). Close the camera application and try again.",
        led->info->name, error->message);
  return g_strdup_printf ("Could not light the torch LED \"%s\": %s",
      led->info->name, error->message);
}

/*
 * Lights every LED, the switch last: all of them ours first, then known
 * to the guard as lit, then written. Returns the error text of a failure,
 * after which the LEDs still lit are those written; the others keep what
 * was handed over for them.
 */
static gchar *
light_all (DroidTorch * torch, GPtrArray * warnings)
{
  guint n = torch->set->n_leds, i, failed = n;
  gboolean handed = FALSE, dropped = FALSE;
  GError *error = NULL;
  gchar *problem = NULL;

  for (i = 0; i < n && failed == n; i++) {
    if (!own_led (torch, &torch->leds[i], &error))
      failed = i;
  }
  for (i = 0; i < n && failed == n; i++) {
    Led *led = &torch->leds[i];
    gchar *handed_trigger;

    /* A put-out handed over and not carried out yet left the LED without
     * its trigger: that one is the one to put back. */
    handed |= torch_guard_handed_over (led->info->dir, &handed_trigger);
    led->saved_trigger = torch_led_active_trigger (led->info->dir);
    led->trigger_active = led->saved_trigger != NULL;
    if (!led->saved_trigger)
      led->saved_trigger = g_steal_pointer (&handed_trigger);
    g_free (handed_trigger);
    led->lit = TRUE;
  }
  if (failed == n && !tell_guard (torch, NULL, 0, TRUE, warnings, &error)) {
    problem = g_strdup_printf ("Could not light the torch: %s",
        error->message);
    failed = 0;
  }
  for (i = 0; i < n && failed == n; i++) {
    if (!light_led (torch, &torch->leds[i], &dropped, &error))
      failed = i;
  }

  if (failed < n && !problem)
    problem = lighting_problem (&torch->leds[failed], error);
  for (i = failed; i < n; i++) {
    Led *led = &torch->leds[i];

    led->lit = FALSE;
    if (i == failed && dropped)
      restore_trigger (torch, led, warnings);
    g_clear_pointer (&led->saved_trigger, g_free);
  }
  for (i = 0; i < n; i++) {
    if (!torch->leds[i].lit)
      disown (&torch->leds[i]);
  }
  /* Those written are lit: what was handed over for them is moot. */
  if (handed)
    tell_guard (torch, NULL, 0, FALSE, warnings, NULL);
  g_clear_error (&error);
  return problem;
}

/*
 * Puts out every LED lit, the switch first. One that will not go out is
 * handed to the guard before it stops being ours, so that the guard's
 * first try waits for the lock rather than finding it another owner's.
 */
static void
put_out_all (DroidTorch * torch, GPtrArray * warnings)
{
  TorchLedGuardEntry outs[TORCH_LED_MAX] = { {0} };
  guint n_outs = 0, i;

  for (i = torch->set->n_leds; i-- > 0;) {
    Led *led = &torch->leds[i];
    GError *error = NULL;

    if (!led->lit)
      continue;
    led->lit = FALSE;
    if (write_brightness (torch, led, 0, &error)) {
      restore_trigger (torch, led, warnings);
      continue;
    }
    g_ptr_array_add (warnings, g_strdup_printf ("Could not put out the torch "
            "LED \"%s\": %s. The torch LED guard keeps trying.",
            led->info->name, error->message));
    g_error_free (error);
    /* The trigger goes with it. */
    outs[n_outs++] = guard_entry (led, TORCH_LED_GUARD_OUT);
    led->saved_trigger = NULL;
  }
  tell_guard (torch, outs, n_outs, FALSE, warnings, NULL);
  for (i = 0; i < torch->set->n_leds; i++)
    disown (&torch->leds[i]);
  for (i = 0; i < n_outs; i++)
    g_free (outs[i].trigger);
}

/* Lighting that fails puts out what it lit; returns the error text. */
static gchar *
apply (DroidTorch * torch, gboolean lit, GPtrArray * warnings)
{
  gchar *problem = lit ? light_all (torch, warnings) : NULL;

  if (!lit || problem)
    put_out_all (torch, warnings);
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
  TorchLedGuardEntry outs[TORCH_LED_MAX] = { {0} };
  GPtrArray *warnings;
  guint n_outs = 0, i;

  if (!g_atomic_int_dec_and_test (&torch->ref_count))
    return;

  /* Still lit, with nobody left to put it out (no thread to ask
   * systemd-logind): the guard's to put out. */
  for (i = 0; i < torch->set->n_leds; i++) {
    Led *led = &torch->leds[i];

    if (led->lit)
      outs[n_outs++] = guard_entry (led, TORCH_LED_GUARD_OUT);
    led->lit = FALSE;
  }
  if (n_outs > 0) {
    warnings = g_ptr_array_new ();
    tell_guard (torch, outs, n_outs, FALSE, warnings, NULL);
    report_all (torch, GST_MESSAGE_WARNING, warnings);
  }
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

void
droid_torch_wait (gint64 timeout_us)
{
  gint64 deadline = g_get_monotonic_time () + timeout_us;

  g_mutex_lock (&workers_lock);
  while (workers_busy > 0) {
    if (!g_cond_wait_until (&workers_cond, &workers_lock, deadline))
      break;
  }
  g_mutex_unlock (&workers_lock);
}

/* An exiting process would cut a logind call short, maybe with the torch
 * still lit. */
static void
wait_for_workers (void)
{
  droid_torch_wait (TWO_LOGIND_CALLS_US);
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
