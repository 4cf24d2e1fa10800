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
#include <sys/stat.h>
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
  gchar *guard_path;
  /* Wakes the streaming task: something to send, or time to stop. */
  gint wake_fd;

  /* Everything below under the lock, never held while posting. */
  GMutex lock;
  /* TORCH_LED_PATH, as the last check found it. */
  gchar *led_path;
  /* Our end of the connection to the guard, or -1. */
  gint fd;
  /* In the state told to the guard, as this wish. */
  gboolean lit;
  guint64 wish;
  /* Lit by the guard, or maybe: until it says the torch is out. */
  gboolean unsettled;
  /* The state has not reached the guard yet. */
  gboolean dirty;
  /* The wish that a sleep put out, already posted as the sleep. */
  guint64 slept_wish;
  gboolean flushing;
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
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_ARGUMENT,
        "Too many torch LEDs: %u are chosen, and a torch drives at most %u. "
        "Set TORCH_LED_PATH to the one that lights the torch.", set->n_leds,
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
    if (via_logind && !g_error_matches (denied, TORCH_LED_ERROR,
            TORCH_LED_ERROR_PERMISSION_DENIED)) {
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

static void
wake (DroidTorch * torch)
{
  if (torch->wake_fd >= 0)
    eventfd_write (torch->wake_fd, 1);
}

/*
 * Locked. Sends the state as one record, never blocking: a full socket
 * leaves it for the streaming task to send once there is room. Once a
 * guard ended with the torch maybe lit, the next one lights it first, for
 * nothing else knows it lit, and then puts it out.
 */
static Delivery
send_state (DroidTorch * torch, gboolean relit, gint * err)
{
  GString *state = g_string_new (NULL);
  TorchLedGuardEntry entry = { 0 };
  gsize first = 0, at, len;
  gssize n;

  entry.action = TORCH_LED_GUARD_LIT;
  entry.id = TORCH_ID;
  entry.wish = torch->wish;
  entry.dir = torch->led_path;
  if (relit && !torch->lit) {
    torch_led_guard_append (state, &entry);
    torch_led_guard_append_end (state);
    first = state->len;
  }
  if (torch->lit)
    torch_led_guard_append (state, &entry);
  torch_led_guard_append_end (state);
  *err = torch->fd >= 0 ? 0 : EPIPE;
  /* Each record goes whole or not at all. */
  for (at = 0, len = first ? first : state->len; !*err && at < state->len;
      at += len, len = state->len - at) {
    do
      n = send (torch->fd, state->str + at, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    *err = n == (gssize) len ? 0 : n < 0 ? errno : EMSGSIZE;
  }
  torch->dirty = *err != 0;
  if (!*err)
    GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "told the torch LED "
        "guard: %.*s", (gint) state->len - 1, state->str);
  g_string_free (state, TRUE);
  if (!*err)
    return SENT;
  if (*err == EAGAIN || *err == EWOULDBLOCK)
    return FULL;
  if (*err == EPIPE || *err == ECONNRESET || *err == ENOTCONN)
    return GONE;
  return FAILED;
}

static void lose_guard (DroidTorch * torch);
static void reconnect (DroidTorch * torch, GPtrArray * notices);
static void tell (DroidTorch * torch, GPtrArray * notices, gboolean slept);
static void notify (GPtrArray * notices, GstMessageType type, gchar * text);
static void notice_free (gpointer data);

gboolean
droid_torch_set_lit (DroidTorch * torch, gboolean lit)
{
  GPtrArray *notices = g_ptr_array_new_with_free_func (notice_free);
  gboolean asked;
  Delivery delivery;
  gint err = 0;

  g_mutex_lock (&torch->lock);
  if (lit == torch->lit) {
    g_mutex_unlock (&torch->lock);
    g_ptr_array_unref (notices);
    return TRUE;
  }
  torch->lit = lit;
  if (lit) {
    torch->unsettled = TRUE;
    torch->wish++;
  }
  delivery = send_state (torch, FALSE, &err);
  if (delivery == FAILED && lit) {
    torch->lit = FALSE;
    notify (notices, GST_MESSAGE_ERROR, g_strdup_printf ("The torch LED "
            "guard cannot be told to light the torch (%s).",
            g_strerror (err)));
  } else if (delivery == FAILED) {
    GST_CAT_WARNING_OBJECT (torch->cat, torch->owner, "cannot tell the torch "
        "LED guard the state: %s", g_strerror (err));
  } else if (delivery == FULL && lit) {
    notify (notices, GST_MESSAGE_WARNING, g_strdup ("The torch LED guard is "
            "not reading: the torch lights once it does."));
  }
  /* A guard that ended is found again at once: what it left lit must
   * go out now, not once the streaming task runs. */
  if (delivery == GONE) {
    lose_guard (torch);
    reconnect (torch, notices);
  }
  /* The streaming task sends once there is room. */
  if (delivery == FULL)
    wake (torch);
  asked = !lit || torch->lit;
  g_mutex_unlock (&torch->lock);
  tell (torch, notices, FALSE);
  return asked;
}

/*
 * The guard, with stdin @listening, the socket it is to serve. It leaves
 * its first process at once, which is reaped here, so that it is nobody's
 * child to wait for. Returns why not, or NULL.
 */
static gchar *
spawn_guard (const gchar * path, gint listening)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  gchar *argv[] = { (gchar *) path, (gchar *) "--detach", NULL };
  sigset_t held;
  struct stat st;
  gint err, status = 0;
  pid_t pid;

  /* Nothing of ours but the socket: a guard holding, say, our bus
   * connection would keep our bus name alive after we died. */
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, listening, STDIN_FILENO);
  posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null",
      O_WRONLY, 0);
  /* The guard serves the session, long after us: a pipe of ours would
   * never see its end (a shell's `|`, a test harness). A terminal, a file
   * or the journal keeps its complaints. */
  if (fstat (STDERR_FILENO, &st) == 0 && S_ISFIFO (st.st_mode))
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null",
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

/* Locked: the state, on a new connection; once a guard ended with the
 * torch maybe lit, lit first, for nothing else knows it lit. */
static void
tell_state (DroidTorch * torch, gint fd)
{
  gint err;

  torch->fd = fd;
  send_state (torch, torch->unsettled, &err);
}

/*
 * A connection to the session's guard; where nobody listens, a guard is
 * started on a socket put in place for it. With @tell, the state is sent
 * first: a new guard finds it in its socket even if we die while it
 * starts. -1 with why not.
 */
static gint
connect_guard (DroidTorch * torch, gboolean tell, gchar ** problem)
{
  GError *error = NULL;
  gchar *path = torch_led_guard_socket_path (&error);
  gint fd = path ? torch_led_guard_connect (path, &error) : -1, listening;

  if (fd < 0 && path && g_error_matches (error, TORCH_LED_ERROR,
          TORCH_LED_ERROR_NOT_FOUND)) {
    g_clear_error (&error);
    if (!torch->guard_path)
      torch->guard_path = find_guard ();
    listening = torch_led_guard_listen (path, &error);
    if (listening >= 0)
      fd = torch_led_guard_connect (path, &error);
    if (fd >= 0 && tell)
      tell_state (torch, fd);
    if (fd >= 0 && (*problem = spawn_guard (torch->guard_path, listening))) {
      close (fd);
      fd = -1;
    }
    if (listening >= 0)
      close (listening);
    if (fd >= 0)
      GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "started the torch LED "
          "guard at %s", path);
  } else if (fd >= 0 && tell) {
    tell_state (torch, fd);
  }
  if (error)
    *problem = g_strdup (error->message);
  g_clear_error (&error);
  g_free (path);
  return fd;
}

gboolean
droid_torch_open (DroidTorch * torch)
{
  const gchar *led_path = g_getenv ("TORCH_LED_PATH");
  GError *error = NULL;
  gchar *problem = NULL;
  gint fd;

  if (!check_leds (torch->cat, led_path, &error)) {
    GST_CAT_ERROR_OBJECT (torch->cat, torch->owner, "%s", error->message);
    GST_ELEMENT_ERROR (torch->owner, RESOURCE, NOT_FOUND, ("%s",
            error->message), (NULL));
    g_error_free (error);
    return FALSE;
  }
  if (torch->wake_fd < 0)
    torch->wake_fd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd = torch->wake_fd < 0 ? -1 : connect_guard (torch, FALSE, &problem);
  if (torch->wake_fd < 0)
    problem = g_strdup (g_strerror (errno));
  if (fd < 0) {
    GST_CAT_ERROR_OBJECT (torch->cat, torch->owner, "no guard: %s", problem);
    GST_ELEMENT_ERROR (torch->owner, RESOURCE, FAILED, ("The torch LED guard "
            "cannot start (%s): the torch cannot light.", problem), (NULL));
    g_free (problem);
    return FALSE;
  }
  g_mutex_lock (&torch->lock);
  g_free (torch->led_path);
  torch->led_path = led_path && *led_path ? g_strdup (led_path) : NULL;
  torch->fd = fd;
  torch->lit = torch->unsettled = torch->dirty = FALSE;
  torch->failures = 0;
  torch->retry_at = 0;
  g_mutex_unlock (&torch->lock);
  return TRUE;
}

void
droid_torch_close (DroidTorch * torch)
{
  g_mutex_lock (&torch->lock);
  if (torch->fd >= 0)
    close (torch->fd);
  torch->fd = -1;
  torch->lit = FALSE;
  g_mutex_unlock (&torch->lock);
}

static void
notify (GPtrArray * notices, GstMessageType type, gchar * text)
{
  Notice *notice = g_new (Notice, 1);

  notice->type = type;
  notice->text = text;
  g_ptr_array_add (notices, notice);
}

static void
notice_free (gpointer data)
{
  Notice *notice = data;

  g_free (notice->text);
  g_free (notice);
}

/* Unlocked: posts the messages, and tells the element of a sleep. */
static void
tell (DroidTorch * torch, GPtrArray * notices, gboolean slept)
{
  guint i;

  for (i = 0; i < notices->len; i++) {
    Notice *notice = notices->pdata[i];

    if (notice->type == GST_MESSAGE_ERROR) {
      GST_CAT_ERROR_OBJECT (torch->cat, torch->owner, "%s", notice->text);
      GST_ELEMENT_ERROR (torch->owner, RESOURCE, WRITE, ("%s", notice->text),
          (NULL));
    } else {
      GST_CAT_WARNING_OBJECT (torch->cat, torch->owner, "%s", notice->text);
      GST_ELEMENT_WARNING (torch->owner, RESOURCE, WRITE, ("%s",
              notice->text), (NULL));
    }
  }
  g_ptr_array_unref (notices);
  if (slept)
    torch->on_sleep (torch->owner);
}

/* Locked: the guard's end closed. The next one hears the state anew. */
static void
lose_guard (DroidTorch * torch)
{
  GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "the torch LED guard is "
      "gone");
  if (torch->fd >= 0)
    close (torch->fd);
  torch->fd = -1;
  torch->dirty = TRUE;
  torch->retry_at = 0;
}

/* Locked: finds the guard again, and tells it the state. */
static void
reconnect (DroidTorch * torch, GPtrArray * notices)
{
  gchar *problem = NULL;
  guint delay;

  torch->fd = connect_guard (torch, TRUE, &problem);
  if (torch->fd >= 0) {
    torch->failures = 0;
    return;
  }
  delay = torch_led_backoff_ms (RETRY_FIRST_MS, RETRY_MAX_MS,
      torch->failures);
  if (torch->lit) {
    torch->lit = torch->unsettled = torch->dirty = FALSE;
    notify (notices, GST_MESSAGE_ERROR, g_strdup_printf ("The torch LED "
            "guard cannot start (%s): the torch cannot light.", problem));
  } else if (torch->failures == 0) {
    notify (notices, GST_MESSAGE_WARNING, g_strdup_printf ("The torch LED "
            "guard cannot start (%s): the torch may stay lit. Retrying.",
            problem));
  }
  torch->failures++;
  torch->retry_at = g_get_monotonic_time () +
      delay * G_TIME_SPAN_MILLISECOND;
  g_free (problem);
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
      slept = torch->lit;
      if (slept)
        torch->slept_wish = torch->wish;
      break;
    case TORCH_LED_GUARD_WAKE:
      GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "the phone woke up");
      break;
    case TORCH_LED_GUARD_LOG:
      GST_CAT_INFO_OBJECT (torch->cat, torch->owner, "%s", entry.text);
      break;
    case TORCH_LED_GUARD_FAILED:
      /* A lighting refused for a sleep is posted as the sleep. */
      if (!torch->lit || entry.wish != torch->wish
          || entry.wish == torch->slept_wish)
        break;
      torch->lit = torch->unsettled = FALSE;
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

void
droid_torch_wait (DroidTorch * torch)
{
  GPtrArray *notices = g_ptr_array_new_with_free_func (notice_free);
  struct pollfd fds[2] = { {torch->wake_fd, POLLIN, 0}, {-1, 0, 0} };
  gboolean slept = FALSE, flushing;
  gint64 now = g_get_monotonic_time ();
  gint timeout = -1, err;

  g_mutex_lock (&torch->lock);
  /* Out, and the last guard said so: nothing to find a guard for yet. */
  if (torch->fd < 0 && (torch->lit || torch->unsettled)
      && now >= torch->retry_at)
    reconnect (torch, notices);
  else if (torch->fd < 0 && (torch->lit || torch->unsettled))
    timeout = MAX (1, (torch->retry_at - now) / G_TIME_SPAN_MILLISECOND);
  if (torch->fd >= 0 && torch->dirty && send_state (torch, FALSE,
          &err) == GONE)
    lose_guard (torch);
  fds[1].fd = torch->fd;
  fds[1].events = POLLIN | (torch->dirty ? POLLOUT : 0);
  flushing = torch->flushing;
  g_mutex_unlock (&torch->lock);
  tell (torch, g_steal_pointer (&notices), FALSE);
  if (flushing || poll (fds, G_N_ELEMENTS (fds), timeout) <= 0)
    return;
  if (fds[0].revents) {
    eventfd_t ignored;

    eventfd_read (torch->wake_fd, &ignored);
  }
  notices = g_ptr_array_new_with_free_func (notice_free);
  g_mutex_lock (&torch->lock);
  if (fds[1].revents && torch->fd == fds[1].fd)
    slept = read_replies (torch, notices);
  g_mutex_unlock (&torch->lock);
  tell (torch, notices, slept);
}

void
droid_torch_unlock (DroidTorch * torch)
{
  g_mutex_lock (&torch->lock);
  torch->flushing = TRUE;
  g_mutex_unlock (&torch->lock);
  wake (torch);
}

void
droid_torch_unlock_stop (DroidTorch * torch)
{
  g_mutex_lock (&torch->lock);
  torch->flushing = FALSE;
  g_mutex_unlock (&torch->lock);
}

void
droid_torch_free (DroidTorch * torch)
{
  droid_torch_close (torch);
  if (torch->wake_fd >= 0)
    close (torch->wake_fd);
  g_mutex_clear (&torch->lock);
  g_free (torch->led_path);
  g_free (torch->guard_path);
  g_free (torch);
}
