/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * torch-led-guard: the one process that writes the torch LEDs of a user's
 * session.
 *
 *   torch-led-guard [--detach]
 *
 * Its standard input is a listening SOCK_SEQPACKET socket at
 * TORCH_LED_GUARD_SOCKET in the user's private folder (torchled.h): put
 * there by systemd's torch-led-guard.socket, or by the first droidcamsrc
 * that found nobody listening, which starts the guard with --detach: the
 * first process leaves at once, so that the guard is nobody's child.
 *
 * Each connection is one owner, a droidcamsrc element, served only if it
 * is a process of the guard's own user. An owner tells the guard on each
 * change which of its torches are to be lit, in the records of torchled.h;
 * the guard lights and puts out each torch (guardtorch.h) and answers with
 * what failed, its warnings and its writes for the owner's log. When a
 * connection closes, its owner is gone: every torch of its still lit is
 * put out.
 *
 * An LED is written only under its lock (torch_led_lock()). A put-out that
 * fails is retried, less and less often, under the lock each time, until
 * the LED is out, its directory is gone, or the lock stays taken beyond a
 * moment: then another owner has lit it since, and it is left alone.
 *
 * No owner is heard until the guard knows whether a sleep is under way:
 * their connections wait in the socket's queue. While anything is lit, the
 * guard also holds systemd-logind's sleep locks; when the phone goes to
 * sleep it puts everything out and tells every owner (guardsleep.h).
 *
 * The guard serves the session until its socket is gone from the folder
 * (the session ended, or another guard took the name): then it ends once
 * no owner is left and everything is out. Started by systemd, SIGTERM ends
 * it the same way at once; detached, it ignores what ends a session's
 * processes, since it must outlive them.
 *
 * Exit status: 0 when all was put out or left to another owner, 1 when an
 * LED could not be put out, 2 when started by hand.
 */

/* accept4 */
#define _GNU_SOURCE

#include <errno.h>
#include <glib-unix.h>
#include <stddef.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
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

/* One connection: one owner. */
typedef struct
{
  gint fd;
  guint watch;
} Owner;

/* One torch of an owner's, under a number of the guard's own. */
typedef struct
{
  /* NULL once the owner is gone. */
  Owner *owner;
  /* The owner's number for it. */
  guint64 id;
  GuardTorch *torch;
} Slot;

static struct
{
  /* Owner* */
  GPtrArray *owners;
  /* key → Slot */
  GHashTable *slots;
  guint64 last_key;
  /* dir → Due */
  GHashTable *due;
  guint64 due_count;
  gboolean failed;
  /* The socket's name in its folder no longer leads here; or SIGTERM. */
  gboolean unlisted;
  gboolean stopping;
  guint listen_watch;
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

static void
send_record (Owner * owner, TorchLedGuardAction action, guint64 id,
    guint64 wish, const gchar * text)
{
  TorchLedGuardEntry entry = { 0 };
  GString *reply = g_string_new (NULL);

  entry.action = action;
  entry.id = id;
  entry.wish = wish;
  entry.text = (gchar *) text;
  torch_led_guard_append (reply, &entry);
  /* Lost with an owner that is not reading. */
  send (owner->fd, reply->str, reply->len, MSG_DONTWAIT | MSG_NOSIGNAL);
  g_string_free (reply, TRUE);
}

/* One record to the owner of the torch @key; with 0, to every owner. */
static void
tell_owner (TorchLedGuardAction action, guint64 key, guint64 wish,
    const gchar * text)
{
  Slot *slot = key ? g_hash_table_lookup (guard.slots, &key) : NULL;
  guint i;

  if (slot && slot->owner)
    send_record (slot->owner, action, slot->id, wish, text);
  for (i = 0; !key && i < guard.owners->len; i++)
    send_record (guard.owners->pdata[i], action, 0, wish, text);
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

  if (lock < 0 && g_error_matches (error, TORCH_LED_ERROR,
          TORCH_LED_ERROR_WOULD_BLOCK)) {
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
  } else if (g_error_matches (error, TORCH_LED_ERROR,
          TORCH_LED_ERROR_NOT_REGULAR_FILE)) {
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
 * locks while something is lit, and ends once it serves nobody and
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
  g_hash_table_iter_init (&iter, guard.slots);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Slot *slot = value;

    if (guard_torch_busy (slot->torch))
      lit = TRUE;
    else if (!slot->owner || !guard_torch_wanted (slot->torch))
      g_hash_table_iter_remove (&iter);
  }
  guard_sleep_set_lit (guard.sleep_locks, lit, lit
      || g_hash_table_size (guard.due) > 0);
  if (guard.unlisted && guard.owners->len == 0
      && g_hash_table_size (guard.slots) == 0
      && g_hash_table_size (guard.due) == 0)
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

static gboolean
take_back (const gchar * dir, gchar ** trigger)
{
  Due *due = g_hash_table_lookup (guard.due, dir);

  if (!due)
    return FALSE;
  *trigger = g_steal_pointer (&due->trigger);
  g_hash_table_remove (guard.due, dir);
  return TRUE;
}

static gboolean
asleep (void)
{
  return guard.asleep;
}

static const GuardTorchHost host = {
  tell_owner, hand_over, take_back, changed, asleep, system_bus,
};

/* A sleep puts everything out before the owners hear of it. */
static void
tell_sleep (TorchLedGuardAction action, const gchar * text,
    gpointer data G_GNUC_UNUSED)
{
  GHashTableIter iter;
  gpointer value;

  if (action == TORCH_LED_GUARD_SLEEP || action == TORCH_LED_GUARD_WAKE)
    guard.asleep = action == TORCH_LED_GUARD_SLEEP;
  g_hash_table_iter_init (&iter, guard.slots);
  while (guard.asleep && g_hash_table_iter_next (&iter, NULL, &value))
    guard_torch_sleep (((Slot *) value)->torch);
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

static Slot *
find_slot (Owner * owner, guint64 id)
{
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.slots);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Slot *slot = value;

    if (slot->owner == owner && slot->id == id)
      return slot;
  }
  return NULL;
}

static void
slot_free (gpointer data)
{
  Slot *slot = data;

  guard_torch_free (slot->torch);
  g_free (slot);
}

/* The owner's new state: the torches listed are to be lit, the others
 * out. */
static void
take_state (Owner * owner, GArray * entries)
{
  GHashTableIter iter;
  gpointer value;
  guint i;

  g_hash_table_iter_init (&iter, guard.slots);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Slot *slot = value;

    if (slot->owner == owner && !listed (entries, slot->id))
      guard_torch_want (slot->torch, 0, NULL);
  }
  for (i = 0; i < entries->len; i++) {
    TorchLedGuardEntry *entry = &g_array_index (entries, TorchLedGuardEntry,
        i);
    Slot *slot = find_slot (owner, entry->id);

    if (!slot) {
      slot = g_new0 (Slot, 1);
      slot->owner = owner;
      slot->id = entry->id;
      slot->torch = guard_torch_new (&host, ++guard.last_key);
      g_hash_table_insert (guard.slots, g_memdup2 (&guard.last_key,
              sizeof guard.last_key), slot);
    }
    guard_torch_want (slot->torch, entry->wish, entry->dir);
  }
}

static void
free_entries (GArray * entries)
{
  guint i;

  for (i = 0; i < entries->len; i++)
    torch_led_guard_entry_clear (&g_array_index (entries, TorchLedGuardEntry,
            i));
  g_array_unref (entries);
}

/* One record: the whole state, every line valid, closed by "end". */
static void
take_record (Owner * owner, gchar * record, gsize len)
{
  GArray *entries = g_array_new (FALSE, TRUE, sizeof (TorchLedGuardEntry));
  gchar *line = record, *end_of_line;
  GError *error = NULL;
  gboolean end = FALSE;

  record[len] = '\0';
  if (strlen (record) != len)
    g_set_error (&error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_DATA,
        "a state with a NUL byte");
  while (!error && !end && (end_of_line = strchr (line, '\n'))) {
    TorchLedGuardEntry entry;

    *end_of_line = '\0';
    if (torch_led_guard_parse (line, &entry, &end, &error) && !end) {
      g_array_append_val (entries, entry);
      if (entry.action != TORCH_LED_GUARD_LIT)
        g_set_error (&error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_DATA,
            "a word of the guard's, not the owner's");
    }
    line = end_of_line + 1;
  }
  if (!error && (!end || *line))
    g_set_error (&error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_DATA,
        "a state not closed by \"end\"");
  if (error) {
    fprintf (stderr, "torch-led-guard: ignoring a state from an owner: %s\n",
        error->message);
    g_error_free (error);
  } else {
    take_state (owner, entries);
  }
  free_entries (entries);
}

/* The end of the connection is the end of the owner: its torches go out. */
static void
orphan (Owner * owner)
{
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.slots);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Slot *slot = value;

    if (slot->owner != owner)
      continue;
    slot->owner = NULL;
    guard_torch_orphan (slot->torch);
  }
  g_source_remove (owner->watch);
  close (owner->fd);
  g_ptr_array_remove_fast (guard.owners, owner);
  g_free (owner);
  changed ();
}

static gboolean
on_owner (gint fd, GIOCondition condition G_GNUC_UNUSED, gpointer data)
{
  gchar *record = g_malloc (TORCH_LED_GUARD_RECORD_MAX + 1);
  gssize n;
  gint err;

  while ((n = recv (fd, record, TORCH_LED_GUARD_RECORD_MAX + 1,
              MSG_DONTWAIT | MSG_TRUNC)) > 0) {
    if ((gsize) n > TORCH_LED_GUARD_RECORD_MAX)
      fprintf (stderr, "torch-led-guard: ignoring a state from an owner: "
          "%" G_GSSIZE_FORMAT " bytes, more than the %u a state may be\n",
          n, (guint) TORCH_LED_GUARD_RECORD_MAX);
    else
      take_record (data, record, n);
  }
  err = errno;
  g_free (record);
  if (n == 0 || (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)) {
    orphan (data);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static gboolean
on_connection (gint fd, GIOCondition condition G_GNUC_UNUSED,
    gpointer data G_GNUC_UNUSED)
{
  gint client;

  while ((client = accept4 (fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC))
      >= 0 || errno == EINTR || errno == ECONNABORTED) {
    Owner *owner;

    if (client < 0)
      continue;
    /* The folder is the user's alone; but a process of another user's
     * that holds a descriptor of it must not be served either. */
    if (!torch_led_guard_peer_is_user (client, NULL)) {
      fprintf (stderr, "torch-led-guard: refusing a process of another "
          "user's\n");
      close (client);
      continue;
    }
    owner = g_new0 (Owner, 1);
    owner->fd = client;
    owner->watch = g_unix_fd_add (client, G_IO_IN | G_IO_HUP | G_IO_ERR,
        on_owner, owner);
    g_ptr_array_add (guard.owners, owner);
    if (guard.asleep)
      send_record (owner, TORCH_LED_GUARD_SLEEP, 0, 0, NULL);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return G_SOURCE_CONTINUE;
  /* Out of descriptors, say: nobody new is served, the owners are. */
  fprintf (stderr, "torch-led-guard: cannot take owners any more: %s\n",
      g_strerror (errno));
  guard.listen_watch = 0;
  guard.unlisted = TRUE;
  changed ();
  return G_SOURCE_REMOVE;
}

/* Whether a sleep is under way is known: owners are heard from now on. */
static void
heard_sleep (gpointer data G_GNUC_UNUSED)
{
  if (!guard.stopping)
    guard.listen_watch = g_unix_fd_add (STDIN_FILENO, G_IO_IN, on_connection,
        NULL);
}

/* Nobody new is served: each owner is heard to its end. */
static void
unlist (void)
{
  guard.unlisted = TRUE;
  changed ();
}

/* The socket's name in its folder was removed, moved or replaced, or the
 * folder itself went: nobody new finds this guard. */
static gboolean
on_folder (gint fd, GIOCondition condition G_GNUC_UNUSED,
    gpointer data G_GNUC_UNUSED)
{
  gchar events[4096]
      __attribute__((aligned (__alignof__ (struct inotify_event))));
  gssize n, at;

  while ((n = read (fd, events, sizeof events)) > 0) {
    for (at = 0; at < n;) {
      const struct inotify_event *event = (const void *) (events + at);

      if (!event->len || g_str_equal (event->name, TORCH_LED_GUARD_SOCKET))
        unlist ();
      at += sizeof *event + event->len;
    }
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !guard.unlisted)
    return G_SOURCE_CONTINUE;
  unlist ();
  return G_SOURCE_REMOVE;
}

/* Watches the socket's name in the folder it was bound in (under a
 * name of its maker's, then moved in place); FALSE for a socket without
 * one. */
static gboolean
watch_name (void)
{
  struct sockaddr_un address;
  socklen_t size = sizeof address;
  gchar *folder;
  gint fd;

  if (getsockname (STDIN_FILENO, (struct sockaddr *) &address, &size) < 0
      || size <= offsetof (struct sockaddr_un, sun_path)
      || address.sun_path[0] != '/')
    return FALSE;
  address.sun_path[MIN (size - offsetof (struct sockaddr_un, sun_path),
          sizeof address.sun_path - 1)] = '\0';
  folder = g_path_get_dirname (address.sun_path);
  fd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && inotify_add_watch (fd, folder, IN_CREATE | IN_DELETE |
          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
          IN_ONLYDIR) < 0) {
    close (fd);
    fd = -1;
  }
  g_free (folder);
  if (fd < 0)
    return FALSE;
  g_unix_fd_add (fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_folder, NULL);
  return TRUE;
}

/* Started by systemd, which stops it: everything goes out, then it ends. */
static gboolean
on_stop (gpointer data G_GNUC_UNUSED)
{
  guard.stopping = TRUE;
  if (guard.listen_watch)
    g_source_remove (guard.listen_watch);
  guard.listen_watch = 0;
  while (guard.owners->len > 0)
    orphan (guard.owners->pdata[0]);
  unlist ();
  return G_SOURCE_CONTINUE;
}

/* Detached: what ends the session's processes must leave the guard to do
 * its job. The owner starts it with these blocked, so none is lost before
 * they are ignored here; then it leaves its first process, which the
 * owner waits for, so that it is nobody's child. */
static gboolean
detach (void)
{
  sigset_t held;
  pid_t child;
  gint sig;

  torch_led_guard_held_signals (&held);
  for (sig = 1; sig < NSIG; sig++) {
    if (sigismember (&held, sig) == 1)
      signal (sig, SIG_IGN);
  }
  sigprocmask (SIG_UNBLOCK, &held, NULL);
  child = fork ();
  if (child < 0) {
    fprintf (stderr, "torch-led-guard: cannot leave the owner: %s\n",
        g_strerror (errno));
    return FALSE;
  }
  if (child > 0)
    _exit (0);
  return TRUE;
}

/* GLib ends a process on a fatal error by raising SIGTRAP, where the
 * processor has no breakpoint instruction it uses (arm64), and then spins
 * if that signal is blocked, as it is while GLib starts a thread of its own.
 * A guard that cannot go on must end, so that its owners start another,
 * not hold its socket and burn a phone's battery. */
static GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField * fields, gsize n_fields,
    gpointer user_data)
{
  GLogWriterOutput written = g_log_writer_default (level, fields, n_fields,
      user_data);

  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR))
    abort ();
  return written;
}

int
main (int argc, char **argv)
{
  gboolean detached = argc == 2 && g_str_equal (argv[1], "--detach");
  gint type = 0, listening = 0;
  socklen_t size = sizeof type;

  if ((argc > 1 && !detached) || getsockopt (STDIN_FILENO, SOL_SOCKET,
          SO_TYPE, &type, &size) < 0 || type != SOCK_SEQPACKET
      || getsockopt (STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening,
          &size) < 0 || !listening) {
    fprintf (stderr, "usage: %s [--detach] (started by systemd or "
        "droidcamsrc with the socket to listen on, not by hand)\n", argv[0]);
    return 2;
  }
  g_log_set_writer_func (write_log, NULL, NULL);
  signal (SIGPIPE, SIG_IGN);
  /* In a background group of the owner's terminal, writing to it must not
   * stop the guard. */
  signal (SIGTTOU, SIG_IGN);
  if (detached && !detach ())
    return 1;
  if (!detached) {
    g_unix_signal_add (SIGTERM, on_stop, NULL);
    g_unix_signal_add (SIGINT, on_stop, NULL);
    signal (SIGHUP, SIG_IGN);
  }
  g_unix_set_fd_nonblocking (STDIN_FILENO, TRUE, NULL);

  guard.owners = g_ptr_array_new ();
  guard.slots = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free,
      slot_free);
  guard.due = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, due_free);
  guard.loop = g_main_loop_new (NULL, FALSE);
  /* A socket without a name in a folder cannot be lost: it is served
   * until its owners are gone. */
  if (!watch_name ())
    guard.unlisted = TRUE;
  guard.sleep_locks = guard_sleep_new (tell_sleep, heard_sleep, NULL);
  g_main_loop_run (guard.loop);

  /* The sleep locks go last: a sleep waits for the torch to be out. */
  guard_sleep_free (guard.sleep_locks);
  g_hash_table_unref (guard.slots);
  g_hash_table_unref (guard.due);
  g_ptr_array_unref (guard.owners);
  g_clear_object (&guard.bus);
  g_main_loop_unref (guard.loop);
  return guard.failed ? 1 : 0;
}
