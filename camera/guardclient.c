/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dladdr, realpath, and closing the guard's inherited descriptors. */
#define _GNU_SOURCE

#include "guardclient.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "torchled.h"

#define RETRY_FIRST_MS 500
#define RETRY_MAX_MS (60 * 1000)

extern char **environ;

typedef struct
{
  GWeakRef owner;
  gchar *lines;
} Part;

/*
 * Everything under lock. Lock order: a torch's lock, then this one; never
 * held while posting a message.
 */
static struct
{
  GMutex lock;
  GstDebugCategory *cat;
  /* key → Part: what each torch has lit or failed to put out. */
  GHashTable *parts;
  /* Put-outs that failed, of torches gone since. */
  GString *handed_over;
  GThread *thread;
  gint wake;
  /* Our end of the guard's socket, or -1. */
  gint fd;
  /* The guard's end, until it runs: what is said before waits in it. */
  gint peer;
  pid_t pid;
  /* The latest state has not reached the guard yet. */
  gboolean dirty;
  guint failures;
  gint64 retry_at;
} guard = { .fd = -1, .peer = -1, .wake = -1 };

static void
part_free (gpointer data)
{
  Part *part = data;

  g_weak_ref_clear (&part->owner);
  g_free (part->lines);
  g_free (part);
}

/* Locked. */
static gboolean
something_guarded (void)
{
  return g_hash_table_size (guard.parts) > 0 || guard.handed_over->len > 0;
}

/* Locked: the whole state, as the guard reads it. */
static GString *
compose_state (void)
{
  GString *state = g_string_new (guard.handed_over->str);
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value))
    g_string_append (state, ((Part *) value)->lines);
  torch_led_guard_append_end (state);
  return state;
}

/* Locked: every owner still around, to post warnings on. */
static GPtrArray *
owners (void)
{
  GPtrArray *found = g_ptr_array_new_with_free_func (gst_object_unref);
  GHashTableIter iter;
  gpointer value;

  g_hash_table_iter_init (&iter, guard.parts);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    GstElement *owner = g_weak_ref_get (&((Part *) value)->owner);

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

/*
 * Locked. Never blocks: what does not go now stays dirty, for the helper
 * thread to send once the guard reads again, or to a new guard.
 */
static void
send_state (void)
{
  GString *state;
  gssize n;

  if (guard.fd < 0)
    return;
  state = compose_state ();
  do
    n = send (guard.fd, state->str, state->len, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  guard.dirty = n != (gssize) state->len;
  if (!guard.dirty)
    GST_CAT_INFO (guard.cat, "told the torch LED guard: %.*s",
        (gint) state->len - 1, state->str);
  else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    GST_CAT_INFO (guard.cat, "the torch LED guard is not reading yet");
  else
    GST_CAT_INFO (guard.cat, "the torch LED guard is gone (%s)",
        n < 0 ? g_strerror (errno) : "short send");
  g_string_free (state, TRUE);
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

/*
 * Locked. Made on whichever thread first has something to say, so that the
 * state is there for the guard however late it starts.
 */
static gchar *
open_socket (void)
{
  gint fds[2];

  if (guard.fd >= 0)
    return NULL;
  if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
    return g_strdup_printf ("cannot make its socket: %s", g_strerror (errno));
  guard.fd = fds[0];
  guard.peer = fds[1];
  send_state ();
  return NULL;
}

/* Locked; returns the reason when it cannot start. */
static gchar *
spawn_guard (void)
{
  gchar *argv[] = { (gchar *) guard_path (), NULL };
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  sigset_t held;
  gchar *problem;
  gint err;
  pid_t pid;

  problem = open_socket ();
  if (problem)
    return problem;

  /* Nothing of ours but the socket: a guard holding, say, our bus
   * connection would keep our bus name alive after we died. */
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, guard.peer, STDIN_FILENO);
  posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null",
      O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);
  /* A group of its own, out of reach of what stops or kills ours (Ctrl-C,
   * Ctrl-Z, kill -9 of the group). The signals that a session sends to
   * every process it has are held until the guard ignores them. */
  sigemptyset (&held);
  sigaddset (&held, SIGINT);
  sigaddset (&held, SIGTERM);
  sigaddset (&held, SIGHUP);
  sigaddset (&held, SIGQUIT);
  posix_spawnattr_init (&attributes);
  posix_spawnattr_setpgroup (&attributes, 0);
  posix_spawnattr_setsigmask (&attributes, &held);
  posix_spawnattr_setflags (&attributes,
      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  err = posix_spawn (&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy (&attributes);
  posix_spawn_file_actions_destroy (&actions);
  if (err)
    return g_strdup_printf ("cannot run %s: %s", argv[0], g_strerror (err));
  GST_CAT_INFO (guard.cat, "torch LED guard %d started", pid);
  close (guard.peer);
  guard.peer = -1;
  guard.pid = pid;
  guard.failures = 0;
  return NULL;
}

/* Locked; the guard closed its end: reap it. */
static void
bury_guard (void)
{
  pid_t pid = guard.pid, reaped;
  gint status = 0;

  close (guard.fd);
  guard.fd = -1;
  guard.dirty = TRUE;
  /* Its end closes as it exits, so this wait is short. */
  g_mutex_unlock (&guard.lock);
  do
    reaped = waitpid (pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  g_mutex_lock (&guard.lock);
  /* Not ours to reap when the process has SIGCHLD ignored. */
  if (reaped == pid && !(WIFEXITED (status) && WEXITSTATUS (status) == 0))
    GST_CAT_WARNING (guard.cat, "torch LED guard %d failed (wait status "
        "0x%x)%s", pid, status, something_guarded () ? "; starting another" :
        "");
  else
    GST_CAT_INFO (guard.cat, "torch LED guard %d stopped", pid);
}

/*
 * Starts the guard once there is something to guard, starts it again at
 * once when it dies with something lit, retries with a back-off when it
 * cannot start, and sends the latest state when the socket has room again.
 */
static gpointer
watch_guard (gpointer data G_GNUC_UNUSED)
{
  g_mutex_lock (&guard.lock);
  for (;;) {
    struct pollfd fds[2] = { {guard.wake, POLLIN, 0}, {-1, 0, 0} };
    gint64 now = g_get_monotonic_time ();
    gint timeout = -1;
    guint64 count;

    if ((guard.fd < 0 || guard.peer >= 0) && something_guarded ()
        && now >= guard.retry_at) {
      gchar *problem = spawn_guard ();

      if (problem) {
        guint delay = MIN (RETRY_MAX_MS, RETRY_FIRST_MS << MIN (guard.failures,
                16));
        GPtrArray *to = guard.failures++ ? NULL : owners ();

        guard.retry_at = now + delay * G_TIME_SPAN_MILLISECOND;
        g_mutex_unlock (&guard.lock);
        /* Once per streak of failures, not at every retry. */
        if (to)
          warn (to, g_strdup_printf ("The torch LED guard cannot start (%s): "
                  "should this process die, the torch stays lit. Retrying.",
                  problem));
        else
          GST_CAT_INFO (guard.cat, "torch LED guard: %s", problem);
        g_free (problem);
        g_mutex_lock (&guard.lock);
        continue;
      }
    }
    if (guard.fd >= 0 && guard.dirty)
      send_state ();

    if (guard.fd >= 0 && guard.peer < 0) {
      fds[1].fd = guard.fd;
      fds[1].events = guard.dirty ? POLLOUT : 0;
    } else if (something_guarded ()) {
      timeout = MAX (1, (guard.retry_at - now) / G_TIME_SPAN_MILLISECOND);
    }
    g_mutex_unlock (&guard.lock);
    while (poll (fds, 2, timeout) < 0 && errno == EINTR);
    g_mutex_lock (&guard.lock);

    if (fds[0].revents & POLLIN)
      while (read (guard.wake, &count, sizeof count) < 0 && errno == EINTR);
    if (guard.fd >= 0 && fds[1].fd == guard.fd
        && fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      bury_guard ();
      guard.retry_at = 0;
    }
  }
  return NULL;
}

/* Locked. */
static void
wake_watcher (void)
{
  guint64 one = 1;

  if (guard.wake >= 0)
    while (write (guard.wake, &one, sizeof one) < 0 && errno == EINTR);
}

/* Locked; returns the reason when the helper thread cannot start. */
static gchar *
start_watcher (void)
{
  GError *error = NULL;
  gchar *problem;

  if (guard.thread)
    return NULL;
  if (guard.wake < 0)
    guard.wake = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (guard.wake < 0)
    return g_strdup_printf ("no event descriptor: %s", g_strerror (errno));
  guard.thread = g_thread_try_new ("torch-led-guard", watch_guard, NULL,
      &error);
  if (guard.thread)
    return NULL;
  problem = g_strdup_printf ("no thread to run it: %s", error->message);
  g_error_free (error);
  return problem;
}

static void
init_once (GstDebugCategory * category)
{
  static gsize done = 0;

  if (g_once_init_enter (&done)) {
    guard.cat = category;
    guard.parts = g_hash_table_new_full (NULL, NULL, NULL, part_free);
    guard.handed_over = g_string_new (NULL);
    g_once_init_leave (&done, 1);
  }
}

/* Locked, then unlocks; returns a warning, if any. */
static gchar *
commit (void)
{
  gchar *problem = start_watcher ();
  gchar *no_socket = NULL, *warning = NULL;

  if (guard.fd >= 0)
    send_state ();
  else if (something_guarded ())
    no_socket = open_socket ();
  if (no_socket)
    GST_CAT_INFO (guard.cat, "torch LED guard: %s", no_socket);
  g_free (no_socket);
  if (guard.peer >= 0 || guard.dirty)
    wake_watcher ();
  if (problem && something_guarded ())
    warning = g_strdup_printf ("The torch LED guard cannot start (%s): "
        "should this process die, the torch stays lit. Trying again at the "
        "next change.", problem);
  else if (problem)
    GST_CAT_INFO (guard.cat, "torch LED guard: %s", problem);
  g_mutex_unlock (&guard.lock);
  g_free (problem);
  return warning;
}

void
torch_guard_prepare (GstElement * owner, GstDebugCategory * category)
{
  GPtrArray *to;
  gchar *problem;

  init_once (category);
  g_mutex_lock (&guard.lock);
  problem = start_watcher ();
  g_mutex_unlock (&guard.lock);
  if (!problem)
    return;
  to = g_ptr_array_new_with_free_func (gst_object_unref);
  g_ptr_array_add (to, gst_object_ref (owner));
  warn (to, g_strdup_printf ("The torch LED guard cannot start (%s): should "
          "this process die while the torch is lit, it stays lit.", problem));
  g_free (problem);
}

gchar *
torch_guard_set_part (gconstpointer key, GstElement * owner,
    const gchar * lines)
{
  Part *part;

  g_mutex_lock (&guard.lock);
  if (!lines || !*lines) {
    g_hash_table_remove (guard.parts, key);
  } else {
    part = g_new0 (Part, 1);
    g_weak_ref_init (&part->owner, owner);
    part->lines = g_strdup (lines);
    g_hash_table_insert (guard.parts, (gpointer) key, part);
  }
  return commit ();
}

void
torch_guard_hand_over (gconstpointer key, const gchar * lines)
{
  gchar *warning;

  g_mutex_lock (&guard.lock);
  g_hash_table_remove (guard.parts, key);
  if (lines) {
    gchar **each = g_strsplit (lines, "\n", -1);
    guint i;

    for (i = 0; each[i]; i++) {
      gchar *line = g_strdup_printf ("%s\n", each[i]);

      /* Whole lines, once each. */
      if (*each[i] && !g_str_has_prefix (guard.handed_over->str, line)) {
        gchar *inside = g_strconcat ("\n", line, NULL);

        if (!strstr (guard.handed_over->str, inside))
          g_string_append (guard.handed_over, line);
        g_free (inside);
      }
      g_free (line);
    }
    g_strfreev (each);
  }
  /* Its owner is gone: nobody to tell but the log. */
  warning = commit ();
  if (warning)
    GST_CAT_WARNING (guard.cat, "%s", warning);
  g_free (warning);
}
