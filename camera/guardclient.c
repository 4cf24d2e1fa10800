/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dladdr, realpath, and closing the guard's inherited descriptors. */
#define _GNU_SOURCE

#include "guardclient.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "droidhelper.h"

#define RETRY_FIRST_MS 500
#define RETRY_MAX_MS (60 * 1000)

extern char **environ;

/* One torch of an element. */
typedef struct
{
  guint64 id;
  GWeakRef owner;
  /* Its TORCH_LED_PATH, or NULL. */
  gchar *led_path;
  /* Asked lit, as this wish. */
  gboolean lit;
  guint64 wish;
  /* Lit by the guard, or maybe: until the guard says it is out. */
  gboolean unsettled;
  /* Asked out while no guard runs since one died with it maybe lit: the
   * next guard lights it first, since nothing else knows it lit, then puts
   * it out; a closed torch waits for that. */
  gboolean out_pending;
  gboolean closed;
} Part;

/* A message for an element, posted by the helper thread. */
typedef struct
{
  GstElement *owner;
  GstMessageType type;
  gchar *text;
} Notice;

/*
 * Everything under lock: an element's LED lock, then this one; never held
 * while posting a message.
 */
static struct
{
  GMutex lock;
  GstDebugCategory *cat;
  /* id → Part, for every open torch. */
  GHashTable *parts;
  guint64 last_id;
  guint64 last_wish;
  guint n_lit;
  /* Our end of the guard's socket, or -1; the generation counts them. */
  gint fd;
  guint generation;
  pid_t pid;
  /* On the helper's context: the socket's replies and end, room in it for
   * a state left undelivered, the next try to start a guard. */
  GSource *watch;
  GSource *room;
  GSource *retry;
  gboolean sync_queued;
  /* Guards whose socket closed, to reap. */
  GArray *dead;
  /* The latest state has not reached the guard yet. */
  gboolean dirty;
  guint failures;
  gint64 retry_at;
  /* What the guard said of the phone's sleep, and its errors and
   * warnings, for the helper thread to pass on to the elements. */
  TorchGuardSleepFunc on_sleep;
  gboolean going_to_sleep;
  gboolean sleep_news;
  GPtrArray *notices;
} guard = { .fd = -1 };

typedef enum
{
  SENT,
  NO_GUARD,
  FULL,
  FAILED,
} Delivery;

static void
part_free (gpointer data)
{
  Part *part = data;

  g_weak_ref_clear (&part->owner);
  g_free (part->led_path);
  g_free (part);
}

/* Locked. */
static gboolean
something_guarded (void)
{
  return guard.n_lit > 0;
}

/* Locked: the whole state, as the guard reads it. */
static GString *
compose_state (void)
{
  GString *state = g_string_new (NULL);
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Part *part = value;
    TorchLedGuardEntry entry = { 0 };

    if (!part->lit)
      continue;
    entry.action = TORCH_LED_GUARD_LIT;
    entry.id = part->id;
    entry.wish = part->wish;
    entry.dir = part->led_path;
    torch_led_guard_append (state, &entry);
  }
  torch_led_guard_append_end (state);
  return state;
}

/* Locked: every owner with something lit still around. */
static GPtrArray *
owners (void)
{
  GPtrArray *found = g_ptr_array_new_with_free_func (gst_object_unref);
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    GstElement *owner = ((Part *) value)->lit ?
        g_weak_ref_get (&((Part *) value)->owner) : NULL;

    if (owner)
      g_ptr_array_add (found, owner);
  }
  return found;
}

/* Unlocked. Takes @text. */
static void
warn (GPtrArray * to, gchar * text)
{
  guint i;

  GST_CAT_WARNING (guard.cat, "%s", text);
  for (i = 0; i < to->len; i++)
    GST_ELEMENT_WARNING (to->pdata[i], RESOURCE, OPEN_WRITE, ("%s", text),
        (NULL));
  g_ptr_array_unref (to);
  g_free (text);
}

static gboolean run_sync (gpointer data);

/* Locked: the helper thread catches up with the state soon. */
static void
queue_sync (void)
{
  if (guard.sync_queued)
    return;
  guard.sync_queued = TRUE;
  droid_helper_schedule (run_sync, NULL, NULL);
}

static void
drop_source (GSource ** source)
{
  if (!*source)
    return;
  g_source_destroy (*source);
  g_clear_pointer (source, g_source_unref);
}

/* Locked: the guard's end closed; the helper thread reaps it. */
static void
lose_guard (void)
{
  GHashTableIter iter;
  gpointer value;

  /* The sources first: a closed descriptor must not stay polled. */
  drop_source (&guard.watch);
  drop_source (&guard.room);
  close (guard.fd);
  guard.fd = -1;
  guard.generation++;
  g_array_append_val (guard.dead, guard.pid);
  guard.dirty = TRUE;
  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Part *part = value;

    if (part->unsettled && !part->lit) {
      part->lit = part->out_pending = TRUE;
      guard.n_lit++;
    }
  }
  guard.retry_at = 0;
  /* The next guard reads it from systemd-logind anew. */
  guard.going_to_sleep = FALSE;
  queue_sync ();
}

/*
 * Locked. Sends the state as one record, never blocking: a full socket
 * leaves it dirty for the helper thread to send once there is room; any
 * other failure is reported, and not retried before the next change.
 */
static Delivery
send_state (gint * err)
{
  GString *state;
  Delivery delivery;
  gssize n;
  gint sent_err;

  if (guard.fd < 0)
    return NO_GUARD;
  state = compose_state ();
  do
    n = send (guard.fd, state->str, state->len, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  /* A record goes whole or not at all. */
  sent_err = n == (gssize) state->len ? 0 : n < 0 ? errno : EMSGSIZE;
  if (!sent_err) {
    GST_CAT_INFO (guard.cat, "told the torch LED guard: %.*s",
        (gint) state->len - 1, state->str);
    delivery = SENT;
  } else if (sent_err == EAGAIN || sent_err == EWOULDBLOCK) {
    GST_CAT_INFO (guard.cat, "the torch LED guard is not reading");
    delivery = FULL;
  } else if (sent_err == EPIPE || sent_err == ECONNRESET) {
    GST_CAT_INFO (guard.cat, "the torch LED guard is gone");
    lose_guard ();
    delivery = NO_GUARD;
  } else {
    GST_CAT_WARNING (guard.cat, "cannot tell the torch LED guard a state of "
        "%" G_GSIZE_FORMAT " bytes: %s", state->len, g_strerror (sent_err));
    delivery = FAILED;
  }
  if (err)
    *err = sent_err;
  guard.dirty = delivery == FULL || delivery == NO_GUARD;
  g_string_free (state, TRUE);
  return delivery;
}

/*
 * The guard that belongs to this plug-in: beside it as installed, or in
 * the build tree it comes from, wherever that tree was copied or linked
 * from; else where installing puts it.
 */
static const gchar *
guard_path (void)
{
  static const gchar *path = NULL;

  if (g_once_init_enter (&path)) {
    const gchar *relative[] = { TORCH_LED_GUARD_FROM_INSTALLED_PLUGIN,
      TORCH_LED_GUARD_FROM_BUILT_PLUGIN
    };
    gchar *found = NULL;
    Dl_info info;
    guint i;

    if (dladdr ((gpointer) guard_path, &info) && info.dli_fname) {
      gchar *real = realpath (info.dli_fname, NULL);
      gchar *dir = real ? g_path_get_dirname (real) : NULL;

      for (i = 0; dir && !found && i < G_N_ELEMENTS (relative); i++) {
        gchar *candidate = g_build_filename (dir, relative[i], NULL);

        if (g_file_test (candidate, G_FILE_TEST_IS_EXECUTABLE))
          found = candidate;
        else
          g_free (candidate);
      }
      g_free (dir);
      free (real);
    }
    g_once_init_leave (&path, found ? found :
        g_strdup (TORCH_LED_GUARD_INSTALLED));
  }
  return path;
}

/* Locked; returns the reason when it cannot start. */
static gchar *
spawn_guard (void)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  gchar *argv[] = { (gchar *) guard_path (), NULL };
  sigset_t held;
  gint fds[2], err;
  pid_t pid;

  if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
    return g_strdup_printf ("cannot make its socket: %s", g_strerror (errno));

  /* Nothing of ours but the socket: a guard holding, say, our bus
   * connection would keep our bus name alive after we died. */
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null",
      O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);
  /* A group of its own, out of reach of what stops or kills ours (Ctrl-C,
   * Ctrl-Z, kill -9 of the group). The signals that a session sends to
   * every process it has are held until the guard ignores them. */
  torch_led_guard_held_signals (&held);
  posix_spawnattr_init (&attributes);
  posix_spawnattr_setpgroup (&attributes, 0);
  posix_spawnattr_setsigmask (&attributes, &held);
  posix_spawnattr_setflags (&attributes,
      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  err = posix_spawn (&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy (&attributes);
  posix_spawn_file_actions_destroy (&actions);
  close (fds[1]);
  if (err) {
    close (fds[0]);
    return g_strdup_printf ("cannot run %s: %s", argv[0], g_strerror (err));
  }
  GST_CAT_INFO (guard.cat, "torch LED guard %d started", pid);
  guard.fd = fds[0];
  guard.generation++;
  guard.pid = pid;
  guard.dirty = TRUE;
  guard.failures = 0;
  /* The helper thread is to watch this socket, not the last one. */
  queue_sync ();
  return NULL;
}

/* Locked: a start failed; TRUE for the first of a streak. */
static gboolean
spawn_failed (void)
{
  guint delay = torch_led_backoff_ms (RETRY_FIRST_MS, RETRY_MAX_MS,
      guard.failures);

  guard.retry_at = g_get_monotonic_time () +
      delay * G_TIME_SPAN_MILLISECOND;
  return guard.failures++ == 0;
}

/* Locked; reaps the guards that are gone. Each closed its socket on its
 * way out, so the wait is short. */
static void
reap_dead (void)
{
  while (guard.dead->len > 0) {
    pid_t pid = g_array_index (guard.dead, pid_t, 0), reaped;
    gint status = 0;

    g_array_remove_index (guard.dead, 0);
    g_mutex_unlock (&guard.lock);
    do
      reaped = waitpid (pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    g_mutex_lock (&guard.lock);
    /* Not ours to reap when the process has SIGCHLD ignored. */
    if (reaped == pid && !(WIFEXITED (status) && WEXITSTATUS (status) == 0))
      GST_CAT_WARNING (guard.cat, "torch LED guard %d failed (wait status "
          "0x%x)%s", pid, status, something_guarded () ?
          "; starting another" : "");
    else
      GST_CAT_INFO (guard.cat, "torch LED guard %d stopped", pid);
  }
}

static gboolean pass_on_news (gpointer data);

/* Locked: the first element with something lit, else any. */
static GstElement *
any_owner (void)
{
  GPtrArray *lit = owners ();
  GstElement *owner = lit->len > 0 ? gst_object_ref (lit->pdata[0]) : NULL;
  GHashTableIter iter;
  gpointer value;

  g_ptr_array_unref (lit);
  g_hash_table_iter_init (&iter, guard.parts);
  while (!owner && g_hash_table_iter_next (&iter, NULL, &value))
    owner = g_weak_ref_get (&((Part *) value)->owner);
  return owner;
}

/* Locked: a message for @part's element, or with no part for the
 * process's. Takes @text. */
static void
notify (Part * part, GstMessageType type, gchar * text)
{
  Notice *notice = g_new0 (Notice, 1);

  notice->owner = part ? g_weak_ref_get (&part->owner) : any_owner ();
  notice->type = type;
  notice->text = text;
  g_ptr_array_add (guard.notices, notice);
}

/* Locked: a lighting failed; asked anew, the torch is tried again. */
static void
lighting_failed (TorchLedGuardEntry * entry)
{
  Part *part = g_hash_table_lookup (guard.parts, &entry->id);

  if (!part || !part->lit || part->wish != entry->wish)
    return;
  part->lit = part->out_pending = part->unsettled = FALSE;
  guard.n_lit--;
  notify (part, GST_MESSAGE_ERROR, g_steal_pointer (&entry->text));
  if (part->closed)
    g_hash_table_remove (guard.parts, &entry->id);
}

/* Locked: the guard put the torch out. */
static void
settled (guint64 id)
{
  Part *part = g_hash_table_lookup (guard.parts, &id);

  if (!part || part->lit)
    return;
  part->unsettled = FALSE;
  if (part->closed)
    g_hash_table_remove (guard.parts, &id);
  guard.dirty = TRUE;
  queue_sync ();
}

/* Locked: one record of the guard's. */
static void
take_reply (const gchar * record)
{
  TorchLedGuardEntry entry;
  GError *error = NULL;
  gboolean end;

  if (!torch_led_guard_parse (record, &entry, &end, &error) || end
      || entry.action == TORCH_LED_GUARD_LIT) {
    GST_CAT_WARNING (guard.cat, "ignoring a record of the torch LED guard: "
        "%s", error ? error->message : record);
    g_clear_error (&error);
    return;
  }
  switch (entry.action) {
    case TORCH_LED_GUARD_SLEEP:
    case TORCH_LED_GUARD_WAKE:
      guard.going_to_sleep = entry.action == TORCH_LED_GUARD_SLEEP;
      guard.sleep_news |= guard.going_to_sleep;
      if (!guard.going_to_sleep)
        GST_CAT_INFO (guard.cat, "the phone woke up");
      break;
    case TORCH_LED_GUARD_LOG:
      GST_CAT_INFO (guard.cat, "%s", entry.text);
      break;
    case TORCH_LED_GUARD_FAILED:
      lighting_failed (&entry);
      break;
    case TORCH_LED_GUARD_OUT:
      settled (entry.id);
      break;
    default:
      notify (entry.id ? g_hash_table_lookup (guard.parts, &entry.id) : NULL,
          GST_MESSAGE_WARNING, g_steal_pointer (&entry.text));
      break;
  }
  if (guard.sleep_news || guard.notices->len > 0)
    droid_helper_schedule (pass_on_news, NULL, NULL);
  torch_led_guard_entry_clear (&entry);
}

/* Locked: the guard's records; the end of its socket loses it. */
static void
read_replies (void)
{
  gchar record[TORCH_LED_GUARD_LINE_MAX + 1];
  gssize n;

  for (;;) {
    n = recv (guard.fd, record, sizeof record - 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    record[n] = '\0';
    if (n > 1 && record[n - 1] == '\n')
      record[n - 1] = '\0';
    take_reply (record);
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
    lose_guard ();
}

static void
post (Notice * notice)
{
  if (notice->type == GST_MESSAGE_ERROR)
    GST_CAT_ERROR (guard.cat, "%s", notice->text);
  else
    GST_CAT_WARNING (guard.cat, "%s", notice->text);
  if (notice->owner && notice->type == GST_MESSAGE_ERROR)
    GST_ELEMENT_ERROR (notice->owner, RESOURCE, WRITE, ("%s", notice->text),
        (NULL));
  else if (notice->owner)
    GST_ELEMENT_WARNING (notice->owner, RESOURCE, WRITE, ("%s",
            notice->text), (NULL));
  if (notice->owner)
    gst_object_unref (notice->owner);
  g_free (notice->text);
  g_free (notice);
}

/*
 * On the helper thread: the guard's errors and warnings go to their
 * elements; a sleep puts out every lit torch through its element, which
 * posts why.
 */
static gboolean
pass_on_news (gpointer data G_GNUC_UNUSED)
{
  GPtrArray *lit, *notices;
  gboolean sleep_news;
  guint i;

  g_mutex_lock (&guard.lock);
  sleep_news = guard.sleep_news;
  guard.sleep_news = FALSE;
  notices = g_steal_pointer (&guard.notices);
  guard.notices = g_ptr_array_new ();
  lit = owners ();
  g_mutex_unlock (&guard.lock);

  for (i = 0; i < notices->len; i++)
    post (notices->pdata[i]);
  if (sleep_news)
    GST_CAT_INFO (guard.cat, "the phone is going to sleep: putting out %u "
        "lit torch(es)", lit->len);
  for (i = 0; sleep_news && i < lit->len; i++)
    guard.on_sleep (lit->pdata[i]);
  g_ptr_array_unref (notices);
  g_ptr_array_unref (lit);
  return G_SOURCE_REMOVE;
}

static gboolean
on_socket (gint fd G_GNUC_UNUSED, GIOCondition condition G_GNUC_UNUSED,
    gpointer data)
{
  g_mutex_lock (&guard.lock);
  /* What is watched is still the guard's socket. */
  if (GPOINTER_TO_UINT (data) == guard.generation && guard.fd >= 0)
    read_replies ();
  g_mutex_unlock (&guard.lock);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_room (gint fd G_GNUC_UNUSED, GIOCondition condition G_GNUC_UNUSED,
    gpointer data G_GNUC_UNUSED)
{
  g_mutex_lock (&guard.lock);
  queue_sync ();
  /* Once: the sync watches for room again while the state is undelivered. */
  g_clear_pointer (&guard.room, g_source_unref);
  g_mutex_unlock (&guard.lock);
  return G_SOURCE_REMOVE;
}

static gboolean
on_retry (gpointer data G_GNUC_UNUSED)
{
  g_mutex_lock (&guard.lock);
  g_clear_pointer (&guard.retry, g_source_unref);
  queue_sync ();
  g_mutex_unlock (&guard.lock);
  return G_SOURCE_REMOVE;
}

static GSource *
attach (GSource * source, gpointer callback, gpointer data)
{
  g_source_set_callback (source, callback, data, NULL);
  g_source_attach (source, droid_helper_context ());
  return source;
}

/* Locked: the sources that the state calls for, and no others. */
static void
update_sources (gint64 now)
{
  static guint watched;

  if (guard.watch && (guard.fd < 0 || watched != guard.generation))
    drop_source (&guard.watch);
  if (guard.fd >= 0 && !guard.watch) {
    watched = guard.generation;
    guard.watch = attach (g_unix_fd_source_new (guard.fd,
            G_IO_IN | G_IO_HUP | G_IO_ERR), on_socket,
        GUINT_TO_POINTER (watched));
  }
  if (guard.fd < 0 || !guard.dirty)
    drop_source (&guard.room);
  else if (!guard.room)
    guard.room = attach (g_unix_fd_source_new (guard.fd, G_IO_OUT), on_room,
        NULL);
  if (guard.fd >= 0 || !something_guarded ())
    drop_source (&guard.retry);
  else if (!guard.retry)
    guard.retry = attach (g_timeout_source_new (MAX (1,
                (guard.retry_at - now) / G_TIME_SPAN_MILLISECOND)), on_retry,
        NULL);
}

/* Locked: the new guard has the torches asked out meanwhile as lit; now
 * they go out. TRUE when the state changed. */
static gboolean
settle_outs (void)
{
  GHashTableIter iter;
  gpointer value;
  gboolean changed = FALSE;

  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Part *part = value;

    if (!part->out_pending)
      continue;
    part->out_pending = part->lit = FALSE;
    guard.n_lit--;
    changed = TRUE;
  }
  return changed;
}

/*
 * On the helper thread: starts the guard when something is guarded and
 * none runs, at once when one died, with a back-off when starting fails;
 * sends the latest state when the socket has room again; reaps the guards
 * that are gone.
 */
static gboolean
run_sync (gpointer data G_GNUC_UNUSED)
{
  gint64 now;

  g_mutex_lock (&guard.lock);
  guard.sync_queued = FALSE;
  reap_dead ();
  now = g_get_monotonic_time ();
  if (guard.fd < 0 && something_guarded () && now >= guard.retry_at) {
    gchar *problem = spawn_guard ();

    if (problem) {
      /* Once per streak of failures, not at every retry. */
      GPtrArray *to = spawn_failed ()? owners () : NULL;

      update_sources (now);
      g_mutex_unlock (&guard.lock);
      if (to)
        warn (to, g_strdup_printf ("The torch LED guard cannot start (%s): "
                "should this process die, the torch stays lit. Retrying.",
                problem));
      else
        GST_CAT_INFO (guard.cat, "torch LED guard: %s", problem);
      g_free (problem);
      return G_SOURCE_REMOVE;
    }
  }
  if (guard.dirty)
    send_state (NULL);
  if (guard.fd >= 0 && !guard.dirty && settle_outs ())
    send_state (NULL);
  update_sources (now);
  g_mutex_unlock (&guard.lock);
  return G_SOURCE_REMOVE;
}

static void
init_once (GstDebugCategory * category, TorchGuardSleepFunc on_sleep)
{
  static gsize done = 0;

  if (g_once_init_enter (&done)) {
    guard.cat = category;
    guard.parts = g_hash_table_new_full (g_int64_hash, g_int64_equal, NULL,
        part_free);
    guard.dead = g_array_new (FALSE, FALSE, sizeof (pid_t));
    guard.notices = g_ptr_array_new ();
    guard.on_sleep = on_sleep;
    g_once_init_leave (&done, 1);
  }
}

/*
 * Locked: for a lighting, the guard runs and the state is in its socket
 * before this returns, or in the helper's hands when the socket is full;
 * else the error says why not. Without the helper thread no guard is
 * started, since nobody would reap or replace it.
 */
static gchar *
deliver_now (gchar ** warning)
{
  gchar *problem = droid_helper_start (), *error = NULL;
  Delivery delivery = NO_GUARD;
  gint err = 0;

  /* Twice: the guard may turn out to be gone. */
  if (!problem && guard.fd >= 0)
    delivery = send_state (&err);
  if (!problem && delivery == NO_GUARD) {
    problem = spawn_guard ();
    if (problem)
      spawn_failed ();
    else
      delivery = send_state (&err);
  }
  if (problem)
    error = g_strdup_printf ("The torch LED guard cannot start (%s): the "
        "torch cannot light.", problem);
  else if (delivery == FULL)
    *warning = g_strdup ("The torch LED guard is not reading: the torch "
        "lights once it does.");
  else if (delivery != SENT)
    error = g_strdup_printf ("The torch LED guard cannot be told to light "
        "the torch (%s).", g_strerror (err));
  if (guard.dirty || guard.dead->len > 0 || (guard.fd < 0
          && something_guarded ()))
    queue_sync ();
  g_free (problem);
  return error;
}

/* Locked: sends what it can now, and leaves the rest to the helper. */
static gchar *
commit (void)
{
  gchar *problem = droid_helper_start (), *warning = NULL;

  if (guard.fd >= 0)
    send_state (NULL);
  if (guard.dirty || guard.dead->len > 0 || (guard.fd < 0
          && something_guarded ()))
    queue_sync ();
  if (problem && something_guarded ())
    warning = g_strdup_printf ("The torch LED guard cannot start (%s): "
        "should this process die, the torch stays lit. Trying again at the "
        "next change.", problem);
  else if (problem)
    GST_CAT_INFO (guard.cat, "torch LED guard: %s", problem);
  g_free (problem);
  return warning;
}

guint64
torch_guard_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, const gchar * led_path)
{
  Part *part = g_new0 (Part, 1);
  GPtrArray *to;
  gchar *problem;

  init_once (category, on_sleep);
  g_weak_ref_init (&part->owner, owner);
  part->led_path = led_path && *led_path ? g_strdup (led_path) : NULL;
  g_mutex_lock (&guard.lock);
  part->id = ++guard.last_id;
  g_hash_table_insert (guard.parts, &part->id, part);
  g_mutex_unlock (&guard.lock);

  problem = droid_helper_start ();
  if (problem) {
    to = g_ptr_array_new_with_free_func (gst_object_unref);
    g_ptr_array_add (to, gst_object_ref (owner));
    warn (to, g_strdup_printf ("The torch LED guard cannot start (%s): the "
            "torch cannot light until it can.", problem));
    g_free (problem);
  }
  return part->id;
}

/* Locked: asks for the torch lit; FALSE with why when the guard cannot be
 * told. */
static gboolean
ask_lit (Part * part, gchar ** warning, GError ** error)
{
  gboolean unsettled = part->unsettled;
  gchar *problem;

  if (guard.n_lit + 1 > TORCH_LED_GUARD_ENTRIES_MAX) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "Could not light "
        "the torch: the torch LED guard would have to light %u torches of "
        "this process, and it lights at most %u", guard.n_lit + 1,
        TORCH_LED_GUARD_ENTRIES_MAX);
    return FALSE;
  }
  part->lit = part->unsettled = TRUE;
  part->wish = ++guard.last_wish;
  guard.n_lit++;
  problem = deliver_now (warning);
  if (!problem)
    return TRUE;
  part->lit = FALSE;
  part->unsettled = unsettled;
  guard.n_lit--;
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, problem);
  g_free (problem);
  return FALSE;
}

gboolean
torch_guard_ask (guint64 id, gboolean lit, gchar ** warning, GError ** error)
{
  gboolean asked = TRUE;
  Part *part;

  *warning = NULL;
  g_mutex_lock (&guard.lock);
  part = g_hash_table_lookup (guard.parts, &id);
  if (lit && part->out_pending) {
    part->out_pending = FALSE;
  } else if (lit && !part->lit) {
    asked = ask_lit (part, warning, error);
  } else if (!lit && part->lit && guard.fd < 0) {
    part->out_pending = TRUE;
  } else if (!lit && part->lit) {
    part->lit = FALSE;
    guard.n_lit--;
    *warning = commit ();
  }
  g_mutex_unlock (&guard.lock);
  return asked;
}

void
torch_guard_close (guint64 id)
{
  gchar *warning = NULL;
  Part *part;

  torch_guard_ask (id, FALSE, &warning, NULL);
  g_mutex_lock (&guard.lock);
  part = g_hash_table_lookup (guard.parts, &id);
  part->closed = TRUE;
  if (!part->unsettled)
    g_hash_table_remove (guard.parts, &id);
  g_mutex_unlock (&guard.lock);
  if (warning)
    GST_CAT_WARNING (guard.cat, "%s", warning);
  g_free (warning);
}

gboolean
torch_guard_going_to_sleep (void)
{
  gboolean going;

  g_mutex_lock (&guard.lock);
  going = guard.going_to_sleep;
  g_mutex_unlock (&guard.lock);
  return going;
}
