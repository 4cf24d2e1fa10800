/* dladdr, and closing the guard's inherited descriptors at spawn. */
#define _GNU_SOURCE

#include "torchled.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#define SYS_CLASS_LEDS "/sys/class/leds"

#define LOGIND_NAME "org.freedesktop.login1"
#define LOGIND_OWN_SESSION "/org/freedesktop/login1/session/auto"
#define LOGIND_SESSION_INTERFACE "org.freedesktop.login1.Session"
#define LOGIND_TIMEOUT_MS 5000

/* Room for a write in flight and the final 0 queued behind it. */
#define EXIT_WAIT_US (2 * LOGIND_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND)

/* A sysfs attribute is at most one page. */
#define ATTR_MAX 4096

extern char **environ;

struct _TorchLed
{
  gint ref_count;
  GWeakRef owner;
  GstDebugCategory *cat;
  gchar *dir;
  gchar *name;
  gchar *brightness_path;
  gchar *trigger_path;
  guint max_brightness;

  GMutex lock;
  gboolean wanted;
  gboolean applied;
  /* Bumped whenever the wanted level changes, so that the worker gives up
   * after a failure only when nothing new was asked for meanwhile. */
  guint wish;
  gboolean via_logind;
  gboolean worker_busy;
  gchar *saved_trigger;

  /* Touched by the worker alone (there is at most one per LED). */
  GDBusConnection *bus;
};

static GMutex workers_lock;
static GCond workers_cond;
static guint workers_busy;

static gchar *
read_attr (const gchar * path, gint * err)
{
  gchar buf[ATTR_MAX];
  gsize len = 0;
  gint fd;

  fd = open (path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return NULL;
  }
  while (len < sizeof buf - 1) {
    gssize n = read (fd, buf + len, sizeof buf - 1 - len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *err = errno;
      close (fd);
      return NULL;
    }
    if (n == 0)
      break;
    len += n;
  }
  close (fd);
  return g_strndup (buf, len);
}

/* Returns 0 or the errno of the failure; @at_open tells where it failed. */
static gint
write_attr (const gchar * path, const gchar * value, gboolean * at_open)
{
  gsize len = strlen (value);
  gssize n;
  gint fd, err = 0;

  *at_open = FALSE;
  /* O_TRUNC matters only for plain files standing in for sysfs ones. */
  fd = open (path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *at_open = TRUE;
    return errno;
  }
  /* sysfs takes an attribute in one write, so a short one is a failure. */
  do {
    n = write (fd, value, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    err = errno;
  else if ((gsize) n != len)
    err = EIO;
  if (close (fd) < 0 && err == 0)
    err = errno;
  return err;
}

static gchar *
find_led_dir (GError ** error)
{
  const gchar *path = g_getenv ("TORCH_LED_PATH");
  const gchar *entry;
  gchar *first = NULL;
  gchar *found;
  GDir *dir;

  if (path && *path)
    return g_strdup (path);

  dir = g_dir_open (SYS_CLASS_LEDS, 0, NULL);
  if (dir) {
    while ((entry = g_dir_read_name (dir))) {
      if (!strstr (entry, "flash") && !strstr (entry, "torch"))
        continue;
      if (!first || strcmp (entry, first) < 0) {
        g_free (first);
        first = g_strdup (entry);
      }
    }
    g_dir_close (dir);
  }
  if (!first) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "No torch LED found: TORCH_LED_PATH is not set and no entry of "
        SYS_CLASS_LEDS " has \"flash\" or \"torch\" in its name");
    return NULL;
  }
  found = g_build_filename (SYS_CLASS_LEDS, first, NULL);
  g_free (first);
  return found;
}

TorchLed *
torch_led_open (GstElement * owner, GstDebugCategory * category,
    GError ** error)
{
  TorchLed *led = NULL;
  gchar *dir, *max_path, *brightness_path, *text;
  guint64 max;
  gint err = 0;

  dir = find_led_dir (error);
  if (!dir)
    return NULL;

  max_path = g_build_filename (dir, "max_brightness", NULL);
  brightness_path = g_build_filename (dir, "brightness", NULL);
  text = read_attr (max_path, &err);
  if (!text) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "No torch LED found at %s: cannot read %s: %s", dir, max_path,
        g_strerror (err));
  } else if (!g_ascii_string_to_unsigned (g_strstrip (text), 10, 1,
          G_MAXUINT32, &max, NULL)) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "No usable torch LED at %s: max_brightness is \"%s\", not a "
        "positive number", dir, text);
  } else if (!g_file_test (brightness_path, G_FILE_TEST_EXISTS)) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "No torch LED found at %s: it has no brightness file", dir);
  } else {
    led = g_new0 (TorchLed, 1);
    led->ref_count = 1;
    g_weak_ref_init (&led->owner, owner);
    led->cat = category;
    led->dir = g_strdup (dir);
    led->name = g_path_get_basename (dir);
    led->brightness_path = g_steal_pointer (&brightness_path);
    led->trigger_path = g_build_filename (dir, "trigger", NULL);
    led->max_brightness = (guint) max;
    g_mutex_init (&led->lock);
    GST_CAT_INFO (category, "LED %s at %s, max_brightness %u", led->name, dir,
        led->max_brightness);
  }

  g_free (text);
  g_free (brightness_path);
  g_free (max_path);
  g_free (dir);
  return led;
}

/* Logs the problem and posts it on the owner, if it still exists. */
static void
report (TorchLed * led, GstMessageType type, gchar * text)
{
  GstElement *owner;

  if (!text)
    return;
  if (type == GST_MESSAGE_ERROR)
    GST_CAT_ERROR (led->cat, "%s", text);
  else
    GST_CAT_WARNING (led->cat, "%s", text);
  owner = g_weak_ref_get (&led->owner);
  if (owner) {
    if (type == GST_MESSAGE_ERROR)
      GST_ELEMENT_ERROR (owner, RESOURCE, WRITE, ("%s", text), (NULL));
    else
      GST_ELEMENT_WARNING (owner, RESOURCE, WRITE, ("%s", text), (NULL));
    gst_object_unref (owner);
  }
  g_free (text);
}

/* The kernel lists every trigger and brackets the active one. */
static gchar *
active_trigger (const gchar * list)
{
  const gchar *start = strchr (list, '[');
  const gchar *end;

  if (!start)
    return NULL;
  start++;
  end = strchr (start, ']');
  if (!end || end == start || strncmp (start, "none", end - start) == 0)
    return NULL;
  return g_strndup (start, end - start);
}

/*
 * With the lock held, before lighting. Returns TRUE when a trigger has just
 * been remembered: it would keep blinking the torch, so the caller writes 0
 * first, which makes the kernel drop it.
 */
static gboolean
remember_trigger (TorchLed * led)
{
  gchar *list;
  gint err;

  if (led->saved_trigger)
    return FALSE;
  list = read_attr (led->trigger_path, &err);
  if (!list)
    return FALSE;
  led->saved_trigger = active_trigger (list);
  g_free (list);
  if (!led->saved_trigger)
    return FALSE;
  GST_CAT_DEBUG (led->cat, "LED %s: trigger \"%s\" to restore once out",
      led->name, led->saved_trigger);
  return TRUE;
}

/* With the lock held, once the LED is out; returns a warning text, if any. */
static gchar *
restore_trigger (TorchLed * led)
{
  gchar *trigger = g_steal_pointer (&led->saved_trigger);
  gchar *problem = NULL;
  gboolean at_open;
  gint err;

  if (!trigger)
    return NULL;
  GST_CAT_INFO (led->cat, "LED %s: writing trigger \"%s\" back to %s",
      led->name, trigger, led->trigger_path);
  err = write_attr (led->trigger_path, trigger, &at_open);
  if (err)
    problem = g_strdup_printf ("Could not restore the trigger \"%s\" of the "
        "torch LED \"%s\" after putting it out: writing %s failed: %s",
        trigger, led->name, led->trigger_path, g_strerror (err));
  g_free (trigger);
  return problem;
}

/*
 * One guard process, torch-led-guard, serves every LED that this process
 * lights: it puts out those still lit should this process die first (see
 * torchledguard.c). It starts at the first lighting and stays, so that a
 * lighting costs a line on its socket rather than a process. Loaded from
 * the build tree, the plug-in takes the guard built beside it; installed,
 * the installed one.
 */
static const gchar *
guard_path (void)
{
  static const gchar *path = NULL;

  if (g_once_init_enter (&path)) {
    const gchar *found = TORCH_LED_GUARD_INSTALLED;
    gchar *here = NULL, *built = NULL;
    Dl_info info;

    if (dladdr ((gpointer) guard_path, &info) && info.dli_fname) {
      gchar *dir = g_path_get_dirname (info.dli_fname);

      here = realpath (dir, NULL);
      built = realpath (TORCH_LED_PLUGIN_BUILD_DIR, NULL);
      g_free (dir);
    }
    if (here && built && strcmp (here, built) == 0)
      found = TORCH_LED_GUARD_BUILT;
    free (here);
    free (built);
    g_once_init_leave (&path, found);
  }
  return path;
}

/* Lock order: a LED's lock, then this one. */
static GMutex guard_lock;
/* Our end of the guard's socket while it runs (or is being started). */
static gint guard_fd = -1;
/* Tells a stale guard's end from the current one's. */
static guint guard_generation;
/* The LEDs lit, with the line that tells the guard so: a new guard hears
 * them all. */
static GHashTable *guard_lit;

typedef struct
{
  GstDebugCategory *cat;
  guint generation;
  /* The guard's end of the socket; it becomes the guard's stdin. */
  gint fd;
} GuardLaunch;

/* With guard_lock held. */
static void
forget_guard (void)
{
  close (guard_fd);
  guard_fd = -1;
  guard_generation++;
}

/*
 * Starts the guard and waits for it to end, off the caller's thread:
 * spawning takes longer than lighting the LED, and a thread blocked in
 * waitpid costs nothing. What was said before it runs waits in its socket.
 */
static void
run_guard (gpointer data, gpointer user_data G_GNUC_UNUSED)
{
  GuardLaunch *launch = data;
  GstDebugCategory *cat = launch->cat;
  gchar *argv[] = { (gchar *) guard_path (), NULL };
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  sigset_t held;
  pid_t pid, reaped;
  gint err, status;

  /* Nothing of ours but the socket: a guard holding, say, our bus
   * connection would keep our bus name alive after we died. */
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, launch->fd, STDIN_FILENO);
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
  close (launch->fd);

  if (err) {
    GST_CAT_WARNING (cat, "cannot start the torch LED guard %s (%s): lit "
        "anyway, but the LED stays lit should this process die before "
        "putting it out", argv[0], g_strerror (err));
  } else {
    GST_CAT_INFO (cat, "torch LED guard %d started", pid);
    do
      reaped = waitpid (pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    /* Not ours to reap when the process has SIGCHLD ignored. */
    if (reaped == pid && !(WIFEXITED (status) && WEXITSTATUS (status) == 0))
      GST_CAT_WARNING (cat, "torch LED guard %d failed (wait status 0x%x); "
          "the next lighting starts another", pid, status);
    else
      GST_CAT_INFO (cat, "torch LED guard %d stopped", pid);
  }

  g_mutex_lock (&guard_lock);
  if (launch->generation == guard_generation && guard_fd >= 0)
    forget_guard ();
  g_mutex_unlock (&guard_lock);
  g_free (launch);
}

/* Shared threads: one waits on the guard, another can start the next one
 * should it die. */
static GThreadPool *
guard_pool (void)
{
  static GThreadPool *pool = NULL;

  if (g_once_init_enter (&pool))
    g_once_init_leave (&pool, g_thread_pool_new (run_guard, NULL, -1, FALSE,
            NULL));
  return pool;
}

/*
 * With guard_lock held. Sending never blocks (MSG_DONTWAIT; the guard reads
 * its end blocking): a line is a record of its own, a few dozen bytes, and
 * the guard reads them as they come.
 * Returns FALSE when the guard is gone; it is forgotten then.
 */
static gboolean
tell_guard (GstDebugCategory * cat, const gchar * line)
{
  gint len = strlen (line);
  gssize n;

  if (guard_fd < 0)
    return FALSE;
  do
    n = send (guard_fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == len) {
    GST_CAT_INFO (cat, "told the torch LED guard: %.*s", len - 1, line);
    return TRUE;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    GST_CAT_WARNING (cat, "the torch LED guard is not reading; it missed: "
        "%.*s", len - 1, line);
    return TRUE;
  }
  if (errno == EPIPE || errno == ECONNRESET)
    GST_CAT_INFO (cat, "the torch LED guard is gone");
  else
    GST_CAT_WARNING (cat, "cannot tell the torch LED guard \"%.*s\" (%s); "
        "dropping it", len - 1, line, g_strerror (errno));
  forget_guard ();
  return FALSE;
}

/* With guard_lock held; tells the new guard every LED lit. */
static void
start_guard (GstDebugCategory * cat)
{
  GError *error = NULL;
  GuardLaunch *launch;
  GHashTableIter iter;
  gpointer line;
  gint fds[2];

  if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
    GST_CAT_WARNING (cat, "no torch LED guard, lit anyway: cannot make its "
        "socket: %s", g_strerror (errno));
    return;
  }
  guard_fd = fds[0];
  guard_generation++;
  g_hash_table_iter_init (&iter, guard_lit);
  while (guard_fd >= 0 && g_hash_table_iter_next (&iter, NULL, &line))
    tell_guard (cat, line);
  if (guard_fd < 0) {
    close (fds[1]);
    return;
  }

  launch = g_new0 (GuardLaunch, 1);
  launch->cat = cat;
  launch->generation = guard_generation;
  launch->fd = fds[1];
  /* Queued even when no thread can be had now; it starts once one is free. */
  if (!g_thread_pool_push (guard_pool (), launch, &error)) {
    GST_CAT_WARNING (cat, "the torch LED guard waits for a thread: %s",
        error->message);
    g_error_free (error);
  }
}

/* With the lock held, once the LED is lit. */
static void
guard_led (TorchLed * led)
{
  gchar *escaped = g_strescape (led->dir, NULL);
  gchar *line = g_strdup_printf ("lit %s %s %s\n",
      led->via_logind ? "logind" : "direct",
      led->saved_trigger ? led->saved_trigger : "-", escaped);

  g_free (escaped);
  g_mutex_lock (&guard_lock);
  if (!guard_lit)
    guard_lit = g_hash_table_new_full (NULL, NULL, NULL, g_free);
  g_hash_table_insert (guard_lit, led, line);
  if (!tell_guard (led->cat, line))
    start_guard (led->cat);
  g_mutex_unlock (&guard_lock);
}

/*
 * With the lock held, once the LED is out and its trigger back (@put_out),
 * or when its last holder lets go of it lit: the guard must not write after
 * us, since a 0 written after the trigger clears it.
 */
static void
unguard_led (TorchLed * led, gboolean put_out)
{
  gchar *escaped, *line;

  g_mutex_lock (&guard_lock);
  if (guard_lit && g_hash_table_remove (guard_lit, led) && guard_fd >= 0) {
    escaped = g_strescape (led->dir, NULL);
    line = g_strdup_printf ("%s %s\n", put_out ? "out" : "orphan", escaped);
    tell_guard (led->cat, line);
    g_free (line);
    g_free (escaped);
  }
  g_mutex_unlock (&guard_lock);
}

static TorchLed *
torch_led_ref (TorchLed * led)
{
  g_atomic_int_inc (&led->ref_count);
  return led;
}

static void
torch_led_unref (TorchLed * led)
{
  if (!g_atomic_int_dec_and_test (&led->ref_count))
    return;

  g_weak_ref_clear (&led->owner);
  /* Still lit: the guard puts out what we could not. */
  if (led->applied)
    unguard_led (led, FALSE);
  if (led->bus) {
    g_dbus_connection_close (led->bus, NULL, NULL, NULL);
    g_object_unref (led->bus);
  }
  g_mutex_clear (&led->lock);
  g_free (led->saved_trigger);
  g_free (led->trigger_path);
  g_free (led->brightness_path);
  g_free (led->name);
  g_free (led->dir);
  g_free (led);
}

/* With the lock held; switches to logind when the file is not ours. */
static void
write_directly (TorchLed * led, gboolean lit, gchar ** error,
    gchar ** warning)
{
  gchar value[16];
  gboolean at_open;
  gint err = 0;

  if (lit && remember_trigger (led)) {
    GST_CAT_INFO (led->cat, "LED %s: writing 0 to %s to drop its trigger",
        led->name, led->brightness_path);
    err = write_attr (led->brightness_path, "0", &at_open);
  }
  g_snprintf (value, sizeof value, "%u", lit ? led->max_brightness : 0);
  if (!err) {
    GST_CAT_INFO (led->cat, "LED %s: writing %s to %s", led->name, value,
        led->brightness_path);
    err = write_attr (led->brightness_path, value, &at_open);
  }
  if (err && at_open && (err == EACCES || err == EPERM || err == EROFS)) {
    GST_CAT_INFO (led->cat, "LED %s: %s is not writable here (%s), "
        "going through systemd-logind", led->name, led->brightness_path,
        g_strerror (err));
    led->via_logind = TRUE;
    /* The worker remembers it again and drops it through logind. */
    g_clear_pointer (&led->saved_trigger, g_free);
    return;
  }
  if (err) {
    *error = g_strdup_printf ("Could not %s the torch LED \"%s\": writing %s "
        "to %s failed: %s", lit ? "light" : "put out", led->name, value,
        led->brightness_path, g_strerror (err));
    if (lit)
      g_clear_pointer (&led->saved_trigger, g_free);
    return;
  }
  led->applied = lit;
  if (lit) {
    guard_led (led);
  } else {
    *warning = restore_trigger (led);
    unguard_led (led, TRUE);
  }
}

/* In the worker, without the lock; @lit tells what the write is part of. */
static gboolean
call_logind (TorchLed * led, gboolean lit, guint value, gchar ** problem)
{
  GError *error = NULL;
  GVariant *reply;

  if (led->bus && g_dbus_connection_is_closed (led->bus))
    g_clear_object (&led->bus);
  if (!led->bus) {
    gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM,
        NULL, &error);

    /* A private connection: the shared one would end the process when the
     * bus goes away. */
    if (address)
      led->bus = g_dbus_connection_new_for_address_sync (address,
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, NULL, &error);
    g_free (address);
    if (!led->bus) {
      *problem = g_strdup_printf ("Could not %s the torch LED \"%s\": its "
          "brightness is not writable by this process, and the system bus, "
          "needed to ask systemd-logind, cannot be reached: %s",
          lit ? "light" : "put out", led->name, error->message);
      g_error_free (error);
      return FALSE;
    }
  }

  GST_CAT_INFO (led->cat, "LED %s: asking systemd-logind to write %u "
      "(SetBrightness)", led->name, value);
  reply = g_dbus_connection_call_sync (led->bus, LOGIND_NAME,
      LOGIND_OWN_SESSION, LOGIND_SESSION_INTERFACE, "SetBrightness",
      g_variant_new ("(ssu)", "leds", led->name, value), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NONE, LOGIND_TIMEOUT_MS, NULL, &error);
  if (!reply) {
    *problem = g_strdup_printf ("Could not %s the torch LED \"%s\": its "
        "brightness is not writable by this process, and systemd-logind did "
        "not set it (SetBrightness(\"leds\", \"%s\", %u) failed: %s). The "
        "process must belong to the user's active session.",
        lit ? "light" : "put out", led->name, led->name, value,
        error->message);
    g_error_free (error);
    return FALSE;
  }
  g_variant_unref (reply);
  return TRUE;
}

static void
worker_done (void)
{
  g_mutex_lock (&workers_lock);
  workers_busy--;
  g_cond_broadcast (&workers_cond);
  g_mutex_unlock (&workers_lock);
}

/* Catches up with the latest wish, one logind call at a time. */
static gpointer
run_worker (gpointer data)
{
  TorchLed *led = data;

  g_mutex_lock (&led->lock);
  while (led->wanted != led->applied) {
    gboolean lit = led->wanted;
    guint wish = led->wish;
    gchar *error = NULL, *warning = NULL;
    gboolean drop_trigger = lit && remember_trigger (led);
    gboolean done;

    g_mutex_unlock (&led->lock);

    done = (!drop_trigger || call_logind (led, lit, 0, &error))
        && call_logind (led, lit, lit ? led->max_brightness : 0, &error);

    g_mutex_lock (&led->lock);
    if (done) {
      led->applied = lit;
      if (lit) {
        guard_led (led);
      } else {
        warning = restore_trigger (led);
        unguard_led (led, TRUE);
      }
    } else if (lit) {
      g_clear_pointer (&led->saved_trigger, g_free);
    }
    g_mutex_unlock (&led->lock);

    /* Unlocked: the owner's last reference may go here, and its disposal
     * comes back to this LED. */
    report (led, GST_MESSAGE_ERROR, error);
    report (led, GST_MESSAGE_WARNING, warning);

    g_mutex_lock (&led->lock);
    if (!done && wish == led->wish)
      break;
  }
  led->worker_busy = FALSE;
  g_mutex_unlock (&led->lock);

  torch_led_unref (led);
  worker_done ();
  return NULL;
}

/* An exiting process would cut a logind call short, maybe with the torch
 * still lit. */
static void
wait_for_workers (void)
{
  gint64 deadline = g_get_monotonic_time () + EXIT_WAIT_US;

  g_mutex_lock (&workers_lock);
  while (workers_busy > 0) {
    if (!g_cond_wait_until (&workers_cond, &workers_lock, deadline))
      break;
  }
  g_mutex_unlock (&workers_lock);
}

/* With the lock held; returns an error text if no thread could be had. */
static gchar *
start_worker (TorchLed * led)
{
  static gsize exit_hook = 0;
  GError *error = NULL;
  GThread *thread;
  gchar *problem;

  if (g_once_init_enter (&exit_hook)) {
    atexit (wait_for_workers);
    g_once_init_leave (&exit_hook, 1);
  }

  g_mutex_lock (&workers_lock);
  workers_busy++;
  g_mutex_unlock (&workers_lock);
  led->worker_busy = TRUE;
  thread = g_thread_try_new ("torch-led", run_worker, torch_led_ref (led),
      &error);
  if (thread) {
    g_thread_unref (thread);
    return NULL;
  }

  led->worker_busy = FALSE;
  g_atomic_int_add (&led->ref_count, -1);
  worker_done ();
  problem = g_strdup_printf ("Could not switch the torch LED \"%s\": no "
      "thread to ask systemd-logind: %s", led->name, error->message);
  g_error_free (error);
  return problem;
}

gboolean
torch_led_set_lit (TorchLed * led, gboolean lit)
{
  gchar *error = NULL, *warning = NULL;
  gboolean failed;

  g_mutex_lock (&led->lock);
  if (led->wanted != lit) {
    led->wanted = lit;
    led->wish++;
  }
  if (!led->via_logind && lit != led->applied)
    write_directly (led, lit, &error, &warning);
  if (led->via_logind && lit != led->applied && !led->worker_busy)
    error = start_worker (led);
  g_mutex_unlock (&led->lock);

  failed = error != NULL;
  report (led, GST_MESSAGE_ERROR, error);
  report (led, GST_MESSAGE_WARNING, warning);
  return !failed;
}

void
torch_led_close (TorchLed * led)
{
  torch_led_set_lit (led, FALSE);
  torch_led_unref (led);
}
