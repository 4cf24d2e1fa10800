/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dladdr, realpath, and closing the guard's inherited descriptors. */
#define _GNU_SOURCE

#include "droidtorch.h"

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

/* The element's one torch, as the guard numbers it. */
#define TORCH_ID 1
#define RETRY_FIRST_MS 500
#define RETRY_MAX_MS (60 * 1000)

extern char **environ;

struct _DroidTorch
{
  GstElement *owner;
  GstDebugCategory *cat;
  DroidTorchSleepFunc on_sleep;
  /* Set by the first check, before the thread runs. */
  gchar *guard_path;
  /* Hears the guard from READY to NULL; wake_fd wakes it: something to
   * deliver, or time to stop. */
  GThread *thread;
  gint wake_fd;

  /* Everything below under the lock, never held while posting. */
  GMutex lock;
  /* TORCH_LED_PATH, as the last check found it. */
  gchar *led_path;
  /* Our end of the guard's socket, or -1. */
  gint fd;
  /* Some guard ran: one that died may have left the torch lit. */
  gboolean started;
  /* In the state told to the guard, as this wish. */
  gboolean lit;
  guint64 wish;
  /* Lit by the guard, or maybe: until it says the torch is out. */
  gboolean unsettled;
  /* Asked out while no guard runs since one died with it maybe lit: the
   * next guard lights it first, since nothing else knows it lit, then puts
   * it out. */
  gboolean out_pending;
  /* The state has not reached the guard yet. */
  gboolean dirty;
  gboolean asleep;
  /* The thread ends at once, or once the guard has answered everything;
   * and it has ended. */
  gboolean stopping;
  gboolean closing;
  gboolean ended;
  gboolean exited;
  /* Freed while the thread still ran: the thread frees it as it ends. */
  gboolean free_on_exit;
  guint failures;
  gint64 retry_at;
};

/* A message for the element, posted once the lock is let go. */
typedef struct
{
  GstMessageType type;
  gchar *text;
} Notice;

typedef enum
{
  SENT,
  FULL,
  GONE,
  FAILED,
} Delivery;

DroidTorch *
droid_torch_new (GstElement * owner, GstDebugCategory * category,
    DroidTorchSleepFunc on_sleep)
{
  DroidTorch *torch = g_new0 (DroidTorch, 1);

  torch->owner = owner;
  torch->cat = category;
  torch->on_sleep = on_sleep;
  torch->fd = -1;
  torch->wake_fd = -1;
  g_mutex_init (&torch->lock);
  return torch;
}

/* Fails as the guard's lighting would, before anything is asked. */
static gboolean
check_leds (GstDebugCategory * category, const gchar * led_path,
    GError ** error)
{
  TorchLedSet *set = torch_led_set_find (error);
  gboolean usable = set != NULL;
  guint i;

  if (set && set->n_leds > TORCH_LED_MAX) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Too many "
        "torch LEDs: %u are chosen, and a torch drives at most %u. Set "
        "TORCH_LED_PATH to the one that lights the torch.", set->n_leds,
        TORCH_LED_MAX);
    usable = FALSE;
  }
  for (i = 0; usable && i < set->n_leds; i++) {
    const TorchLedInfo *led = &set->leds[i];
    GError *denied = NULL;
    gboolean via_logind = !torch_led_attr_writable (led->dir, "brightness",
        &denied);

    GST_CAT_INFO (category, "LED %s at %s, max_brightness %u%s: %s",
        led->name, led->dir, led->max_brightness,
        via_logind ? ", through systemd-logind" : "", led->why);
    if (via_logind && !g_error_matches (denied, G_IO_ERROR,
            G_IO_ERROR_PERMISSION_DENIED)) {
      g_propagate_prefixed_error (error, g_steal_pointer (&denied),
          "No usable torch LED at %s: ", led->dir);
      usable = FALSE;
    }
    g_clear_error (&denied);
  }
  if (set)
    torch_led_set_free (set);
  if (usable && led_path && *led_path && !torch_led_guard_dir_fits (led_path,
          error))
    usable = FALSE;
  return usable;
}

/*
 * The guard that belongs to this plug-in: beside it as installed, or in
 * the build tree it comes from, wherever that tree was copied or linked
 * from; else where installing puts it.
 */
static gchar *
find_guard (void)
{
  const gchar *relative[] = { TORCH_LED_GUARD_FROM_INSTALLED_PLUGIN,
    TORCH_LED_GUARD_FROM_BUILT_PLUGIN
  };
  gchar *found = NULL, *real, *dir;
  Dl_info info;
  guint i;

  if (!dladdr ((gpointer) find_guard, &info) || !info.dli_fname)
    return g_strdup (TORCH_LED_GUARD_INSTALLED);
  real = realpath (info.dli_fname, NULL);
  dir = real ? g_path_get_dirname (real) : NULL;
  for (i = 0; dir && !found && i < G_N_ELEMENTS (relative); i++) {
    gchar *candidate = g_build_filename (dir, relative[i], NULL);

    if (g_file_test (candidate, G_FILE_TEST_IS_EXECUTABLE))
      found = candidate;
    else
      g_free (candidate);
  }
  g_free (dir);
  free (real);
  return found ? found : g_strdup (TORCH_LED_GUARD_INSTALLED);
}

gboolean
droid_torch_check (DroidTorch * torch, GError ** error)
{
  const gchar *led_path = g_getenv ("TORCH_LED_PATH");

  if (!check_leds (torch->cat, led_path, error))
    return FALSE;
  /* The thread may still be sending the last state. */
  g_mutex_lock (&torch->lock);
  g_free (torch->led_path);
  torch->led_path = led_path && *led_path ? g_strdup (led_path) : NULL;
  g_mutex_unlock (&torch->lock);
  if (!torch->guard_path)
    torch->guard_path = find_guard ();
  if (access (torch->guard_path, X_OK) < 0) {
    gint err = errno;

    g_set_error (error, G_IO_ERROR, g_io_error_from_errno (err), "The torch "
        "LED guard cannot start (cannot run %s: %s): the torch cannot light.",
        torch->guard_path, g_strerror (err));
    return FALSE;
  }
  return TRUE;
}

static void
notify (GPtrArray * notices, GstMessageType type, gchar * text)
{
  Notice *notice = g_new (Notice, 1);

  notice->type = type;
  notice->text = text;
  g_ptr_array_add (notices, notice);
}

/* Unlocked, holding a reference to @owner. */
static void
post (DroidTorch * torch, GstElement * owner, GPtrArray * notices)
{
  guint i;

  for (i = 0; i < notices->len; i++) {
    Notice *notice = notices->pdata[i];

    if (notice->type == GST_MESSAGE_ERROR) {
      GST_CAT_ERROR_OBJECT (torch->cat, owner, "%s", notice->text);
      GST_ELEMENT_ERROR (owner, RESOURCE, WRITE, ("%s", notice->text),
          (NULL));
    } else {
      GST_CAT_WARNING_OBJECT (torch->cat, owner, "%s", notice->text);
      GST_ELEMENT_WARNING (owner, RESOURCE, WRITE, ("%s", notice->text),
          (NULL));
    }
  }
}

static void
notice_free (gpointer data)
{
  Notice *notice = data;

  g_free (notice->text);
  g_free (notice);
}

/*
 * Unlocked: posts the messages, and tells the element of a sleep, unless
 * it is being dropped. Whoever lets go of the element last drops it, this
 * thread too: FALSE once the thread is to end.
 */
static gboolean
tell (DroidTorch * torch, GPtrArray * notices, gboolean slept)
{
  GstElement *owner = NULL;
  gboolean going_on;

  g_mutex_lock (&torch->lock);
  if (torch->owner && (notices->len > 0 || slept))
    owner = gst_object_ref (torch->owner);
  g_mutex_unlock (&torch->lock);
  if (owner) {
    post (torch, owner, notices);
    if (slept)
      torch->on_sleep (owner);
    gst_object_unref (owner);
  }
  g_ptr_array_unref (notices);
  g_mutex_lock (&torch->lock);
  going_on = !torch->stopping;
  g_mutex_unlock (&torch->lock);
  return going_on;
}

static void
wake (DroidTorch * torch)
{
  if (torch->wake_fd >= 0)
    eventfd_write (torch->wake_fd, 1);
}

/* Locked: the guard's end closed. The next guard reads the sleep from
 * systemd-logind anew. */
static void
lose_guard (DroidTorch * torch)
{
  GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "the torch LED guard is "
      "gone");
  close (torch->fd);
  torch->fd = -1;
  if (torch->unsettled && !torch->lit)
    torch->lit = torch->out_pending = TRUE;
  torch->dirty = TRUE;
  torch->asleep = FALSE;
  torch->retry_at = 0;
}

/*
 * Locked. Sends the state as one record, never blocking: a full socket
 * leaves it for the torch's thread to send once there is room.
 */
static Delivery
send_state (DroidTorch * torch, gint * err)
{
  GString *state = g_string_new (NULL);
  TorchLedGuardEntry entry = { 0 };
  gssize n;

  if (torch->lit) {
    entry.action = TORCH_LED_GUARD_LIT;
    entry.id = TORCH_ID;
    entry.wish = torch->wish;
    entry.dir = torch->led_path;
    torch_led_guard_append (state, &entry);
  }
  torch_led_guard_append_end (state);
  do
    n = send (torch->fd, state->str, state->len, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  /* A record goes whole or not at all. */
  *err = n == (gssize) state->len ? 0 : n < 0 ? errno : EMSGSIZE;
  torch->dirty = *err == EAGAIN || *err == EWOULDBLOCK;
  if (!*err)
    GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "told the torch LED "
        "guard: %.*s", (gint) state->len - 1, state->str);
  g_string_free (state, TRUE);
  if (!*err)
    return SENT;
  if (torch->dirty)
    return FULL;
  if (*err == EPIPE || *err == ECONNRESET)
    return GONE;
  return FAILED;
}

/* Locked, on the caller's thread: a socket write at most. */
static gboolean
ask (DroidTorch * torch, gboolean lighting, GError ** error,
    gchar ** warning)
{
  Delivery delivery = GONE;
  gint err = 0;

  if (torch->fd >= 0)
    delivery = send_state (torch, &err);
  if (delivery == FAILED && lighting) {
    g_set_error (error, G_IO_ERROR, g_io_error_from_errno (err), "The torch "
        "LED guard cannot be told to light the torch (%s).", g_strerror (err));
    return FALSE;
  }
  if (delivery == FAILED)
    GST_CAT_WARNING_OBJECT (torch->cat, torch->owner, "cannot tell the torch "
        "LED guard the state: %s", g_strerror (err));
  if (delivery == FULL && lighting)
    *warning = g_strdup ("The torch LED guard is not reading: the torch "
        "lights once it does.");
  /* The torch's thread starts a guard, or sends once there is room. */
  if (delivery == GONE || delivery == FULL) {
    torch->dirty = TRUE;
    wake (torch);
  }
  return TRUE;
}

gboolean
droid_torch_set_lit (DroidTorch * torch, gboolean lit)
{
  GError *error = NULL;
  gchar *warning = NULL;
  gboolean asked = TRUE;

  g_mutex_lock (&torch->lock);
  if (lit && torch->out_pending) {
    torch->out_pending = FALSE;
  } else if (lit && !torch->lit) {
    torch->lit = torch->unsettled = TRUE;
    torch->wish++;
    asked = ask (torch, TRUE, &error, &warning);
    if (!asked)
      torch->lit = FALSE;
  } else if (!lit && torch->lit && torch->fd < 0 && torch->started) {
    torch->out_pending = TRUE;
  } else if (!lit && torch->lit) {
    torch->lit = FALSE;
    ask (torch, FALSE, NULL, NULL);
  }
  g_mutex_unlock (&torch->lock);

  if (warning) {
    GST_CAT_WARNING_OBJECT (torch->cat, torch->owner, "%s", warning);
    GST_ELEMENT_WARNING (torch->owner, RESOURCE, WRITE, ("%s", warning),
        (NULL));
    g_free (warning);
  }
  if (asked)
    return TRUE;
  GST_CAT_ERROR_OBJECT (torch->cat, torch->owner, "%s", error->message);
  GST_ELEMENT_ERROR (torch->owner, RESOURCE, WRITE, ("%s", error->message),
      (NULL));
  g_error_free (error);
  return FALSE;
}

gboolean
droid_torch_going_to_sleep (DroidTorch * torch)
{
  gboolean going;

  g_mutex_lock (&torch->lock);
  going = torch->asleep;
  g_mutex_unlock (&torch->lock);
  return going;
}

/*
 * The guard, with stdin @end, the far end of a socket that only we hold.
 * It leaves its first process at once, which is reaped here, so that it is
 * nobody's child to wait for and outlives us to put out what we left lit.
 * Returns why not, or NULL.
 */
static gchar *
spawn_guard (const gchar * path, gint end)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  gchar *argv[] = { (gchar *) path, NULL };
  sigset_t held;
  gint err, status = 0;
  pid_t pid;

  /* Nothing of ours but the socket: a guard holding, say, our bus
   * connection would keep our bus name alive after we died. */
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, end, STDIN_FILENO);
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
  err = posix_spawn (&pid, path, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy (&attributes);
  posix_spawn_file_actions_destroy (&actions);
  if (err)
    return g_strdup_printf ("cannot run %s: %s", path, g_strerror (err));
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    return g_strdup_printf ("%s failed (wait status 0x%x)", path, status);
  return NULL;
}

/* Locked: a guard could not start. The first one lit nothing yet; while a
 * dead one may have left the torch lit, starting is retried. */
static void
start_failed (DroidTorch * torch, gchar * problem, GPtrArray * notices)
{
  guint delay = torch_led_backoff_ms (RETRY_FIRST_MS, RETRY_MAX_MS,
      torch->failures);

  if (!torch->started) {
    torch->lit = torch->unsettled = torch->dirty = FALSE;
    notify (notices, GST_MESSAGE_ERROR, g_strdup_printf ("The torch LED "
            "guard cannot start (%s): the torch cannot light.", problem));
  } else if (torch->failures == 0) {
    notify (notices, GST_MESSAGE_WARNING, g_strdup_printf ("The torch LED "
            "guard cannot start (%s): should this process die, the torch "
            "stays lit. Retrying.", problem));
  } else {
    GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "torch LED guard: %s",
        problem);
  }
  torch->failures++;
  torch->retry_at = g_get_monotonic_time () +
      delay * G_TIME_SPAN_MILLISECOND;
  g_free (problem);
}

/* Locked: a guard is called for and due to be started. */
static gboolean
guard_due (DroidTorch * torch, gint * timeout)
{
  gint64 now = g_get_monotonic_time ();

  if (torch->fd >= 0 || !torch->lit)
    return FALSE;
  if (now >= torch->retry_at)
    return TRUE;
  *timeout = MAX (1, (torch->retry_at - now) / G_TIME_SPAN_MILLISECOND);
  return FALSE;
}

/* Locked: sends what is undelivered; once a new guard has the torch
 * asked out meanwhile as lit, it goes out. */
static void
catch_up (DroidTorch * torch, GPtrArray * notices)
{
  gint err = 0;

  if (torch->fd >= 0 && torch->dirty && send_state (torch, &err) == GONE)
    lose_guard (torch);
  if (torch->fd >= 0 && !torch->dirty && torch->out_pending) {
    torch->out_pending = torch->lit = FALSE;
    if (send_state (torch, &err) == GONE)
      lose_guard (torch);
  }
  if (torch->fd >= 0 && err && !torch->dirty)
    notify (notices, GST_MESSAGE_WARNING, g_strdup_printf ("Cannot tell the "
            "torch LED guard the state (%s).", g_strerror (err)));
}

/*
 * On the torch's thread: starts the guard when one is due. The state is in
 * its socket before it runs, so that it is carried out even if we die
 * while it starts.
 */
static void
start_guard (DroidTorch * torch, GPtrArray * notices)
{
  gchar *problem = NULL;
  gint fds[2];

  if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
    problem = g_strdup_printf ("cannot make its socket: %s",
        g_strerror (errno));
    g_mutex_lock (&torch->lock);
    start_failed (torch, problem, notices);
    g_mutex_unlock (&torch->lock);
    return;
  }
  g_mutex_lock (&torch->lock);
  torch->fd = fds[0];
  torch->dirty = TRUE;
  catch_up (torch, notices);
  g_mutex_unlock (&torch->lock);

  problem = spawn_guard (torch->guard_path, fds[1]);
  close (fds[1]);
  g_mutex_lock (&torch->lock);
  if (problem) {
    /* What the socket held is lost: the torch may still be lit by the
     * guard that died. */
    lose_guard (torch);
    start_failed (torch, problem, notices);
  } else {
    GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "torch LED guard started");
    torch->started = TRUE;
    torch->failures = 0;
  }
  g_mutex_unlock (&torch->lock);
}

/* Locked: one record of the guard's; TRUE when it put the torch out for a
 * sleep. */
static gboolean
take_reply (DroidTorch * torch, const gchar * record, GPtrArray * notices)
{
  TorchLedGuardEntry entry;
  GError *error = NULL;
  gboolean end, slept = FALSE;

  if (!torch_led_guard_parse (record, &entry, &end, &error) || end
      || entry.action == TORCH_LED_GUARD_LIT) {
    GST_CAT_WARNING_OBJECT (torch->cat, torch->owner, "ignoring a record of "
        "the torch LED guard: %s", error ? error->message : record);
    g_clear_error (&error);
    return FALSE;
  }
  switch (entry.action) {
    case TORCH_LED_GUARD_SLEEP:
    case TORCH_LED_GUARD_WAKE:
      torch->asleep = entry.action == TORCH_LED_GUARD_SLEEP;
      slept = torch->asleep && torch->lit;
      if (!torch->asleep)
        GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "the phone woke up");
      break;
    case TORCH_LED_GUARD_LOG:
      GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "%s", entry.text);
      break;
    case TORCH_LED_GUARD_FAILED:
      /* A lighting refused for a sleep is posted as the sleep. */
      if (!torch->lit || entry.wish != torch->wish || torch->asleep)
        break;
      torch->lit = torch->unsettled = torch->out_pending = FALSE;
      notify (notices, GST_MESSAGE_ERROR, g_steal_pointer (&entry.text));
      break;
    case TORCH_LED_GUARD_OUT:
      torch->unsettled = torch->unsettled && torch->lit;
      break;
    default:
      notify (notices, GST_MESSAGE_WARNING, g_steal_pointer (&entry.text));
      break;
  }
  torch_led_guard_entry_clear (&entry);
  return slept;
}

/* Locked: the guard's records; the end of its socket loses it. */
static gboolean
read_replies (DroidTorch * torch, GPtrArray * notices)
{
  gchar record[TORCH_LED_GUARD_LINE_MAX + 1];
  gboolean slept = FALSE;
  gssize n;

  for (;;) {
    n = recv (torch->fd, record, sizeof record - 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    record[n] = '\0';
    if (n > 1 && record[n - 1] == '\n')
      record[n - 1] = '\0';
    slept |= take_reply (torch, record, notices);
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
    lose_guard (torch);
  return slept;
}

static gboolean settled (DroidTorch * torch);

/*
 * The thread, once round: starts the guard when one is due, sends what is
 * undelivered, then sleeps in poll until the guard says something, there
 * is room for the state, the element asks, or a retry is due. FALSE once
 * it is to end.
 */
static gboolean
watch (DroidTorch * torch)
{
  GPtrArray *notices = g_ptr_array_new_with_free_func (notice_free);
  struct pollfd fds[2] = { {torch->wake_fd, POLLIN, 0}, {-1, 0, 0} };
  gboolean due, stopping, slept = FALSE;
  gint timeout = -1;

  g_mutex_lock (&torch->lock);
  due = !torch->stopping && guard_due (torch, &timeout);
  g_mutex_unlock (&torch->lock);
  if (due)
    start_guard (torch, notices);

  g_mutex_lock (&torch->lock);
  if (!torch->stopping)
    catch_up (torch, notices);
  fds[1].fd = torch->fd;
  fds[1].events = POLLIN | (torch->dirty ? POLLOUT : 0);
  if (guard_due (torch, &timeout))
    timeout = 0;
  /* Closed: the last answers still reach the element's log and bus. */
  if (torch->closing && settled (torch))
    torch->stopping = TRUE;
  stopping = torch->ended = torch->stopping;
  g_mutex_unlock (&torch->lock);
  if (!tell (torch, g_steal_pointer (&notices), FALSE) || stopping)
    return FALSE;
  if (poll (fds, G_N_ELEMENTS (fds), timeout) <= 0)
    return TRUE;
  if (fds[0].revents) {
    eventfd_t ignored;

    eventfd_read (torch->wake_fd, &ignored);
  }
  notices = g_ptr_array_new_with_free_func (notice_free);
  g_mutex_lock (&torch->lock);
  if (fds[1].revents && torch->fd == fds[1].fd)
    slept = read_replies (torch, notices);
  g_mutex_unlock (&torch->lock);
  return tell (torch, notices, slept);
}

static void release (DroidTorch * torch);

static gpointer
run (gpointer data)
{
  DroidTorch *torch = data;
  gboolean free_on_exit;

  while (watch (torch));
  g_mutex_lock (&torch->lock);
  torch->exited = TRUE;
  free_on_exit = torch->free_on_exit;
  g_mutex_unlock (&torch->lock);
  if (free_on_exit)
    release (torch);
  return NULL;
}

/* Locked: nothing asked of the guard is still to be answered. */
static gboolean
settled (DroidTorch * torch)
{
  return !torch->unsettled && !torch->out_pending && !(torch->dirty
      && torch->fd >= 0);
}

gboolean
droid_torch_start (DroidTorch * torch)
{
  GError *error = NULL;
  gboolean ended;
  gchar *name;

  if (torch->wake_fd < 0)
    torch->wake_fd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
  /* Still hearing the last answers: it goes on. */
  g_mutex_lock (&torch->lock);
  torch->closing = torch->stopping = FALSE;
  ended = torch->ended;
  torch->ended = FALSE;
  g_mutex_unlock (&torch->lock);
  if (torch->thread && ended) {
    g_thread_join (g_steal_pointer (&torch->thread));
    torch->exited = FALSE;
  }
  if (torch->thread)
    return TRUE;
  if (torch->wake_fd < 0)
    g_set_error (&error, G_IO_ERROR, g_io_error_from_errno (errno), "%s",
        g_strerror (errno));
  /* Its name, as top shows it: at most 15 bytes, or none at all. */
  name = g_strdup_printf ("%.9s:torch", GST_ELEMENT_NAME (torch->owner));
  if (!error)
    torch->thread = g_thread_try_new (name, run, torch, &error);
  g_free (name);
  if (torch->thread)
    return TRUE;
  GST_CAT_ERROR_OBJECT (torch->cat, torch->owner, "no thread: %s",
      error->message);
  GST_ELEMENT_ERROR (torch->owner, RESOURCE, FAILED, ("The torch LED guard "
          "cannot start (no thread to run it: %s): the torch cannot light.",
          error->message), (NULL));
  g_error_free (error);
  return FALSE;
}

void
droid_torch_close (DroidTorch * torch)
{
  g_mutex_lock (&torch->lock);
  torch->closing = TRUE;
  g_mutex_unlock (&torch->lock);
  wake (torch);
}

/*
 * The guard hears the socket close; but a torch left lit by a guard that
 * died, and not yet handed to another, is handed to one now: nothing else
 * would put it out.
 */
static void
release (DroidTorch * torch)
{
  GPtrArray *notices = g_ptr_array_new_with_free_func (notice_free);

  /* The element is gone, or going: nothing is told it any more. */
  torch->owner = NULL;

  if (torch->fd >= 0)
    read_replies (torch, notices);
  if (torch->out_pending)
    start_guard (torch, notices);
  g_ptr_array_unref (notices);
  if (torch->fd >= 0)
    close (torch->fd);
  if (torch->wake_fd >= 0)
    close (torch->wake_fd);
  g_mutex_clear (&torch->lock);
  g_free (torch->led_path);
  g_free (torch->guard_path);
  g_free (torch);
}

void
droid_torch_stop (DroidTorch * torch)
{
  g_mutex_lock (&torch->lock);
  torch->stopping = TRUE;
  torch->owner = NULL;
  g_mutex_unlock (&torch->lock);
  wake (torch);
}

/* Never waits for the thread, which may be starting a guard: one still
 * running frees the torch as it ends. */
void
droid_torch_free (DroidTorch * torch)
{
  gboolean running;

  droid_torch_stop (torch);
  g_mutex_lock (&torch->lock);
  running = torch->thread && !torch->exited;
  torch->free_on_exit = running;
  g_mutex_unlock (&torch->lock);
  if (running)
    g_thread_unref (torch->thread);
  else if (torch->thread)
    g_thread_join (torch->thread);
  if (!running)
    release (torch);
}
