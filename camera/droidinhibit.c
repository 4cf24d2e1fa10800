/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidinhibit.h"

#include <unistd.h>

#include "droidhelper.h"
#include "droidtorch.h"
#include "torchled.h"

/* Less than logind's default InhibitDelayMaxSec (5 s): a put-out that goes
 * through logind gets this long before the delay lock goes. */
#define SLEEP_PUT_OUT_WAIT_US (4 * G_TIME_SPAN_SECOND)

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

typedef struct
{
  GWeakRef owner;
  DroidInhibitSleepFunc on_sleep;
} Holder;

typedef struct
{
  GstElement *owner;
  DroidInhibitSleepFunc on_sleep;
} Lit;

/*
 * Lock order: an element's LED lock, then this one; never held while
 * calling an element or posting a message.
 */
static struct
{
  GMutex lock;
  GstDebugCategory *cat;
  /* owner → Holder: the elements whose torch is lit. */
  GHashTable *holders;
  gboolean sync_queued;
  gboolean warned;
  /* Between PrepareForSleep(true) and (false). */
  gboolean going_to_sleep;

  /* The helper thread's alone. */
  GDBusConnection *bus;
  /* Going to sleep: the delay lock stays until the put-outs are done. */
  gboolean delaying;
  /* PreparingForSleep has been read on this connection: no lock is asked
   * for before, so that a sleep already under way takes none. */
  gboolean sleep_known;
  guint sleep_watch;
  gint fds[N_LOCKS];
  gboolean asked[N_LOCKS];
} inhibit = {.fds = {-1, -1} };

static void
holder_free (gpointer data)
{
  Holder *holder = data;

  g_weak_ref_clear (&holder->owner);
  g_free (holder);
}

/* Locked. */
static gboolean
lit_anywhere (void)
{
  return g_hash_table_size (inhibit.holders) > 0;
}

static gboolean
wanted (void)
{
  gboolean lit;

  g_mutex_lock (&inhibit.lock);
  lit = lit_anywhere ();
  g_mutex_unlock (&inhibit.lock);
  return lit;
}

/* The lit elements, each with a reference. */
static GArray *
lit_elements (void)
{
  GArray *found = g_array_new (FALSE, FALSE, sizeof (Lit));
  GHashTableIter iter;
  gpointer value;

  g_mutex_lock (&inhibit.lock);
  g_hash_table_iter_init (&iter, inhibit.holders);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    Holder *holder = value;
    Lit lit = { g_weak_ref_get (&holder->owner), holder->on_sleep };

    if (lit.owner)
      g_array_append_val (found, lit);
  }
  g_mutex_unlock (&inhibit.lock);
  return found;
}

/* On @owner, or only in the log without one; takes @problem. */
static void
post_warning (GstElement * owner, gchar * problem)
{
  gchar *text = g_strdup_printf ("The torch cannot keep the phone awake: %s. "
      "The phone may go to sleep while the torch is lit.", problem);

  if (owner) {
    GST_CAT_WARNING (inhibit.cat, "%s", text);
    GST_ELEMENT_WARNING (owner, RESOURCE, FAILED, ("%s", text), (NULL));
  } else {
    GST_CAT_INFO (inhibit.cat, "%s", text);
  }
  g_free (text);
  g_free (problem);
}

/* Once per process, on a lit element; takes @problem. */
static void
warn_once (gchar * problem)
{
  GArray *lit = lit_elements ();
  gboolean first = FALSE;
  guint i;

  if (lit->len > 0) {
    g_mutex_lock (&inhibit.lock);
    first = !inhibit.warned;
    inhibit.warned = TRUE;
    g_mutex_unlock (&inhibit.lock);
  }
  post_warning (first ? g_array_index (lit, Lit, 0).owner : NULL, problem);
  for (i = 0; i < lit->len; i++)
    gst_object_unref (g_array_index (lit, Lit, i).owner);
  g_array_unref (lit);
}

static void
release_lock (LockKind kind)
{
  if (inhibit.fds[kind] < 0)
    return;
  close (inhibit.fds[kind]);
  inhibit.fds[kind] = -1;
  GST_CAT_INFO (inhibit.cat, "released the \"%s\" lock (%s)",
      locks[kind].what, locks[kind].mode);
}

static void
on_lock (GObject * source, GAsyncResult * result, gpointer data)
{
  LockKind kind = GPOINTER_TO_UINT (data);
  GError *error = NULL;
  gint fd;

  inhibit.asked[kind] = FALSE;
  fd = torch_led_logind_inhibit_finish (G_DBUS_CONNECTION (source), result,
      &error);
  if (fd < 0) {
    warn_once (g_strdup_printf ("systemd-logind did not grant its \"%s\" "
            "lock in %s mode (%s)", locks[kind].what, locks[kind].mode,
            error->message));
    g_error_free (error);
  } else if (wanted () && inhibit.fds[kind] < 0) {
    inhibit.fds[kind] = fd;
    GST_CAT_INFO (inhibit.cat, "holding the \"%s\" lock (%s)",
        locks[kind].what, locks[kind].mode);
  } else {
    /* Granted after the torch went out. */
    close (fd);
  }
}

/* Unless the phone woke up meanwhile and a torch is lit again. */
static void
release_delay_lock (gpointer data G_GNUC_UNUSED)
{
  inhibit.delaying = FALSE;
  if (droid_inhibit_going_to_sleep () || !wanted ())
    release_lock (LOCK_DELAY);
}

/* The put-outs that go through logind end as their calls are answered, on
 * this thread; then the phone may sleep. */
static void
sleep_changed (gboolean going)
{
  GArray *lit;
  guint i;

  /* Before the lit torches are listed: one that lights after this is
   * refused by droid_inhibit_set_lit(), one lit before is listed. */
  g_mutex_lock (&inhibit.lock);
  inhibit.going_to_sleep = going;
  g_mutex_unlock (&inhibit.lock);
  if (!going) {
    GST_CAT_INFO (inhibit.cat, "the phone woke up");
    return;
  }
  inhibit.delaying = TRUE;
  lit = lit_elements ();
  GST_CAT_INFO (inhibit.cat, "the phone is going to sleep: putting out %u "
      "lit torch(es)", lit->len);
  for (i = 0; i < lit->len; i++) {
    Lit *each = &g_array_index (lit, Lit, i);

    each->on_sleep (each->owner);
    gst_object_unref (each->owner);
  }
  g_array_unref (lit);
  droid_torch_when_idle (SLEEP_PUT_OUT_WAIT_US, release_delay_lock, NULL);
}

static void
on_prepare_for_sleep (GDBusConnection * bus G_GNUC_UNUSED,
    const gchar * sender G_GNUC_UNUSED, const gchar * path G_GNUC_UNUSED,
    const gchar * interface G_GNUC_UNUSED, const gchar * signal G_GNUC_UNUSED,
    GVariant * parameters, gpointer data G_GNUC_UNUSED)
{
  gboolean going = FALSE;

  if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(b)")))
    g_variant_get (parameters, "(b)", &going);
  sleep_changed (going);
}

static void sync_locks (void);

/* A sleep that began before this connection sent no signal to it. */
static void
on_preparing_for_sleep (GObject * source, GAsyncResult * result,
    gpointer data G_GNUC_UNUSED)
{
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
    GST_CAT_INFO (inhibit.cat, "cannot tell whether the phone is going to "
        "sleep: %s", error->message);
    g_error_free (error);
  }
  /* A connection closed meanwhile leaves it to the next one. */
  if (G_DBUS_CONNECTION (source) != inhibit.bus)
    return;
  inhibit.sleep_known = TRUE;
  if (going && !droid_inhibit_going_to_sleep ())
    sleep_changed (TRUE);
  sync_locks ();
}

/* The locks outlive the connection: logind holds the other ends. */
static void
on_closed (GDBusConnection * bus, gboolean vanished G_GNUC_UNUSED,
    GError * error G_GNUC_UNUSED, gpointer data G_GNUC_UNUSED)
{
  GST_CAT_INFO (inhibit.cat, "the system bus connection closed");
  /* No PrepareForSleep(false) can come now: the torch works as it does
   * without logind. */
  g_mutex_lock (&inhibit.lock);
  inhibit.going_to_sleep = FALSE;
  g_mutex_unlock (&inhibit.lock);
  g_dbus_connection_signal_unsubscribe (bus, inhibit.sleep_watch);
  inhibit.sleep_watch = 0;
  inhibit.sleep_known = FALSE;
  g_clear_object (&inhibit.bus);
}

/* The helper's connection, which the torch's logind calls share. */
static void
connect_bus (void)
{
  GError *error = NULL;
  GDBusConnection *bus = droid_helper_system_bus (&error);

  inhibit.bus = bus ? g_object_ref (bus) : NULL;
  if (!inhibit.bus) {
    warn_once (g_strdup_printf ("the system bus cannot be reached (%s)",
            error->message));
    g_error_free (error);
    return;
  }
  g_signal_connect (inhibit.bus, "closed", G_CALLBACK (on_closed), NULL);
  /* Before the delay lock is asked for, so that no sleep slips through. */
  inhibit.sleep_watch = g_dbus_connection_signal_subscribe (inhibit.bus,
      TORCH_LED_LOGIND_NAME, TORCH_LED_LOGIND_MANAGER_INTERFACE,
      TORCH_LED_LOGIND_PREPARE_FOR_SLEEP, TORCH_LED_LOGIND_MANAGER_PATH, NULL,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, NULL, NULL);
  g_dbus_connection_call (inhibit.bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_MANAGER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new ("(ss)", TORCH_LED_LOGIND_MANAGER_INTERFACE,
          TORCH_LED_LOGIND_PREPARING_FOR_SLEEP), G_VARIANT_TYPE ("(v)"),
      G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS, NULL,
      on_preparing_for_sleep, NULL);
}

/* Takes what is missing while lit, lets go of everything once out. */
static void
sync_locks (void)
{
  gboolean lit;
  guint i;

  if (wanted () && !inhibit.bus)
    connect_bus ();
  lit = wanted ();
  for (i = 0; i < N_LOCKS; i++) {
    if (!lit) {
      if (i != LOCK_DELAY || !inhibit.delaying)
        release_lock (i);
    } else if (inhibit.bus && inhibit.sleep_known && inhibit.fds[i] < 0
        && !inhibit.asked[i] && !droid_inhibit_going_to_sleep ()) {
      inhibit.asked[i] = TRUE;
      torch_led_logind_inhibit (inhibit.bus, locks[i].what, locks[i].mode,
          on_lock, GUINT_TO_POINTER (i));
    }
  }
}

static gboolean
run_sync (gpointer data G_GNUC_UNUSED)
{
  g_mutex_lock (&inhibit.lock);
  inhibit.sync_queued = FALSE;
  g_mutex_unlock (&inhibit.lock);
  sync_locks ();
  return G_SOURCE_REMOVE;
}

/* Locked; never runs the work here, even on the thread itself. */
static void
queue_sync (void)
{
  if (inhibit.sync_queued)
    return;
  inhibit.sync_queued = TRUE;
  droid_helper_schedule (run_sync, NULL, NULL);
}

gboolean
droid_inhibit_going_to_sleep (void)
{
  gboolean going;

  g_mutex_lock (&inhibit.lock);
  going = inhibit.going_to_sleep;
  g_mutex_unlock (&inhibit.lock);
  return going;
}

gboolean
droid_inhibit_set_lit (GstElement * owner, gboolean lit,
    DroidInhibitSleepFunc on_sleep, GstDebugCategory * category)
{
  gchar *problem = NULL;
  gboolean before;

  g_mutex_lock (&inhibit.lock);
  if (!inhibit.holders) {
    inhibit.cat = category;
    inhibit.holders = g_hash_table_new_full (NULL, NULL, NULL, holder_free);
  }
  if (lit && inhibit.going_to_sleep) {
    if (g_hash_table_remove (inhibit.holders, owner) && !lit_anywhere ())
      queue_sync ();
    g_mutex_unlock (&inhibit.lock);
    return FALSE;
  }
  before = lit_anywhere ();
  if (!lit) {
    g_hash_table_remove (inhibit.holders, owner);
  } else if (!g_hash_table_contains (inhibit.holders, owner)) {
    Holder *holder = g_new0 (Holder, 1);

    g_weak_ref_init (&holder->owner, owner);
    holder->on_sleep = on_sleep;
    g_hash_table_insert (inhibit.holders, owner, holder);
  }
  if (lit_anywhere () != before) {
    gchar *no_thread = lit ? droid_helper_start () : NULL;

    /* Run once the thread is there, with whatever is lit by then. */
    queue_sync ();
    if (no_thread)
      problem = g_strdup_printf ("no thread to ask systemd-logind (%s)",
          no_thread);
    g_free (no_thread);
    if (problem && inhibit.warned)
      g_clear_pointer (&problem, g_free);
    inhibit.warned |= problem != NULL;
  }
  g_mutex_unlock (&inhibit.lock);

  if (problem)
    post_warning (owner, problem);
  return TRUE;
}
