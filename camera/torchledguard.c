/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * torch-led-guard: puts the torch out when the process that lit it dies.
 *
 *   torch-led-guard
 *
 * droidcamsrc starts one per process, with stdin the far end of a socket
 * that only that process holds, and tells it its whole state on each change
 * in the lines of torchled.h: the LEDs lit ("lit"), and those it failed to
 * put out ("out"), which the guard puts out at once. When the socket
 * closes, the owner is gone: every LED still lit is put out as the owner
 * would have done it (0 to brightness, directly or through
 * systemd-logind's SetBrightness, then the trigger written back), in the
 * order given. A put-out that fails is retried, less and less often, until
 * the LED is out or its directory is gone.
 *
 * Exit status: 0 when nothing was lit or all was put out, 1 when an LED
 * could not be put out, 2 on bad arguments.
 */

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "torchled.h"

/* A state is a record of its own, a few lines per LED. */
#define RECORD_MAX (64 * 1024)
#define RETRY_FIRST_MS 100
#define RETRY_MAX_MS (10 * 1000)

typedef struct
{
  gchar *dir;
  gchar *name;
  gboolean via_logind;
  gchar *trigger;
  /* Held lit by the owner: put out should it die. */
  gboolean lit;
  /* To be put out now; tried again at next_try. */
  gboolean due;
  guint attempts;
  gint64 next_try;
  /* An "out" carried out: repeats of it are old news until lit again. */
  gboolean done;
  /* Where it is in the latest state: the order to put out. */
  guint order;
} Led;

typedef struct
{
  GHashTable *leds;
  GArray *pending;
  gboolean failed;
} Guard;

static void
led_free (gpointer data)
{
  Led *led = data;

  g_free (led->trigger);
  g_free (led->name);
  g_free (led->dir);
  g_free (led);
}

static void
complain (const Led * led, const gchar * what, const gchar * why)
{
  fprintf (stderr, "torch-led-guard: torch LED \"%s\": %s: %s\n", led->name,
      what, why);
}

static gboolean
write_zero (const Led * led, GError ** error)
{
  GDBusConnection *bus;
  gboolean done;

  if (!led->via_logind)
    return torch_led_write_attr (led->dir, "brightness", "0", error);
  bus = torch_led_logind_connect (error);
  if (!bus)
    return FALSE;
  done = torch_led_logind_set_brightness (bus, led->name, 0, error);
  g_dbus_connection_close_sync (bus, NULL, NULL);
  g_object_unref (bus);
  return done;
}

/* One try; a failure that can pass is retried later. */
static void
put_out (Guard * guard, Led * led, gint64 now)
{
  GError *error = NULL;

  if (write_zero (led, &error)) {
    /* The trigger comes last: a 0 written after it would clear it. */
    if (led->trigger && !torch_led_write_attr (led->dir, "trigger",
            led->trigger, &error)) {
      complain (led, "cannot write its trigger back", error->message);
      g_clear_error (&error);
    }
    fprintf (stderr, "torch-led-guard: put out torch LED \"%s\"\n",
        led->name);
    led->due = FALSE;
    led->done = TRUE;
    return;
  }
  if (!g_file_test (led->dir, G_FILE_TEST_IS_DIR)) {
    complain (led, "its directory is gone", error->message);
    led->due = FALSE;
    led->done = TRUE;
  } else if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE)) {
    complain (led, "not putting it out", error->message);
    led->due = FALSE;
    guard->failed = TRUE;
  } else {
    if (led->attempts == 0)
      complain (led, "cannot put it out, retrying", error->message);
    led->next_try = now + MIN (RETRY_MAX_MS, RETRY_FIRST_MS <<
        MIN (led->attempts, 16)) * G_TIME_SPAN_MILLISECOND;
    led->attempts++;
  }
  g_error_free (error);
}

static Led *
led_for (Guard * guard, const TorchLedGuardEntry * entry)
{
  Led *led = g_hash_table_lookup (guard->leds, entry->dir);

  if (!led) {
    led = g_new0 (Led, 1);
    led->dir = g_strdup (entry->dir);
    led->name = g_path_get_basename (entry->dir);
    g_hash_table_insert (guard->leds, led->dir, led);
  }
  led->via_logind = entry->via_logind;
  g_free (led->trigger);
  led->trigger = g_strdup (entry->trigger);
  return led;
}

static gboolean
listed (GArray * entries, const gchar * dir, TorchLedGuardAction action)
{
  guint i;

  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);

    if (entry->action == action && g_str_equal (entry->dir, dir))
      return TRUE;
  }
  return FALSE;
}

/* The owner's new state replaces the old one. */
static void
take_state (Guard * guard, GArray * entries)
{
  gint64 now = g_get_monotonic_time ();
  GHashTableIter iter;
  gpointer value;
  guint i;

  g_hash_table_iter_init (&iter, guard->leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Led *led = value;

    led->lit = FALSE;
    /* Forgotten once neither held, nor due, nor still reported out. */
    if (!led->due && !listed (entries, led->dir, TORCH_LED_GUARD_OUT))
      g_hash_table_iter_remove (&iter);
  }
  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);
    Led *led;

    if (entry->action == TORCH_LED_GUARD_OUT
        && listed (entries, entry->dir, TORCH_LED_GUARD_LIT))
      continue;
    led = led_for (guard, entry);
    led->order = i;
    if (entry->action == TORCH_LED_GUARD_LIT) {
      led->lit = TRUE;
      led->due = FALSE;
      led->done = FALSE;
    } else if (!led->due && !led->done) {
      led->due = TRUE;
      led->attempts = 0;
      led->next_try = now;
    }
  }
}

static gint
by_order (gconstpointer a, gconstpointer b)
{
  return (gint) (*(Led **) a)->order - (gint) (*(Led **) b)->order;
}

/* Tries what is due; returns the ms until the next try, or -1 for none. */
static gint
put_out_due (Guard * guard)
{
  GPtrArray *due = g_ptr_array_new ();
  gint64 now = g_get_monotonic_time (), next = G_MAXINT64;
  GHashTableIter iter;
  gpointer value;
  guint i;

  g_hash_table_iter_init (&iter, guard->leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    if (((Led *) value)->due)
      g_ptr_array_add (due, value);
  }
  g_ptr_array_sort (due, by_order);
  for (i = 0; i < due->len; i++) {
    Led *led = due->pdata[i];

    if (led->next_try <= now)
      put_out (guard, led, now);
    if (led->due)
      next = MIN (next, led->next_try);
  }
  g_ptr_array_unref (due);
  if (next == G_MAXINT64)
    return -1;
  return MAX (1, (next - now + 999) / 1000);
}

static void
take_line (Guard * guard, const gchar * line)
{
  TorchLedGuardEntry entry;
  GError *error = NULL;
  gboolean end;
  guint i;

  if (!torch_led_guard_parse (line, &entry, &end, &error)) {
    fprintf (stderr, "torch-led-guard: ignoring a line from the owner: %s\n",
        error->message);
    g_error_free (error);
    return;
  }
  if (!end) {
    g_array_append_val (guard->pending, entry);
    return;
  }
  take_state (guard, guard->pending);
  for (i = 0; i < guard->pending->len; i++)
    torch_led_guard_entry_clear (&g_array_index (guard->pending,
            TorchLedGuardEntry, i));
  g_array_set_size (guard->pending, 0);
}

/* Follows the owner, putting out what it hands over, until it is gone. */
static void
follow_owner (Guard * guard)
{
  GString *unread = g_string_new (NULL);
  gchar *buf = g_malloc (RECORD_MAX);
  struct pollfd owner = { STDIN_FILENO, POLLIN, 0 };
  gchar *end;

  for (;;) {
    gint timeout = put_out_due (guard);
    gssize n;

    if (poll (&owner, 1, timeout) <= 0)
      continue;
    n = read (STDIN_FILENO, buf, RECORD_MAX);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    /* A reset, too, means that the owner is gone. */
    if (n <= 0)
      break;
    g_string_append_len (unread, buf, n);
    while ((end = memchr (unread->str, '\n', unread->len))) {
      *end = '\0';
      take_line (guard, unread->str);
      g_string_erase (unread, 0, end - unread->str + 1);
    }
  }
  g_string_free (unread, TRUE);
  g_free (buf);
}

int
main (int argc, char **argv)
{
  Guard guard = { 0 };
  GHashTableIter iter;
  gpointer value;
  sigset_t held;
  gint timeout;

  if (argc > 1) {
    fprintf (stderr, "usage: %s (started by droidcamsrc, not by hand)\n",
        argv[0]);
    return 2;
  }

  /* Whatever ends the owner's session must leave the guard to do its job.
   * The owner starts it with these blocked, so none is lost before they
   * are ignored here. */
  signal (SIGINT, SIG_IGN);
  signal (SIGTERM, SIG_IGN);
  signal (SIGHUP, SIG_IGN);
  signal (SIGQUIT, SIG_IGN);
  signal (SIGPIPE, SIG_IGN);
  /* In a background group of the owner's terminal, writing to it must not
   * stop the guard. */
  signal (SIGTTOU, SIG_IGN);
  sigemptyset (&held);
  sigaddset (&held, SIGINT);
  sigaddset (&held, SIGTERM);
  sigaddset (&held, SIGHUP);
  sigaddset (&held, SIGQUIT);
  sigprocmask (SIG_UNBLOCK, &held, NULL);

  guard.leds = g_hash_table_new_full (g_str_hash, g_str_equal, NULL,
      led_free);
  guard.pending = g_array_new (FALSE, TRUE, sizeof (TorchLedGuardEntry));
  follow_owner (&guard);

  /* The owner is gone: what it held lit is due now. */
  g_hash_table_iter_init (&iter, guard.leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Led *led = value;

    if (led->lit && !led->due) {
      fprintf (stderr, "torch-led-guard: the owner of torch LED \"%s\" is "
          "gone\n", led->name);
      led->due = TRUE;
      led->attempts = 0;
      led->next_try = 0;
    }
  }
  while ((timeout = put_out_due (&guard)) >= 0)
    g_usleep (timeout * G_TIME_SPAN_MILLISECOND);

  g_hash_table_unref (guard.leds);
  g_array_unref (guard.pending);
  return guard.failed ? 1 : 0;
}
