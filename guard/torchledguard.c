/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * torch-led-guard: puts the torch out when the process that lit it dies.
 *
 *   torch-led-guard
 *
 * droidcamsrc starts one per process, with stdin the far end of a
 * SOCK_SEQPACKET socket that only that process holds, and tells it its
 * whole state on each change in the records of torchled.h: the LEDs lit or
 * about to be ("lit"), and put-outs that failed ("out"), which the guard
 * carries out at once and reports done. When the socket closes, the owner
 * is gone: every LED still lit is put out as the owner would have done it
 * (0 to brightness, directly or through systemd-logind's SetBrightness,
 * then the trigger written back), in the order given.
 *
 * An LED is put out only under its lock (torch_led_lock()), which an owner
 * holds while it is lit: one that stays locked beyond a moment (what a
 * dying owner takes to let go) has another owner, who lit it since, and is
 * left alone. A put-out that fails is retried, less and less often, until
 * the LED is out, its directory is gone, or another owner holds it.
 *
 * While the owner holds anything lit, the guard also holds systemd-logind's
 * sleep locks and tells the owner when the phone goes to sleep and wakes
 * up (guardsleep.h).
 *
 * Exit status: 0 when nothing was lit or all was put out or left to
 * another owner, 1 when an LED could not be put out, 2 when started by
 * hand.
 */

#include <errno.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guardsleep.h"

#define RETRY_FIRST_MS 100
#define RETRY_MAX_MS (10 * 1000)
/* A lock held this long after an LED came due is not its dying owner's. */
#define LOCK_GRACE_US G_TIME_SPAN_SECOND
#define LOCK_RETRY_US (10 * G_TIME_SPAN_MILLISECOND)

typedef struct
{
  gchar *dir;
  gchar *name;
  gboolean via_logind;
  gchar *trigger;
  /* Held lit by the owner: put out should it die. */
  gboolean lit;
  /* To be put out, since due_since; tried again at next_try. */
  gboolean due;
  gint64 due_since;
  /* The hand-over being carried out, or 0. */
  guint64 out_id;
  guint attempts;
  gint64 next_try;
  /* Where it is in the latest state: the order to put out. */
  guint order;
} Led;

typedef struct
{
  GHashTable *leds;
  /* Hand-overs carried out, while the owner still lists them. */
  GArray *done;
  gboolean failed;
  GMainLoop *loop;
  GuardSleep *sleep_locks;
  /* The next try of a put-out that is due, or 0. */
  guint timer;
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

static void
make_due (Led * led, guint64 out_id, gint64 now)
{
  led->due = TRUE;
  led->due_since = now;
  led->out_id = out_id;
  led->attempts = 0;
  led->next_try = now;
}

static gboolean
is_done (Guard * guard, guint64 id)
{
  guint i;

  for (i = 0; i < guard->done->len; i++) {
    if (g_array_index (guard->done, guint64, i) == id)
      return TRUE;
  }
  return FALSE;
}

/* One record to the owner. Lost with an owner that is gone or not
 * reading: it keeps listing a hand-over, which stays done here. */
static void
tell_owner (TorchLedGuardAction action, guint64 id, const gchar * text)
{
  TorchLedGuardEntry entry = { 0 };
  GString *reply = g_string_new (NULL);

  entry.action = action;
  entry.id = id;
  entry.text = (gchar *) text;
  torch_led_guard_append (reply, &entry);
  send (STDIN_FILENO, reply->str, reply->len, MSG_DONTWAIT | MSG_NOSIGNAL);
  g_string_free (reply, TRUE);
}

static void
tell_sleep (TorchLedGuardAction action, const gchar * text,
    gpointer data G_GNUC_UNUSED)
{
  tell_owner (action, 0, text);
}

/* Nothing left to do for it; a hand-over is reported done. */
static void
finish (Guard * guard, Led * led)
{
  led->due = FALSE;
  if (!led->out_id)
    return;
  g_array_append_val (guard->done, led->out_id);
  tell_owner (TORCH_LED_GUARD_DONE, led->out_id, NULL);
}

/* One try, under the LED's lock; a failure that can pass is retried. */
static void
put_out (Guard * guard, Led * led, gint64 now)
{
  GError *error = NULL;
  gint lock = torch_led_lock (led->dir, &error);

  if (lock < 0 && g_error_matches (error, G_IO_ERROR,
          G_IO_ERROR_WOULD_BLOCK)) {
    if (now < led->due_since + LOCK_GRACE_US) {
      led->next_try = now + LOCK_RETRY_US;
    } else {
      complain (led, "another owner has lit it since, leaving it",
          error->message);
      finish (guard, led);
    }
    g_error_free (error);
    return;
  }
  /* Where it cannot be locked at all, there is no owner to respect. */
  g_clear_error (&error);

  if (write_zero (led, &error)) {
    /* The trigger comes last: a 0 written after it would clear it. */
    if (led->trigger && !torch_led_restore_trigger (led->dir, led->trigger,
            &error)) {
      complain (led, "cannot write its trigger back", error->message);
      g_clear_error (&error);
    }
    fprintf (stderr, "torch-led-guard: put out torch LED \"%s\"\n",
        led->name);
    finish (guard, led);
  } else if (!g_file_test (led->dir, G_FILE_TEST_IS_DIR)) {
    complain (led, "its directory is gone", error->message);
    finish (guard, led);
  } else if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE)) {
    complain (led, "not putting it out", error->message);
    finish (guard, led);
    guard->failed = TRUE;
  } else {
    if (led->attempts == 0)
      complain (led, "cannot put it out, retrying", error->message);
    led->next_try = now + torch_led_backoff_ms (RETRY_FIRST_MS, RETRY_MAX_MS,
        led->attempts) * G_TIME_SPAN_MILLISECOND;
    led->attempts++;
  }
  g_clear_error (&error);
  if (lock >= 0)
    close (lock);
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
listed (GArray * entries, TorchLedGuardAction action, const gchar * dir,
    guint64 id)
{
  guint i;

  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);

    if (entry->action == action && (dir ? g_str_equal (entry->dir, dir) :
            entry->id == id))
      return TRUE;
  }
  return FALSE;
}

/* The owner's new state replaces the old one; a lit LED's hand-over
 * waits while it is lit. */
static void
take_state (Guard * guard, GArray * entries)
{
  gint64 now = g_get_monotonic_time ();
  GHashTableIter iter;
  gpointer value;
  guint i;

  for (i = guard->done->len; i-- > 0;) {
    if (!listed (entries, TORCH_LED_GUARD_OUT, NULL,
            g_array_index (guard->done, guint64, i)))
      g_array_remove_index_fast (guard->done, i);
  }
  g_hash_table_iter_init (&iter, guard->leds);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    ((Led *) value)->lit = FALSE;

  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);
    Led *led = g_hash_table_lookup (guard->leds, entry->dir);

    if (entry->action == TORCH_LED_GUARD_LIT) {
      led = led_for (guard, entry);
      led->lit = TRUE;
      led->due = FALSE;
      led->order = i;
    } else if (!is_done (guard, entry->id)
        && !listed (entries, TORCH_LED_GUARD_LIT, entry->dir, 0)
        && !(led && led->due && led->out_id == entry->id)) {
      led = led_for (guard, entry);
      make_due (led, entry->id, now);
      led->order = i;
    } else if (led && led->due) {
      led->order = i;
    }
  }

  g_hash_table_iter_init (&iter, guard->leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    if (!((Led *) value)->lit && !((Led *) value)->due)
      g_hash_table_iter_remove (&iter);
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

/* One record: the whole state, every line valid, closed by "end". */
static void
take_record (Guard * guard, gchar * record, gsize len)
{
  GArray *entries = g_array_new (FALSE, TRUE, sizeof (TorchLedGuardEntry));
  gchar *line = record, *end_of_line;
  GError *error = NULL;
  gboolean end = FALSE;
  guint i;

  record[len] = '\0';
  if (strlen (record) != len)
    g_set_error (&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "a state with a NUL byte");
  while (!error && !end && (end_of_line = strchr (line, '\n'))) {
    TorchLedGuardEntry entry;

    *end_of_line = '\0';
    if (torch_led_guard_parse (line, &entry, &end, &error) && !end) {
      g_array_append_val (entries, entry);
      if (entry.action != TORCH_LED_GUARD_LIT
          && entry.action != TORCH_LED_GUARD_OUT)
        g_set_error (&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
            "a word of the guard's, not the owner's");
    }
    line = end_of_line + 1;
  }
  if (!error && (!end || *line))
    g_set_error (&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "a state not closed by \"end\"");
  if (error) {
    fprintf (stderr, "torch-led-guard: ignoring a state from the owner: %s\n",
        error->message);
    g_error_free (error);
  } else {
    take_state (guard, entries);
  }
  for (i = 0; i < entries->len; i++)
    torch_led_guard_entry_clear (&g_array_index (entries, TorchLedGuardEntry,
            i));
  g_array_unref (entries);
}

/* The sleep locks follow what the owner holds lit and what is due. */
static void
update_sleep (Guard * guard)
{
  gboolean lit = FALSE, busy = FALSE;
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard->leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    lit |= ((Led *) value)->lit;
    busy |= ((Led *) value)->lit || ((Led *) value)->due;
  }
  guard_sleep_set_lit (guard->sleep_locks, lit, busy);
}

static gboolean on_timer (gpointer data);

/* Tries what is due, and sets the timer for the next try. */
static void
schedule (Guard * guard)
{
  gint timeout;

  if (guard->timer)
    g_source_remove (guard->timer);
  guard->timer = 0;
  timeout = put_out_due (guard);
  if (timeout >= 0)
    guard->timer = g_timeout_add (timeout, on_timer, guard);
  update_sleep (guard);
}

static gboolean
on_timer (gpointer data)
{
  Guard *guard = data;

  guard->timer = 0;
  schedule (guard);
  return G_SOURCE_REMOVE;
}

/* Every state waiting, before anything is put out; the end of the socket
 * is the end of the owner. */
static gboolean
on_owner (gint fd, GIOCondition condition G_GNUC_UNUSED, gpointer data)
{
  Guard *guard = data;
  gchar *record = g_malloc (TORCH_LED_GUARD_RECORD_MAX + 1);
  gssize n;
  gint err;

  while ((n = recv (fd, record, TORCH_LED_GUARD_RECORD_MAX + 1,
              MSG_DONTWAIT | MSG_TRUNC)) > 0) {
    if ((gsize) n > TORCH_LED_GUARD_RECORD_MAX)
      fprintf (stderr, "torch-led-guard: ignoring a state from the owner: "
          "%" G_GSSIZE_FORMAT " bytes, more than the %u a state may be\n",
          n, (guint) TORCH_LED_GUARD_RECORD_MAX);
    else
      take_record (guard, record, n);
  }
  err = errno;
  g_free (record);
  if (n == 0 || (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)) {
    g_main_loop_quit (guard->loop);
    return G_SOURCE_REMOVE;
  }
  schedule (guard);
  return G_SOURCE_CONTINUE;
}

/* Follows the owner, carrying out its hand-overs, until it is gone. */
static void
follow_owner (Guard * guard)
{
  guard->loop = g_main_loop_new (NULL, FALSE);
  g_unix_fd_add (STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_owner,
      guard);
  g_main_loop_run (guard->loop);
  if (guard->timer)
    g_source_remove (guard->timer);
  g_main_loop_unref (guard->loop);
}

int
main (int argc, char **argv)
{
  Guard guard = { 0 };
  GHashTableIter iter;
  gpointer value;
  sigset_t held;
  gint sig, timeout, type = 0;
  socklen_t size = sizeof type;

  if (argc > 1 || getsockopt (STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type,
          &size) < 0 || type != SOCK_SEQPACKET) {
    fprintf (stderr, "usage: %s (started by droidcamsrc, not by hand)\n",
        argv[0]);
    return 2;
  }

  /* Whatever ends the owner's session must leave the guard to do its job.
   * The owner starts it with these blocked, so none is lost before they
   * are ignored here. */
  torch_led_guard_held_signals (&held);
  for (sig = 1; sig < NSIG; sig++) {
    if (sigismember (&held, sig) == 1)
      signal (sig, SIG_IGN);
  }
  signal (SIGPIPE, SIG_IGN);
  /* In a background group of the owner's terminal, writing to it must not
   * stop the guard. */
  signal (SIGTTOU, SIG_IGN);
  sigprocmask (SIG_UNBLOCK, &held, NULL);

  guard.leds = g_hash_table_new_full (g_str_hash, g_str_equal, NULL,
      led_free);
  guard.done = g_array_new (FALSE, FALSE, sizeof (guint64));
  guard.sleep_locks = guard_sleep_new (tell_sleep, NULL);
  follow_owner (&guard);

  /* The owner is gone: what it held lit is due now, and its locks go a
   * moment after its socket. */
  g_hash_table_iter_init (&iter, guard.leds);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Led *led = value;

    if (led->lit) {
      fprintf (stderr, "torch-led-guard: the owner of torch LED \"%s\" is "
          "gone\n", led->name);
      make_due (led, 0, g_get_monotonic_time ());
    } else {
      led->due_since = g_get_monotonic_time ();
    }
  }
  while ((timeout = put_out_due (&guard)) >= 0)
    g_usleep (timeout * G_TIME_SPAN_MILLISECOND);
  /* The sleep locks go last: a sleep waits for the torch to be out. */
  guard_sleep_free (guard.sleep_locks);

  g_hash_table_unref (guard.leds);
  g_array_unref (guard.done);
  return guard.failed ? 1 : 0;
}
