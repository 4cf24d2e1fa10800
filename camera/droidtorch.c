/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidtorch.h"

#include <stdlib.h>
#include <unistd.h>

#include "droidhelper.h"
#include "guardclient.h"
#include "torchled.h"

/* The longest a systemd-logind call takes, answered or not. */
#define LOGIND_CALL_US (TORCH_LED_LOGIND_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND)
/* Room for a logind call in flight and the final 0 queued behind it. */
#define TWO_LOGIND_CALLS_US (2 * LOGIND_CALL_US)
/* How long lighting waits for an LED that someone is putting out: a
 * write on the caller's thread, a systemd-logind call on the helper's. */
#define LOCK_WAIT_DIRECT_US (100 * G_TIME_SPAN_MILLISECOND)
#define LOCK_WAIT_LOGIND_US (LOGIND_CALL_US + G_TIME_SPAN_SECOND)
#define LOCK_POLL_MS 2
#define LOCK_POLL_US (LOCK_POLL_MS * G_TIME_SPAN_MILLISECOND)

typedef struct
{
  const TorchLedInfo *info;
  /* Its brightness is not writable here: systemd-logind writes it. */
  gboolean via_logind;
  /* The lock that makes it ours while lit, or -1. */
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
 * thread; on the logind path by the helper thread alone, without the lock,
 * since at most one sequence of a torch runs at a time.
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
  /* Bumped whenever the wanted state changes, so that a sequence gives
   * up after a failure only when nothing new was asked for meanwhile. */
  guint wish;
  /* A logind sequence runs, or is due, on the helper thread. */
  gboolean worker_busy;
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
  g_mutex_clear (&torch->lock);
  for (i = 0; i < torch->set->n_leds; i++) {
    disown (&torch->leds[i]);
    g_free (torch->leds[i].saved_trigger);
  }
  g_free (torch->leds);
  torch_led_set_free (torch->set);
  g_free (torch);
}

/* The torches whose logind sequence runs, for those who wait for them. */
static GMutex workers_lock;
static GCond workers_cond;
static guint workers_busy;

DroidTorch *
droid_torch_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, GError ** error)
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
  torch_guard_prepare (owner, category, on_sleep);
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
 * One try at the LED's lock: TRUE when it is ours now; FALSE with
 * WOULD_BLOCK while another process holds it, or with why it cannot be
 * had at all (no folder of this user's alone): then it is not lit, since
 * unlocked it could not tell another owner's light from its own.
 */
static gboolean
try_own_led (Led * led, GError ** error)
{
  led->lock = torch_led_lock (led->info->dir, error);
  if (led->lock >= 0)
    return TRUE;
  if (g_error_matches (*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
    g_prefix_error (error, "another owner has it lit: ");
  return FALSE;
}

/* The direct way: this process writes the LED's brightness itself. */
static gboolean
write_brightness (DroidTorch * torch, Led * led, guint value, GError ** error)
{
  gchar text[16];

  g_snprintf (text, sizeof text, "%u", value);
  GST_CAT_INFO (torch->cat, "LED %s: writing %s to %s/brightness",
      led->info->name, text, led->info->dir);
  return torch_led_write_attr (led->info->dir, "brightness", text, error);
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

/*
 * A lighting or a put-out, step by step: all of the LEDs ours first, then
 * known to the guard as lit, then written, the switch last; out in the
 * reverse order. The direct way runs the steps at once on the caller's
 * thread (apply()); the logind way one sequence at a time per torch, on the
 * helper thread, each step started when the last one's answer came.
 */
typedef struct _Run Run;
typedef void (*RunStep) (Run * run, GError * error);

struct _Run
{
  DroidTorch *torch;
  /* At once, on the caller's thread: no logind call. */
  gboolean direct;
  gboolean lit;
  guint wish;
  GPtrArray *warnings;
  /* The lighting's error text. */
  gchar *problem;
  /* The LED at hand, and whether the 0 that drops its trigger went. */
  guint index;
  gboolean dropped;
  gboolean handed;
  gint64 lock_deadline;
  TorchLedGuardEntry outs[TORCH_LED_MAX];
  guint n_outs;
  /* What to do with the answer about the LED at hand. */
  RunStep next;
};

typedef struct
{
  Run *run;
  guint value;
} Call;

static void next_sequence (Run * run);
static void light_next (Run * run);
static void out_next (Run * run);

static void
worker_done (void)
{
  g_mutex_lock (&workers_lock);
  workers_busy--;
  g_cond_broadcast (&workers_cond);
  g_mutex_unlock (&workers_lock);
}

static void
on_set_brightness (GObject * source, GAsyncResult * result, gpointer data)
{
  Call *call = data;
  Run *run = call->run;
  Led *led = &run->torch->leds[run->index];
  GError *refused = NULL, *error = NULL;
  GVariant *reply;

  reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
      &refused);
  if (reply) {
    g_variant_unref (reply);
  } else {
    g_set_error (&error, refused->domain, refused->code, "its brightness is "
        "not writable by this process, and systemd-logind did not set it "
        "(%s(\"leds\", \"%s\", %u) failed: %s). The process must belong to "
        "the user's active session.", TORCH_LED_LOGIND_SET_BRIGHTNESS,
        led->info->name, call->value, refused->message);
    g_error_free (refused);
  }
  g_free (call);
  run->next (run, error);
}

/* Writes @value to the LED at hand, then goes on with @next. */
static void
write_led (Run * run, guint value, RunStep next)
{
  DroidTorch *torch = run->torch;
  Led *led = &torch->leds[run->index];
  GDBusConnection *bus;
  GError *error = NULL;
  Call *call;

  run->next = next;
  if (!led->via_logind) {
    write_brightness (torch, led, value, &error);
    next (run, error);
    return;
  }
  bus = droid_helper_system_bus (&error);
  if (!bus) {
    g_prefix_error (&error, "its brightness is not writable by this "
        "process, and the system bus, needed to ask systemd-logind, cannot "
        "be reached: ");
    next (run, error);
    return;
  }
  GST_CAT_INFO (torch->cat, "LED %s: asking systemd-logind to write %u "
      "(%s)", led->info->name, value, TORCH_LED_LOGIND_SET_BRIGHTNESS);
  call = g_new0 (Call, 1);
  call->run = run;
  call->value = value;
  g_dbus_connection_call (bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_SESSION_PATH, TORCH_LED_LOGIND_SESSION_INTERFACE,
      TORCH_LED_LOGIND_SET_BRIGHTNESS, g_variant_new ("(ssu)", "leds",
          led->info->name, value), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS, NULL,
      on_set_brightness, call);
}

/* The sequence is over: reports, and catches up with the latest wish. */
static void
end_sequence (Run * run)
{
  DroidTorch *torch = run->torch;
  gboolean again;

  /* apply() reports for itself. */
  if (run->direct)
    return;

  /* Unlocked: the owner's last reference may go here, and its disposal
   * comes back to this torch. */
  report (torch, GST_MESSAGE_ERROR, g_strdup (run->problem));
  report_all (torch, GST_MESSAGE_WARNING, g_steal_pointer (&run->warnings));
  g_mutex_lock (&torch->lock);
  if (!run->problem)
    torch->applied = run->lit;
  again = torch->wanted != torch->applied && (torch->applied == run->lit
      || run->wish != torch->wish);
  if (!again)
    torch->worker_busy = FALSE;
  g_mutex_unlock (&torch->lock);
  g_clear_pointer (&run->problem, g_free);
  if (again) {
    next_sequence (run);
    return;
  }
  droid_torch_unref (torch);
  g_free (run);
  worker_done ();
}

/*
 * Puts out every LED lit, the switch first. One that will not go out is
 * handed to the guard before it stops being ours, so that the guard's
 * first try waits for the lock rather than finding it another owner's.
 */
static void
on_out (Run * run, GError * error)
{
  DroidTorch *torch = run->torch;
  Led *led = &torch->leds[run->index];

  if (!error) {
    restore_trigger (torch, led, run->warnings);
  } else {
    g_ptr_array_add (run->warnings, g_strdup_printf ("Could not put out the "
            "torch LED \"%s\": %s. The torch LED guard keeps trying.",
            led->info->name, error->message));
    g_error_free (error);
    /* The trigger goes with it. */
    run->outs[run->n_outs++] = guard_entry (led, TORCH_LED_GUARD_OUT);
    led->saved_trigger = NULL;
  }
  out_next (run);
}

static void
out_next (Run * run)
{
  DroidTorch *torch = run->torch;
  guint i;

  while (run->index-- > 0) {
    Led *led = &torch->leds[run->index];

    if (!led->lit)
      continue;
    led->lit = FALSE;
    write_led (run, 0, on_out);
    return;
  }
  tell_guard (torch, run->outs, run->n_outs, FALSE, run->warnings, NULL);
  for (i = 0; i < torch->set->n_leds; i++)
    disown (&torch->leds[i]);
  for (i = 0; i < run->n_outs; i++)
    g_free (run->outs[i].trigger);
  run->n_outs = 0;
  end_sequence (run);
}

static void
put_out (Run * run)
{
  run->index = run->torch->set->n_leds;
  out_next (run);
}

/*
 * The end of a lighting. After a failure the LEDs still lit are those
 * written, which are put out; the others keep what was handed over for
 * them.
 */
static void
light_done (Run * run, GError * error)
{
  DroidTorch *torch = run->torch;
  guint n = torch->set->n_leds, i;

  if (error && !run->problem)
    run->problem = lighting_problem (&torch->leds[run->index], error);
  for (i = error ? run->index : n; i < n; i++) {
    Led *led = &torch->leds[i];

    led->lit = FALSE;
    if (i == run->index && run->dropped)
      restore_trigger (torch, led, run->warnings);
    g_clear_pointer (&led->saved_trigger, g_free);
  }
  for (i = 0; i < n; i++) {
    if (!torch->leds[i].lit)
      disown (&torch->leds[i]);
  }
  if (run->handed)
    tell_guard (torch, NULL, 0, FALSE, run->warnings, NULL);
  g_clear_error (&error);
  if (run->problem)
    put_out (run);
  else
    end_sequence (run);
}

static void
on_lit (Run * run, GError * error)
{
  if (error) {
    light_done (run, error);
    return;
  }
  run->index++;
  run->dropped = FALSE;
  light_next (run);
}

static void
on_dropped (Run * run, GError * error)
{
  if (error) {
    light_done (run, error);
    return;
  }
  run->dropped = TRUE;
  write_led (run, run->torch->leds[run->index].info->max_brightness, on_lit);
}

/* Writes each LED in turn: a blinking trigger would take over the torch,
 * and writing 0 first drops it. */
static void
light_next (Run * run)
{
  Led *led;

  if (run->index == run->torch->set->n_leds) {
    light_done (run, NULL);
    return;
  }
  led = &run->torch->leds[run->index];
  if (led->trigger_active) {
    GST_CAT_INFO (run->torch->cat, "LED %s: trigger \"%s\" to restore once "
        "out", led->info->name, led->saved_trigger);
    write_led (run, 0, on_dropped);
  } else {
    write_led (run, led->info->max_brightness, on_lit);
  }
}

/* All of them ours and known to the guard as lit: then written. */
static void
light_owned (Run * run)
{
  DroidTorch *torch = run->torch;
  GError *error = NULL;
  guint i;

  run->handed = FALSE;
  for (i = 0; i < torch->set->n_leds; i++) {
    Led *led = &torch->leds[i];
    gchar *handed_trigger;

    run->handed |= torch_guard_handed_over (led->info->dir, &handed_trigger);
    led->saved_trigger = torch_led_active_trigger (led->info->dir);
    led->trigger_active = led->saved_trigger != NULL;
    if (!led->saved_trigger)
      led->saved_trigger = g_steal_pointer (&handed_trigger);
    g_free (handed_trigger);
    led->lit = TRUE;
  }
  run->index = 0;
  run->dropped = FALSE;
  if (!tell_guard (torch, NULL, 0, TRUE, run->warnings, &error)) {
    run->problem = g_strdup_printf ("Could not light the torch: %s",
        error->message);
    light_done (run, error);
    return;
  }
  light_next (run);
}

static gboolean light_own (gpointer data);

/* Takes each LED's lock, waiting a little for whoever is putting it out. */
static gboolean
light_own (gpointer data)
{
  Run *run = data;
  DroidTorch *torch = run->torch;
  GError *error = NULL;

  while (run->index < torch->set->n_leds) {
    GSource *retry;

    if (try_own_led (&torch->leds[run->index], &error)) {
      run->index++;
      continue;
    }
    if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)
        || g_get_monotonic_time () >= run->lock_deadline) {
      /* None of them lit: light_done() lets go of those owned. */
      light_done (run, error);
      return G_SOURCE_REMOVE;
    }
    g_clear_error (&error);
    /* A write on the caller's thread is a moment away; a logind call is
     * waited for on the helper's context. */
    if (run->direct) {
      g_usleep (LOCK_POLL_US);
      continue;
    }
    retry = g_timeout_source_new (LOCK_POLL_MS);
    g_source_set_callback (retry, light_own, run, NULL);
    g_source_attach (retry, droid_helper_context ());
    g_source_unref (retry);
    return G_SOURCE_REMOVE;
  }
  light_owned (run);
  return G_SOURCE_REMOVE;
}

static void
begin (Run * run)
{
  run->handed = FALSE;
  if (!run->lit) {
    put_out (run);
    return;
  }
  run->index = 0;
  run->dropped = FALSE;
  run->lock_deadline = g_get_monotonic_time () + (run->direct ?
      LOCK_WAIT_DIRECT_US : LOCK_WAIT_LOGIND_US);
  light_own (run);
}

/* The direct way, at once; returns the lighting's error text. */
static gchar *
apply (DroidTorch * torch, gboolean lit, GPtrArray * warnings)
{
  Run run = { 0 };

  run.torch = torch;
  run.direct = TRUE;
  run.lit = lit;
  run.warnings = warnings;
  begin (&run);
  return run.problem;
}

static void
next_sequence (Run * run)
{
  DroidTorch *torch = run->torch;

  g_mutex_lock (&torch->lock);
  run->lit = torch->wanted;
  run->wish = torch->wish;
  g_mutex_unlock (&torch->lock);
  run->warnings = g_ptr_array_new ();
  begin (run);
}

static gboolean
start_sequence (gpointer data)
{
  next_sequence (data);
  return G_SOURCE_REMOVE;
}

/* An exiting process would cut a logind call short, maybe with the torch
 * still lit. */
static void
wait_for_workers (void)
{
  gint64 deadline = g_get_monotonic_time () + TWO_LOGIND_CALLS_US;

  g_mutex_lock (&workers_lock);
  while (workers_busy > 0) {
    if (!g_cond_wait_until (&workers_cond, &workers_lock, deadline))
      break;
  }
  g_mutex_unlock (&workers_lock);
}

/* Locked; returns an error text if there is no helper thread. */
static gchar *
start_worker (DroidTorch * torch)
{
  static gsize exit_hook = 0;
  gchar *problem = droid_helper_start (), *text;
  Run *run;

  if (g_once_init_enter (&exit_hook)) {
    atexit (wait_for_workers);
    g_once_init_leave (&exit_hook, 1);
  }
  if (problem) {
    text = g_strdup_printf ("Could not switch the torch LED \"%s\": no "
        "thread to ask systemd-logind: %s", torch->set->leds[0].name,
        problem);
    g_free (problem);
    return text;
  }
  g_mutex_lock (&workers_lock);
  workers_busy++;
  g_mutex_unlock (&workers_lock);
  torch->worker_busy = TRUE;
  run = g_new0 (Run, 1);
  run->torch = droid_torch_ref (torch);
  droid_helper_schedule (start_sequence, run, NULL);
  return NULL;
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
