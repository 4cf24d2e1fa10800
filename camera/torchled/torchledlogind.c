/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#define LOGIND_NAME "org.freedesktop.login1"
#define LOGIND_OWN_SESSION "/org/freedesktop/login1/session/auto"
#define LOGIND_SESSION_INTERFACE "org.freedesktop.login1.Session"
#define LOGIND_TIMEOUT_MS 5000

/* Opens a private system-bus connection rather than the shared one, so the caller owns it and may
   close it. Returns NULL with error set if the address or the connection fails. */
GDBusConnection *
torch_led_logind_connect (GError ** error)
{
  GDBusConnection *bus = NULL;
  gchar *address;

  address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, error);
  if (address)
    bus = g_dbus_connection_new_for_address_sync (address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, NULL, error);
  g_free (address);
  return bus;
}

gboolean
torch_led_logind_set_brightness (GDBusConnection * bus, const gchar * name,
    guint value, GError ** error)
{
  GVariant *reply;

  /* Asks logind to set the LED through the caller's own session ("auto") in the subsystem "leds".
     An empty reply is success, and no answer within five seconds is an error. */
  reply = g_dbus_connection_call_sync (bus, LOGIND_NAME, LOGIND_OWN_SESSION,
      LOGIND_SESSION_INTERFACE, "SetBrightness",
      g_variant_new ("(ssu)", "leds", name, value), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NONE, LOGIND_TIMEOUT_MS, NULL, error);
  if (!reply)
    return FALSE;
  g_variant_unref (reply);
  return TRUE;
}
