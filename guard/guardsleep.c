/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "guardsleep.h"

#include <unistd.h>

/* Less than logind's default InhibitDelayMaxSec (5 s): a put-out that goes
 * through logind gets this long before the delay lock goes. */
#define SLEEP_PUT_OUT_WAIT_MS 4000
/* How long the guard waits, once as it starts, to hear whether a sleep is
 * under way before it hears any owner: logind's answer takes a few ms, but
 * a loaded or emulated machine may take far more, and the session's guard
 * is started off the cold path. As long as any logind call may take. */
#define SLEEP_STATE_WAIT_MS TORCH_LED_LOGIND_TIMEOUT_MS

typedef enum
{
  LOCK_BLOCK,
  LOCK_DELAY,
  N_LOCKS,
} LockKind;

static const struct
{
  const gchar *what;
  const gchar *mode;
} locks[N_LOCKS] = {
  {TORCH_LED_INHIBIT_BLOCK_WHAT, TORCH_LED_INHIBIT_BLOCK_MODE},
  {TORCH_LED_INHIBIT_DELAY_WHAT, TORCH_LED_INHIBIT_DELAY_MODE},
};

struct _GuardSleep
{
  GuardSleepTell tell;
  GuardSleepHeard heard;
  gpointer data;
  /* Whether a sleep is under way is known, or cannot be. */
  gboolean has_heard;
  guint heard_timeout;
  gboolean lit;
  gboolean busy;
  gboolean warned;

  GDBusConnection *bus;
  GCancellable *connecting;
  guint sleep_watch;
  /* PreparingForSleep has been read on this connection: no lock is asked
   * for before, so that a sleep already under way takes none. */
  gboolean sleep_known;
  /* Between PrepareForSleep(true) and (false). */
  gboolean going;
  /* Going to sleep: the delay lock stays until nothing is busy. */
  guint delay_timeout;
  gint fds[N_LOCKS];
  gboolean asked[N_LOCKS];
};

static void sync_locks (GuardSleep * self);

static void
heard (GuardSleep * self)
{
  if (self->has_heard)
    return;
  self->has_heard = TRUE;
  if (self->heard_timeout)
    g_source_remove (self->heard_timeout);
  self->heard_timeout = 0;
  self->heard (self->data);
}

static gboolean
on_heard_timeout (gpointer data)
{
  GuardSleep *self = data;

  self->heard_timeout = 0;
  heard (self);
  return G_SOURCE_REMOVE;
}

/* Once, and only to an owner with something lit. */
static void
warn_once (GuardSleep * self, gchar * problem)
{
  gchar *text;

  if (self->lit && !self->warned) {
    self->warned = TRUE;
    text = g_strdup_printf ("The torch cannot keep the phone awake: %s. The "
        "phone may go to sleep while the torch is lit.", problem);
    self->tell (TORCH_LED_GUARD_WARNING, text, self->data);
    g_free (text);
  }
  g_free (problem);
}

static void
release_lock (GuardSleep * self, LockKind kind)
{
  if (self->fds[kind] < 0)
    return;
  close (self->fds[kind]);
  self->fds[kind] = -1;
}

typedef struct
{
  GuardSleep *self;
  LockKind kind;
} Asked;

static void
on_lock (GObject * source, GAsyncResult * result, gpointer data)
{
  Asked *asked = data;
  GuardSleep *self = asked->self;
  LockKind kind = asked->kind;
  GError *error = NULL;
  gint fd;

  g_free (asked);
  self->asked[kind] = FALSE;
  fd = torch_led_logind_inhibit_finish (G_DBUS_CONNECTION (source), result,
      &error);
  if (fd < 0) {
    warn_once (self, g_strdup_printf ("systemd-logind did not grant its "
            "\"%s\" lock in %s mode (%s)", locks[kind].what, locks[kind].mode,
            error->message));
    g_error_free (error);
  } else if (self->lit && self->fds[kind] < 0) {
    self->fds[kind] = fd;
  } else {
    /* Granted after the torch went out. */
    close (fd);
  }
}

static gboolean
on_delay_over (gpointer data)
{
  GuardSleep *self = data;

  self->delay_timeout = 0;
  /* Unless the phone woke up meanwhile and something is lit again. */
  if (self->going || !self->lit)
    release_lock (self, LOCK_DELAY);
  return G_SOURCE_REMOVE;
}

static void
end_delay (GuardSleep * self)
{
  if (!self->delay_timeout)
    return;
  g_source_remove (self->delay_timeout);
  on_delay_over (self);
}

/* The owner puts out what is lit and says so; then the phone may sleep. */
static void
sleep_changed (GuardSleep * self, gboolean going)
{
  self->going = going;
  self->tell (going ? TORCH_LED_GUARD_SLEEP : TORCH_LED_GUARD_WAKE, NULL,
      self->data);
  if (going && self->busy && !self->delay_timeout)
    self->delay_timeout = g_timeout_add (SLEEP_PUT_OUT_WAIT_MS, on_delay_over,
        self);
  else if (going)
    end_delay (self);
  sync_locks (self);
}

static void
on_prepare_for_sleep (GDBusConnection * bus G_GNUC_UNUSED,
    const gchar * sender G_GNUC_UNUSED, const gchar * path G_GNUC_UNUSED,
    const gchar * interface G_GNUC_UNUSED, const gchar * signal G_GNUC_UNUSED,
    GVariant * parameters, gpointer data)
{
  gboolean going = FALSE;

  if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(b)")))
    g_variant_get (parameters, "(b)", &going);
  sleep_changed (data, going);
}

/* A sleep that began before this connection sent no signal to it. */
static void
on_preparing_for_sleep (GObject * source, GAsyncResult * result,
    gpointer data)
{
  GuardSleep *self = data;
  GVariant *reply, *value = NULL;
  GError *error = NULL;
  gboolean going = FALSE;

  reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
      &error);
  if (reply) {
    g_variant_get (reply, "(v)", &value);
    going = g_variant_is_of_type (value, G_VARIANT_TYPE_BOOLEAN)
        && g_variant_get_boolean (value);
    g_variant_unref (value);
    g_variant_unref (reply);
  } else {
    g_error_free (error);
  }
  /* A connection closed meanwhile leaves it to the next one. */
  if (G_DBUS_CONNECTION (source) != self->bus)
    return;
  self->sleep_known = TRUE;
  if (going && !self->going)
    sleep_changed (self, TRUE);
  heard (self);
  sync_locks (self);
}

/* The locks outlive the connection: logind holds the other ends. */
static void
on_closed (GDBusConnection * bus, gboolean vanished G_GNUC_UNUSED,
    GError * error G_GNUC_UNUSED, gpointer data)
{
  GuardSleep *self = data;

  g_dbus_connection_signal_unsubscribe (bus, self->sleep_watch);
  self->sleep_watch = 0;
  self->sleep_known = FALSE;
  g_clear_object (&self->bus);
  /* No PrepareForSleep(false) can come now: the torch works as it does
   * without logind. */
  if (self->going)
    sleep_changed (self, FALSE);
  heard (self);
}

static void
on_connected (GObject * source G_GNUC_UNUSED, GAsyncResult * result,
    gpointer data)
{
  GuardSleep *self = data;
  GError *error = NULL;

  g_clear_object (&self->connecting);
  self->bus = g_dbus_connection_new_for_address_finish (result, &error);
  if (!self->bus) {
    warn_once (self, g_strdup_printf ("the system bus cannot be reached (%s)",
            error->message));
    g_error_free (error);
    heard (self);
    return;
  }
  g_dbus_connection_set_exit_on_close (self->bus, FALSE);
  g_signal_connect (self->bus, "closed", G_CALLBACK (on_closed), self);
  /* Before the delay lock is asked for, so that no sleep slips through. */
  self->sleep_watch = g_dbus_connection_signal_subscribe (self->bus,
      TORCH_LED_LOGIND_NAME, TORCH_LED_LOGIND_MANAGER_INTERFACE,
      TORCH_LED_LOGIND_PREPARE_FOR_SLEEP, TORCH_LED_LOGIND_MANAGER_PATH, NULL,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, self, NULL);
  g_dbus_connection_call (self->bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_MANAGER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new ("(ss)", TORCH_LED_LOGIND_MANAGER_INTERFACE,
          TORCH_LED_LOGIND_PREPARING_FOR_SLEEP), G_VARIANT_TYPE ("(v)"),
      G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS, NULL,
      on_preparing_for_sleep, self);
}

/* Never waits: a bus daemon that does not answer keeps no owner waiting. */
static void
connect_bus (GuardSleep * self)
{
  GError *error = NULL;
  gchar *address;

  address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!address) {
    warn_once (self, g_strdup_printf ("the system bus cannot be reached (%s)",
            error->message));
    g_error_free (error);
    heard (self);
    return;
  }
  self->connecting = g_cancellable_new ();
  g_dbus_connection_new_for_address (address,
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, self->connecting,
      on_connected, self);
  g_free (address);
}

/* Takes what is missing while lit, lets go of everything once out. */
static void
sync_locks (GuardSleep * self)
{
  guint i;

  if (self->lit && !self->bus && !self->connecting)
    connect_bus (self);
  for (i = 0; i < N_LOCKS; i++) {
    if (!self->lit) {
      if (i != LOCK_DELAY || !self->delay_timeout)
        release_lock (self, i);
    } else if (self->bus && self->sleep_known && self->fds[i] < 0
        && !self->asked[i] && !self->going) {
      Asked *asked = g_new0 (Asked, 1);

      asked->self = self;
      asked->kind = i;
      self->asked[i] = TRUE;
      torch_led_logind_inhibit (self->bus, locks[i].what, locks[i].mode,
          on_lock, asked);
    }
  }
}

GuardSleep *
guard_sleep_new (GuardSleepTell tell, GuardSleepHeard heard_func,
    gpointer data)
{
  GuardSleep *self = g_new0 (GuardSleep, 1);

  self->tell = tell;
  self->heard = heard_func;
  self->data = data;
  self->fds[LOCK_BLOCK] = self->fds[LOCK_DELAY] = -1;
  /* At once: a sleep already under way must be known before anything
   * lights. */
  self->heard_timeout = g_timeout_add (SLEEP_STATE_WAIT_MS, on_heard_timeout,
      self);
  connect_bus (self);
  return self;
}

gboolean
guard_sleep_has_heard (GuardSleep * self)
{
  return self->has_heard;
}

void
guard_sleep_set_lit (GuardSleep * self, gboolean lit, gboolean busy)
{
  self->lit = lit;
  self->busy = busy;
  if (!busy)
    end_delay (self);
  sync_locks (self);
}

void
guard_sleep_free (GuardSleep * self)
{
  release_lock (self, LOCK_BLOCK);
  release_lock (self, LOCK_DELAY);
  if (self->heard_timeout)
    g_source_remove (self->heard_timeout);
  if (self->connecting)
    g_cancellable_cancel (self->connecting);
  g_clear_object (&self->bus);
  g_free (self);
}
