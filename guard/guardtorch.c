/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "guardtorch.h"

#include <stdio.h>
#include <unistd.h>

/* How long lighting waits for an LED that someone is putting out: a write,
 * or a systemd-logind call. */
#define LOCK_WAIT_DIRECT_US (100 * G_TIME_SPAN_MILLISECOND)
#define LOCK_WAIT_LOGIND_US \
  ((TORCH_LED_LOGIND_TIMEOUT_MS + 1000) * G_TIME_SPAN_MILLISECOND)
#define LOCK_POLL_MS 2

typedef struct
{
  const TorchLedInfo *info;
  /* Its brightness is not writable here: systemd-logind writes it. */
  gboolean via_logind;
  /* The lock that makes it ours while lit, or -1. */
  gint lock;
  /* Written, or about to be: put out before the lock goes. */
  gboolean lit;
  /* The trigger to write back once out; active, so lighting drops it. */
  gchar *saved_trigger;
  gboolean trigger_active;
  /* Taken back from a put-out under way: a lighting that fails hands it
   * back, since it is still lit. */
  gboolean was_due;
} Led;

typedef void (*Step) (GuardTorch * torch, GError * error);

/*
 * One sequence at a time, step by step: all of the LEDs ours first, then
 * written, the switch last; out in the reverse order. A direct write
 * completes at once, a logind call when its answer comes.
 */
struct _GuardTorch
{
  const GuardTorchHost *host;
  guint64 id;
  gchar *led_path;
  TorchLedSet *set;
  Led *leds;

  guint64 wish;
  guint64 failed;
  gboolean lit;
  gboolean running;
  /* The owner died while it lit: nothing more is written. */
  gboolean cut_short;

  /* The sequence under way. */
  gboolean lighting;
  guint64 run_wish;
  gchar *problem;
  guint index;
  gboolean dropped;
  gint64 lock_deadline;
  guint value;
  Step next;
};

static void start_next (GuardTorch * torch);
static void light_next (GuardTorch * torch);
static void out_next (GuardTorch * torch);

static void G_GNUC_PRINTF (2, 3)
say (GuardTorch * torch, const gchar * format, ...)
{
  va_list args;
  gchar *text;

  va_start (args, format);
  text = g_strdup_vprintf (format, args);
  va_end (args);
  torch->host->tell (TORCH_LED_GUARD_LOG, torch->id, 0, text);
  g_free (text);
}

static void
warn (GuardTorch * torch, gchar * text)
{
  torch->host->tell (TORCH_LED_GUARD_WARNING, torch->id, 0, text);
  g_free (text);
}

static void
disown (Led * led)
{
  if (led->lock >= 0)
    close (led->lock);
  led->lock = -1;
}

GuardTorch *
guard_torch_new (const GuardTorchHost * host, guint64 id)
{
  GuardTorch *torch = g_new0 (GuardTorch, 1);

  torch->host = host;
  torch->id = id;
  return torch;
}

void
guard_torch_free (GuardTorch * torch)
{
  guint i;

  for (i = 0; torch->set && i < torch->set->n_leds; i++) {
    disown (&torch->leds[i]);
    g_free (torch->leds[i].saved_trigger);
  }
  g_free (torch->leds);
  g_clear_pointer (&torch->set, torch_led_set_free);
  g_free (torch->led_path);
  g_free (torch);
}

/* The LEDs, chosen as the owner would, and how each is written. */
static gboolean
find_leds (GuardTorch * torch, GError ** error)
{
  TorchLedSet *set = torch_led_set_find_with (torch->led_path, error);
  guint i;

  if (!set)
    return FALSE;
  if (set->n_leds > TORCH_LED_MAX) {
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_ARGUMENT,
        "Too many torch LEDs: %u are chosen, and a torch drives at most %u. "
        "Set TORCH_LED_PATH to the one that lights the torch.", set->n_leds,
        TORCH_LED_MAX);
    torch_led_set_free (set);
    return FALSE;
  }
  torch->set = set;
  torch->leds = g_new0 (Led, set->n_leds);
  for (i = 0; i < set->n_leds; i++) {
    Led *led = &torch->leds[i];
    GError *denied = NULL;

    led->info = &set->leds[i];
    led->lock = -1;
    led->via_logind = !torch_led_attr_writable (led->info->dir, "brightness",
        &denied);
    if (led->via_logind && !g_error_matches (denied, TORCH_LED_ERROR,
            TORCH_LED_ERROR_PERMISSION_DENIED)) {
      g_propagate_prefixed_error (error, denied, "No usable torch LED at %s: ",
          led->info->dir);
      return FALSE;
    }
    g_clear_error (&denied);
  }
  return TRUE;
}

static void
on_set_brightness (GObject * source, GAsyncResult * result, gpointer data)
{
  GuardTorch *torch = data;
  Led *led = &torch->leds[torch->index];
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
        led->info->name, torch->value, refused->message);
    g_error_free (refused);
  }
  torch->next (torch, error);
}

/* Writes @value to the LED at hand, then goes on with @next. */
static void
write_led (GuardTorch * torch, guint value, Step next)
{
  Led *led = &torch->leds[torch->index];
  GDBusConnection *bus;
  GError *error = NULL;
  gchar text[16];

  torch->next = next;
  torch->value = value;
  g_snprintf (text, sizeof text, "%u", value);
  if (!led->via_logind) {
    say (torch, "LED %s: writing %s to %s/brightness", led->info->name, text,
        led->info->dir);
    torch_led_write_attr (led->info->dir, "brightness", text, &error);
    next (torch, error);
    return;
  }
  bus = torch->host->bus (&error);
  if (!bus) {
    g_prefix_error (&error, "its brightness is not writable by this "
        "process, and the system bus, needed to ask systemd-logind, cannot "
        "be reached: ");
    next (torch, error);
    return;
  }
  say (torch, "LED %s: asking systemd-logind to write %s (%s)",
      led->info->name, text, TORCH_LED_LOGIND_SET_BRIGHTNESS);
  g_dbus_connection_call (bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_SESSION_PATH, TORCH_LED_LOGIND_SESSION_INTERFACE,
      TORCH_LED_LOGIND_SET_BRIGHTNESS, g_variant_new ("(ssu)", "leds",
          led->info->name, value), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS, NULL,
      on_set_brightness, torch);
}

/* Once out; a failure is a warning. */
static void
restore_trigger (GuardTorch * torch, Led * led)
{
  static gboolean told_logind = FALSE;
  gchar *trigger = g_steal_pointer (&led->saved_trigger);
  GError *error = NULL;

  if (!trigger)
    return;
  say (torch, "LED %s: writing trigger \"%s\" back to %s/trigger",
      led->info->name, trigger, led->info->dir);
  if (!torch_led_restore_trigger (led->info->dir, trigger, &error)) {
    /* systemd-logind sets brightness only: say so once, with the fix. */
    if (!led->via_logind || !told_logind)
      warn (torch, g_strdup_printf ("Could not restore the trigger \"%s\" of "
              "the torch LED \"%s\" after putting it out: %s%s%s", trigger,
              led->info->name, error->message, led->via_logind ?
              ". systemd-logind sets brightness only; to have triggers back "
              "after the torch, let the user write the LED's brightness and "
              "trigger: " : "",
              led->via_logind ? torch_led_write_access_fix () : ""));
    told_logind |= led->via_logind;
    g_error_free (error);
  }
  g_free (trigger);
}

/* The sequence is over: says how it went, and catches up with the wish. */
static void
end_sequence (GuardTorch * torch)
{
  torch->running = FALSE;
  torch->lit = torch->lighting && !torch->problem;
  if (torch->problem) {
    torch->host->tell (TORCH_LED_GUARD_FAILED, torch->id, torch->run_wish,
        torch->problem);
    torch->failed = torch->run_wish;
    g_clear_pointer (&torch->problem, g_free);
  } else if (!torch->lighting && !torch->wish) {
    torch->host->tell (TORCH_LED_GUARD_OUT, torch->id, 0, NULL);
  }
  start_next (torch);
}

/* One that will not go out is the guard's to retry, with its trigger. */
static void
on_out (GuardTorch * torch, GError * error)
{
  Led *led = &torch->leds[torch->index];

  if (!error) {
    restore_trigger (torch, led);
  } else {
    warn (torch, g_strdup_printf ("Could not put out the torch LED \"%s\": "
            "%s. The torch LED guard keeps trying.", led->info->name,
            error->message));
    g_error_free (error);
    torch->host->hand_over (led->info, led->via_logind,
        g_steal_pointer (&led->saved_trigger));
  }
  out_next (torch);
}

static void
out_next (GuardTorch * torch)
{
  guint i;

  while (torch->index-- > 0) {
    Led *led = &torch->leds[torch->index];

    if (!led->lit)
      continue;
    led->lit = FALSE;
    write_led (torch, 0, on_out);
    return;
  }
  for (i = 0; i < torch->set->n_leds; i++)
    disown (&torch->leds[i]);
  end_sequence (torch);
}

static void
put_out (GuardTorch * torch)
{
  torch->index = torch->set ? torch->set->n_leds : 0;
  if (torch->set)
    out_next (torch);
  else
    end_sequence (torch);
}

static gchar *
lighting_problem (const Led * led, const GError * error)
{
  if (g_error_matches (error, TORCH_LED_ERROR, TORCH_LED_ERROR_BUSY))
    return g_strdup_printf ("Could not light the torch LED \"%s\": a camera "
        "holds the flash (%s). Close the camera application and try again.",
        led->info->name, error->message);
  return g_strdup_printf ("Could not light the torch LED \"%s\": %s",
      led->info->name, error->message);
}

/*
 * The end of a lighting. After a failure the LEDs still lit are those
 * written, which are put out; the others are let go of.
 */
static void
light_done (GuardTorch * torch, GError * error)
{
  guint n = torch->set->n_leds, i;

  if (error && !torch->problem)
    torch->problem = lighting_problem (&torch->leds[torch->index], error);
  for (i = error ? torch->index : n; i < n; i++) {
    Led *led = &torch->leds[i];

    led->lit = FALSE;
    if (led->was_due)
      torch->host->hand_over (led->info, led->via_logind,
          g_steal_pointer (&led->saved_trigger));
    else if (i == torch->index && torch->dropped)
      restore_trigger (torch, led);
    g_clear_pointer (&led->saved_trigger, g_free);
  }
  for (i = 0; i < n; i++) {
    if (!torch->leds[i].lit)
      disown (&torch->leds[i]);
  }
  g_clear_error (&error);
  if (torch->problem)
    put_out (torch);
  else
    end_sequence (torch);
}

/* The lighting ends early once its owner is gone. */
static GError *
cut_short (GuardTorch * torch, GError * error)
{
  if (!error && torch->cut_short)
    error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED,
        "its owner is gone");
  return error;
}

static void
on_lit (GuardTorch * torch, GError * error)
{
  error = cut_short (torch, error);
  if (error) {
    light_done (torch, error);
    return;
  }
  torch->index++;
  torch->dropped = FALSE;
  light_next (torch);
}

static void
on_dropped (GuardTorch * torch, GError * error)
{
  error = cut_short (torch, error);
  if (error) {
    light_done (torch, error);
    return;
  }
  torch->dropped = TRUE;
  write_led (torch, torch->leds[torch->index].info->max_brightness, on_lit);
}

/* Writes each LED in turn: a blinking trigger would take over the torch,
 * and writing 0 first drops it. */
static void
light_next (GuardTorch * torch)
{
  Led *led;

  if (torch->index == torch->set->n_leds) {
    light_done (torch, NULL);
    return;
  }
  led = &torch->leds[torch->index];
  if (led->trigger_active) {
    say (torch, "LED %s: trigger \"%s\" to restore once out",
        led->info->name, led->saved_trigger);
    write_led (torch, 0, on_dropped);
  } else {
    write_led (torch, led->info->max_brightness, on_lit);
  }
}

/* All of them ours: then written, each lit before its first write. */
static void
light_owned (GuardTorch * torch)
{
  guint i;

  for (i = 0; i < torch->set->n_leds; i++) {
    Led *led = &torch->leds[i];
    gchar *handed = NULL;

    led->was_due = torch->host->take_back (led->info->dir, &handed);
    led->saved_trigger = torch_led_active_trigger (led->info->dir);
    led->trigger_active = led->saved_trigger != NULL;
    if (!led->saved_trigger)
      led->saved_trigger = g_steal_pointer (&handed);
    g_free (handed);
    led->lit = TRUE;
  }
  torch->index = 0;
  torch->dropped = FALSE;
  light_next (torch);
}

/*
 * Takes each LED's lock, waiting a little for whoever is putting it out.
 * One that cannot be had at all (no folder of this user's alone) is not
 * lit, since unlocked it could not tell another owner's light from its own.
 */
static gboolean
light_own (gpointer data)
{
  GuardTorch *torch = data;
  GError *error = cut_short (data, NULL);

  while (!error && torch->index < torch->set->n_leds) {
    Led *led = &torch->leds[torch->index];

    led->lock = torch_led_lock (led->info->dir, &error);
    if (led->lock >= 0) {
      torch->index++;
      continue;
    }
    if (!g_error_matches (error, TORCH_LED_ERROR, TORCH_LED_ERROR_WOULD_BLOCK)
        || g_get_monotonic_time () >= torch->lock_deadline) {
      if (g_error_matches (error, TORCH_LED_ERROR, TORCH_LED_ERROR_WOULD_BLOCK))
        g_prefix_error (&error, "another owner has it lit: ");
      /* None of them lit: light_done() lets go of those owned. */
      light_done (torch, error);
      return G_SOURCE_REMOVE;
    }
    g_clear_error (&error);
    g_timeout_add (LOCK_POLL_MS, light_own, torch);
    return G_SOURCE_REMOVE;
  }
  if (error)
    light_done (torch, error);
  else
    light_owned (torch);
  return G_SOURCE_REMOVE;
}

static void
light (GuardTorch * torch)
{
  GError *error = NULL;
  gboolean via_logind = FALSE;
  guint i;

  if (!torch->set && !find_leds (torch, &error)) {
    torch->problem = g_strdup (error->message);
    g_error_free (error);
    g_clear_pointer (&torch->leds, g_free);
    g_clear_pointer (&torch->set, torch_led_set_free);
    end_sequence (torch);
    return;
  }
  for (i = 0; i < torch->set->n_leds; i++)
    via_logind |= torch->leds[i].via_logind;
  torch->index = 0;
  torch->lock_deadline = g_get_monotonic_time () + (via_logind ?
      LOCK_WAIT_LOGIND_US : LOCK_WAIT_DIRECT_US);
  light_own (torch);
}

static gboolean
wants_light (GuardTorch * torch)
{
  return torch->wish && torch->wish != torch->failed && !torch->host->asleep ();
}

static void
start_next (GuardTorch * torch)
{
  gboolean lit = wants_light (torch);

  if (torch->running || lit == torch->lit) {
    torch->host->changed ();
    return;
  }
  torch->running = TRUE;
  torch->lighting = lit;
  torch->run_wish = torch->wish;
  torch->host->changed ();
  if (lit)
    light (torch);
  else
    put_out (torch);
}

void
guard_torch_want (GuardTorch * torch, guint64 wish, const gchar * led_path)
{
  if (!torch->led_path && led_path)
    torch->led_path = g_strdup (led_path);
  if (wish && wish != torch->wish && torch->host->asleep ()) {
    torch->host->tell (TORCH_LED_GUARD_FAILED, torch->id, wish,
        TORCH_LED_GUARD_SLEEP_TEXT);
    torch->failed = wish;
  }
  /* Nothing of it lit: out at once. */
  if (!wish && torch->wish && !torch->running && !torch->lit)
    torch->host->tell (TORCH_LED_GUARD_OUT, torch->id, 0, NULL);
  torch->wish = wish;
  start_next (torch);
}

void
guard_torch_sleep (GuardTorch * torch)
{
  torch->failed = torch->wish;
  start_next (torch);
}

gboolean
guard_torch_busy (GuardTorch * torch)
{
  return torch->lit || torch->running;
}

gboolean
guard_torch_wanted (GuardTorch * torch)
{
  return torch->wish != 0;
}

void
guard_torch_orphan (GuardTorch * torch)
{
  guint i;

  for (i = 0; torch->set && i < torch->set->n_leds; i++) {
    Led *led = &torch->leds[i];

    if (!led->lit)
      continue;
    fprintf (stderr, "torch-led-guard: the owner of torch LED \"%s\" is "
        "gone\n", led->info->name);
    /* A logind call that lights may be long in coming: the 0 goes at
     * once, behind it. */
    if (torch->running && torch->lighting) {
      torch->host->hand_over (led->info, led->via_logind,
          g_steal_pointer (&led->saved_trigger));
      led->lit = FALSE;
      disown (led);
    }
  }
  torch->cut_short = torch->running && torch->lighting;
  guard_torch_want (torch, 0, NULL);
}
