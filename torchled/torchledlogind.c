/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <gio/gunixfdlist.h>

/* A client that authenticates and registers with the bus daemon, as a system bus connection needs. */
#define BUS_FLAGS (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | \
    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION)

GDBusConnection *
torch_led_logind_connect (GError ** error)
{
  GDBusConnection *bus = NULL;
  gchar *address;

  /* Opens a new connection rather than the process's shared one from g_bus_get_sync(). */
  address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, error);
  if (address)
    bus = g_dbus_connection_new_for_address_sync (address, BUS_FLAGS, NULL,
        NULL, error);
  g_free (address);
  return bus;
}

/* Shared between torch_led_logind_connect_within() and on_connected(); done ends the wait loop
   there. */
typedef struct
{
  GDBusConnection *bus;
  GError *error;
  gboolean done;
} Connecting;

static void
on_connected (GObject * source G_GNUC_UNUSED, GAsyncResult * result,
    gpointer data)
{
  Connecting *connecting = data;

  /* error stays NULL on success and bus stays NULL on failure. */
  connecting->bus = g_dbus_connection_new_for_address_finish (result,
      &connecting->error);
  connecting->done = TRUE;
}

static gboolean
on_no_answer (gpointer data)
{
  /* Runs when the timeout fires first; the pending connection then ends with G_IO_ERROR_CANCELLED. */
  g_cancellable_cancel (data);
  return G_SOURCE_REMOVE;
}

/* The sync form has no bound: authentication waits for the daemon. */
GDBusConnection *
torch_led_logind_connect_within (guint timeout_ms, GError ** error)
{
  Connecting connecting = { NULL, NULL, FALSE };
  GMainContext *context;
  GCancellable *cancellable;
  GSource *timeout;
  gchar *address;

  address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, error);
  if (!address)
    return NULL;
  /* A fresh context with its own timeout keeps the wait from dispatching any of the caller's
     sources. */
  context = g_main_context_new ();
  cancellable = g_cancellable_new ();
  timeout = g_timeout_source_new (timeout_ms);
  g_source_set_callback (timeout, on_no_answer, cancellable, NULL);
  g_source_attach (timeout, context);
  /* Pushed as thread default so the async call delivers on_connected() in this context, the only
     one iterated below. */
  g_main_context_push_thread_default (context);
  g_dbus_connection_new_for_address (address, BUS_FLAGS, NULL, cancellable,
      on_connected, &connecting);
  /* Blocks until on_connected() runs, with the connection or with the cancellation the timeout
     caused. */
  while (!connecting.done)
    g_main_context_iteration (context, TRUE);
  g_main_context_pop_thread_default (context);

  /* Cancellation here can only come from the timeout, so it is reported as G_IO_ERROR_TIMED_OUT. */
  if (g_error_matches (connecting.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error (&connecting.error);
    g_set_error (&connecting.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
        "the bus daemon did not answer within %u ms", timeout_ms);
  }
  if (connecting.error)
    g_propagate_error (error, connecting.error);
  /* The timeout may already have removed itself; destroying it keeps it from firing when the
     connection came first. */
  g_source_destroy (timeout);
  g_source_unref (timeout);
  g_object_unref (cancellable);
  g_main_context_unref (context);
  g_free (address);
  return connecting.bus;
}

gboolean
torch_led_logind_set_brightness (GDBusConnection * bus, const gchar * name,
    guint value, GError ** error)
{
  GVariant *reply;

  /* The arguments are the subsystem "leds", the LED's name and the value; the reply must be the
     empty tuple. */
  reply = g_dbus_connection_call_sync (bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_SESSION_PATH, TORCH_LED_LOGIND_SESSION_INTERFACE,
      TORCH_LED_LOGIND_SET_BRIGHTNESS,
      g_variant_new ("(ssu)", "leds", name, value),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS,
      NULL, error);
  if (!reply)
    return FALSE;
  g_variant_unref (reply);
  return TRUE;
}

static GVariant *
inhibit_parameters (const gchar * what, const gchar * mode)
{
  /* The floating variant is consumed by the D-Bus call that receives it. */
  return g_variant_new ("(ssss)", what, TORCH_LED_INHIBIT_WHO,
      TORCH_LED_INHIBIT_WHY, mode);
}

/* Takes @reply and @fds. */
static gint
take_lock (GVariant * reply, GUnixFDList * fds, GError ** error)
{
  /* Takes ownership of reply and fds, releasing both before returning; a NULL reply means the
     call's error is already set. */
  gint index, fd = -1;

  if (!reply)
    return -1;
  /* The "(h)" value is an index into the attached descriptor list, not a descriptor itself. */
  g_variant_get (reply, "(h)", &index);
  /* A duplicate made close-on-exec: no child ever holds the lock. */
  if (fds)
    fd = g_unix_fd_list_get (fds, index, error);
  else
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "systemd-logind sent no file descriptor");
  g_clear_object (&fds);
  g_variant_unref (reply);
  return fd;
}

/* The callback must hand its result to torch_led_logind_inhibit_finish() with the same bus. */
void
torch_led_logind_inhibit (GDBusConnection * bus, const gchar * what,
    const gchar * mode, GAsyncReadyCallback callback, gpointer data)
{
  g_dbus_connection_call_with_unix_fd_list (bus, TORCH_LED_LOGIND_NAME,
      TORCH_LED_LOGIND_MANAGER_PATH, TORCH_LED_LOGIND_MANAGER_INTERFACE,
      TORCH_LED_LOGIND_INHIBIT, inhibit_parameters (what, mode),
      G_VARIANT_TYPE ("(h)"),
      G_DBUS_CALL_FLAGS_NONE, TORCH_LED_LOGIND_TIMEOUT_MS, NULL, NULL, callback,
      data);
}

gint
torch_led_logind_inhibit_finish (GDBusConnection * bus, GAsyncResult * result,
    GError ** error)
{
  GUnixFDList *fds = NULL;
  GVariant *reply;

  reply = g_dbus_connection_call_with_unix_fd_list_finish (bus, &fds, result,
      error);
  return take_lock (reply, fds, error);
}

gint
torch_led_logind_inhibit_sync (GDBusConnection * bus, const gchar * what,
    const gchar * mode, gint timeout_ms, GError ** error)
{
  GUnixFDList *fds = NULL;
  GVariant *reply;

  /* Waits at most timeout_ms, where the asynchronous form uses TORCH_LED_LOGIND_TIMEOUT_MS. */
  reply = g_dbus_connection_call_with_unix_fd_list_sync (bus,
      TORCH_LED_LOGIND_NAME, TORCH_LED_LOGIND_MANAGER_PATH,
      TORCH_LED_LOGIND_MANAGER_INTERFACE, TORCH_LED_LOGIND_INHIBIT,
      inhibit_parameters (what, mode), G_VARIANT_TYPE ("(h)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, NULL, &fds, NULL, error);
  return take_lock (reply, fds, error);
}
