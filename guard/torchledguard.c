/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * torch-led-guard: the one process that writes the torch LEDs of its owner.
 *
 *   torch-led-guard
 *
 * droidcamsrc starts one per element, with stdin the far end of a
 * SOCK_SEQPACKET socket that only that element holds, and tells it on each
 * change whether its torch is to be lit, in the records of torchled.h. The
 * first process leaves at once, so that the guard is nobody's child and
 * outlives its owner until everything is out.
 * The guard lights and puts out each torch (guardtorch.h) and answers with
 * what failed, its warnings and its writes for the owner's log. When the
 * socket closes, the owner is gone: every torch still lit is put out.
 *
 * An LED is written only under its lock (torch_led_lock()). A put-out that
 * fails is retried, less and less often, under the lock each time, until
 * the LED is out, its directory is gone, or the lock stays taken beyond a
 * moment: then another owner has lit it since, and it is left alone.
 *
 * Nothing is taken from the owner until the guard knows whether a sleep is
 * under way. While anything is lit, the guard also holds systemd-logind's
 * sleep locks; when the phone goes to sleep it puts everything out and
 * tells the owner (guardsleep.h).
 *
 * Exit status: 0 when all was put out or left to another owner, 1 when an
 * LED could not be put out, 2 when started by hand.
 */

#include <errno.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guardsleep.h"
#include "guardtorch.h"

#define RETRY_FIRST_MS 100
#define RETRY_MAX_MS (10 * 1000)
/* A lock held this long after an LED came due is not its dying owner's. */
#define LOCK_GRACE_US G_TIME_SPAN_SECOND
#define LOCK_RETRY_US (10 * G_TIME_SPAN_MILLISECOND)

/* A put-out that failed, retried until done. */
typedef struct
{
  gchar *dir;
  gchar *name;
  gboolean via_logind;
  gchar *trigger;
  gint64 due_since;
  guint attempts;
  gint64 next_try;
  /* Put out in the order they came. */
  guint64 order;
} Due;

static struct
{
  /* id → GuardTorch */
  GHashTable *torches;
  /* dir → Due */
  GHashTable *due;
  guint64 due_count;
  gboolean failed;
  gboolean owner_gone;
  /* The owner's states, and its end, held back until whether a sleep is
   * under way is known. */
  GPtrArray *held_states;
  gboolean end_held;
  gboolean asleep;
  GMainLoop *loop;
  GuardSleep *sleep_locks;
  GDBusConnection *bus;
  /* The next try of a put-out that is due, and the look at everything
   * once a torch changed. */
  guint timer;
  guint review;
} guard;

static void
due_free (gpointer data)
{
  Due *due = data;

  g_free (due->trigger);
  g_free (due->name);
  g_free (due->dir);
  g_free (due);
}

static void
complain (const Due * due, const gchar * what, const gchar * why)
{
  fprintf (stderr, "torch-led-guard: torch LED \"%s\": %s: %s\n", due->name,
      what, why);
}

/* One record to the owner; lost with an owner that is gone or not
 * reading. */
static void
tell_owner (TorchLedGuardAction action, guint64 id, guint64 wish,
    const gchar * text)
{
  TorchLedGuardEntry entry = { 0 };
  GString *reply = g_string_new (NULL);

  entry.action = action;
  entry.id = id;
  entry.wish = wish;
  entry.text = (gchar *) text;
  torch_led_guard_append (reply, &entry);
  if (!guard.owner_gone)
    send (STDIN_FILENO, reply->str, reply->len, MSG_DONTWAIT | MSG_NOSIGNAL);
  g_string_free (reply, TRUE);
}

/* The connection for SetBrightness, made on first use and again after it
 * closed. */
static GDBusConnection *
system_bus (GError ** error)
{
  if (guard.bus && g_dbus_connection_is_closed (guard.bus))
    g_clear_object (&guard.bus);
  if (!guard.bus)
    guard.bus = torch_led_logind_connect_within (TORCH_LED_LOGIND_TIMEOUT_MS,
        error);
  return guard.bus;
}

static gboolean
write_zero (const Due * due, GError ** error)
{
  GDBusConnection *bus;

  if (!due->via_logind)
    return torch_led_write_attr (due->dir, "brightness", "0", error);
  bus = system_bus (error);
  return bus && torch_led_logind_set_brightness (bus, due->name, 0, error);
}

/* One try, under the LED's lock; a failure that can pass is retried.
 * FALSE when the LED is done with. */
static gboolean
retry_put_out (Due * due, gint64 now)
{
  GError *error = NULL;
  gint lock = torch_led_lock (due->dir, &error);
  gboolean again = FALSE;

  if (lock < 0 && g_error_matches (error, G_IO_ERROR,
          G_IO_ERROR_WOULD_BLOCK)) {
    again = now < due->due_since + LOCK_GRACE_US;
    if (again)
      due->next_try = now + LOCK_RETRY_US;
    else
      complain (due, "another owner has lit it since, leaving it",
          error->message);
    g_error_free (error);
    return again;
  }
  /* Where it cannot be locked at all, there is no owner to respect. */
  g_clear_error (&error);

  if (write_zero (due, &error)) {
    /* The trigger comes last: a 0 written after it would clear it. */
    if (due->trigger && !torch_led_restore_trigger (due->dir, due->trigger,
            &error))
      complain (due, "cannot write its trigger back", error->message);
    fprintf (stderr, "torch-led-guard: put out torch LED \"%s\"\n",
        due->name);
  } else if (!g_file_test (due->dir, G_FILE_TEST_IS_DIR)) {
    complain (due, "its directory is gone", error->message);
  } else if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE)) {
    complain (due, "not putting it out", error->message);
    guard.failed = TRUE;
  } else {
    if (due->attempts == 0)
      complain (due, "cannot put it out, retrying", error->message);
    due->next_try = now + torch_led_backoff_ms (RETRY_FIRST_MS, RETRY_MAX_MS,
        due->attempts) * G_TIME_SPAN_MILLISECOND;
    due->attempts++;
    again = TRUE;
  }
  g_clear_error (&error);
  if (lock >= 0)
    close (lock);
  return again;
}

static gint
by_order (gconstpointer a, gconstpointer b)
{
  guint64 first = (*(Due **) a)->order, second = (*(Due **) b)->order;

  return first < second ? -1 : first > second;
}

/* Tries what is due; returns the ms until the next try, or -1 for none. */
static gint
retry_due (void)
{
  GPtrArray *due = g_ptr_array_new ();
  gint64 now = g_get_monotonic_time (), next = G_MAXINT64;
  GHashTableIter iter;
  gpointer value;
  guint i;

  g_hash_table_iter_init (&iter, guard.due);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    g_ptr_array_add (due, value);
  g_ptr_array_sort (due, by_order);
  for (i = 0; i < due->len; i++) {
    Due *led = due->pdata[i];

    if (led->next_try > now)
      next = MIN (next, led->next_try);
    else if (retry_put_out (led, now))
      next = MIN (next, led->next_try);
    else
      g_hash_table_remove (guard.due, led->dir);
  }
  g_ptr_array_unref (due);
  if (next == G_MAXINT64)
    return -1;
  return MAX (1, (next - now + 999) / 1000);
}

static void changed (void);

static gboolean
on_timer (gpointer data G_GNUC_UNUSED)
{
  guard.timer = 0;
  changed ();
  return G_SOURCE_REMOVE;
}

/*
 * Retries what is due, lets go of the torches done with, keeps the sleep
 * locks while something is lit, and ends once the owner is gone and
 * everything is out.
 */
static gboolean
review (gpointer data G_GNUC_UNUSED)
{
  gboolean lit = FALSE;
  GHashTableIter iter;
  gpointer value;
  gint timeout;

  guard.review = 0;
  if (guard.timer)
    g_source_remove (guard.timer);
  timeout = retry_due ();
  guard.timer = timeout >= 0 ? g_timeout_add (timeout, on_timer, NULL) : 0;
  g_hash_table_iter_init (&iter, guard.torches);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    if (guard_torch_busy (value))
      lit = TRUE;
    else if (guard.owner_gone || !guard_torch_wanted (value))
      g_hash_table_iter_remove (&iter);
  }
  guard_sleep_set_lit (guard.sleep_locks, lit, lit
      || g_hash_table_size (guard.due) > 0);
  if (guard.owner_gone && !lit && g_hash_table_size (guard.due) == 0)
    g_main_loop_quit (guard.loop);
  return G_SOURCE_REMOVE;
}

static void
changed (void)
{
  if (!guard.review)
    guard.review = g_idle_add (review, NULL);
}

static void
hand_over (const TorchLedInfo * info, gboolean via_logind, gchar * trigger)
{
  Due *due = g_new0 (Due, 1);
  gint64 now = g_get_monotonic_time ();

  due->dir = g_strdup (info->dir);
  due->name = g_strdup (info->name);
  due->via_logind = via_logind;
  due->trigger = trigger;
  due->due_since = due->next_try = now;
  due->order = ++guard.due_count;
  g_hash_table_replace (guard.due, due->dir, due);
  changed ();
}

static gchar *
take_back (const gchar * dir)
{
  Due *due = g_hash_table_lookup (guard.due, dir);
  gchar *trigger;

  if (!due)
    return NULL;
  trigger = g_steal_pointer (&due->trigger);
  g_hash_table_remove (guard.due, dir);
  return trigger;
}

static gboolean
asleep (void)
{
  return guard.asleep;
}

static const GuardTorchHost host = {
  tell_owner, hand_over, take_back, changed, asleep, system_bus,
};

/* A sleep puts everything out before the owner hears of it. */
static void
tell_sleep (TorchLedGuardAction action, const gchar * text,
    gpointer data G_GNUC_UNUSED)
{
  GHashTableIter iter;
  gpointer value;

  if (action == TORCH_LED_GUARD_SLEEP || action == TORCH_LED_GUARD_WAKE)
    guard.asleep = action == TORCH_LED_GUARD_SLEEP;
  g_hash_table_iter_init (&iter, guard.torches);
  while (guard.asleep && g_hash_table_iter_next (&iter, NULL, &value))
    guard_torch_sleep (value);
  tell_owner (action, 0, 0, text);
}

static const TorchLedGuardEntry *
listed (GArray * entries, guint64 id)
{
  guint i;

  for (i = 0; i < entries->len; i++) {
    if (g_array_index (entries, TorchLedGuardEntry, i).id == id)
      return &g_array_index (entries, TorchLedGuardEntry, i);
  }
  return NULL;
}

/* The owner's new state: the torches listed are to be lit, the others
 * out. */
static void
take_state (GArray * entries)
{
  GHashTableIter iter;
  gpointer key, value;
  guint i;

  g_hash_table_iter_init (&iter, guard.torches);
  while (g_hash_table_iter_next (&iter, &key, &value)) {
    if (!listed (entries, *(guint64 *) key))
      guard_torch_want (value, 0, NULL);
  }
  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);
    GuardTorch *torch = g_hash_table_lookup (guard.torches, &entry->id);

    if (!torch) {
      torch = guard_torch_new (&host, entry->id);
      g_hash_table_insert (guard.torches, g_memdup2 (&entry->id,
              sizeof entry->id), torch);
    }
    guard_torch_want (torch, entry->wish, entry->dir);
  }
}

static void
free_entries (gpointer data)
{
  GArray *entries = data;
  guint i;

  for (i = 0; i < entries->len; i++)
    torch_led_guard_entry_clear (&g_array_index (entries, TorchLedGuardEntry,
            i));
  g_array_unref (entries);
}

/* One record: the whole state, every line valid, closed by "end". */
static void
take_record (gchar * record, gsize len)
{
  GArray *entries = g_array_new (FALSE, TRUE, sizeof (TorchLedGuardEntry));
  gchar *line = record, *end_of_line;
  GError *error = NULL;
  gboolean end = FALSE;

  record[len] = '\0';
  if (strlen (record) != len)
    g_set_error (&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "a state with a NUL byte");
  while (!error && !end && (end_of_line = strchr (line, '\n'))) {
    TorchLedGuardEntry entry;

    *end_of_line = '\0';
    if (torch_led_guard_parse (line, &entry, &end, &error) && !end) {
      g_array_append_val (entries, entry);
      if (entry.action != TORCH_LED_GUARD_LIT)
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
    free_entries (entries);
  } else if (guard.held_states) {
    g_ptr_array_add (guard.held_states, entries);
  } else {
    take_state (entries);
    free_entries (entries);
  }
}

/* The end of the socket is the end of the owner: everything goes out. */
static void
orphan (void)
{
  GHashTableIter iter;
  gpointer value;

  guard.owner_gone = TRUE;
  g_hash_table_iter_init (&iter, guard.torches);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    guard_torch_orphan (value);
  changed ();
}

/* Whether a sleep is under way is known: the owner's states, in order,
 * and its end. */
static void
heard_sleep (gpointer data G_GNUC_UNUSED)
{
  GPtrArray *held = g_steal_pointer (&guard.held_states);
  guint i;

  for (i = 0; i < held->len; i++)
    take_state (held->pdata[i]);
  g_ptr_array_unref (held);
  if (guard.end_held)
    orphan ();
}

static gboolean
on_owner (gint fd, GIOCondition condition G_GNUC_UNUSED,
    gpointer data G_GNUC_UNUSED)
{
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
      take_record (record, n);
  }
  err = errno;
  g_free (record);
  if (n == 0 || (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)) {
    guard.end_held = guard.held_states != NULL;
    if (!guard.end_held)
      orphan ();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

int
main (int argc, char **argv)
{
  sigset_t held;
  pid_t child;
  gint sig, type = 0;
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

  /* Nobody's child to reap: the owner waits for this first process only,
   * which ends at once, and the guard outlives the owner if need be. */
  child = fork ();
  if (child < 0) {
    fprintf (stderr, "torch-led-guard: cannot leave the owner: %s\n",
        g_strerror (errno));
    return 1;
  }
  if (child > 0)
    _exit (0);

  guard.torches = g_hash_table_new_full (g_int64_hash, g_int64_equal,
      g_free, (GDestroyNotify) guard_torch_free);
  guard.due = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, due_free);
  guard.held_states = g_ptr_array_new_with_free_func (free_entries);
  guard.sleep_locks = guard_sleep_new (tell_sleep, heard_sleep, NULL);
  guard.loop = g_main_loop_new (NULL, FALSE);
  g_unix_fd_add (STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_owner, NULL);
  g_main_loop_run (guard.loop);

  /* The sleep locks go last: a sleep waits for the torch to be out. */
  guard_sleep_free (guard.sleep_locks);
  if (guard.held_states)
    g_ptr_array_unref (guard.held_states);
  g_hash_table_unref (guard.torches);
  g_hash_table_unref (guard.due);
  g_clear_object (&guard.bus);
  g_main_loop_unref (guard.loop);
  return guard.failed ? 1 : 0;
}
