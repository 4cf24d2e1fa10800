/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A stand-in for systemd-logind on the system bus named by
 * DBUS_SYSTEM_BUS_ADDRESS: it owns "org.freedesktop.login1" and serves
 * SetBrightness and the Active property on the caller's session
 * ("session/auto"), and Inhibit and PrepareForSleep on the manager. Each
 * SetBrightness is printed as "call <subsystem> <name> <brightness>"; an
 * accepted one writes the value into <led-dir>/brightness, which root may
 * do, in place as sysfs is written, and then prints "wrote <brightness>":
 * until then a reader may find the file empty. A lock granted is printed as "inhibit <mode> <what> "<who>" "<why>"
 * pipe:[<inode>]": the caller gets the write end of a pipe, and once every
 * copy of it is closed the fake prints "released <mode> <what>".
 *
 *   fakelogind <led-dir> [--refuse] [--hold] [--inactive] [--refuse-block]
 *
 * --refuse answers every SetBrightness with AccessDenied, as logind does for
 * a process outside the active session. --hold keeps those answers back
 * until "release" is read from stdin, and "hold" does so from then on.
 * --inactive shows the session as not the active one. --refuse-block
 * refuses locks in block mode, as polkit may. "sleep" and "wake" on stdin
 * send PrepareForSleep(true) and (false), set the manager's
 * PreparingForSleep to match, and print "preparing for sleep true|false".
 *
 * It is polkit's authority too, as far as logind's locks go: it answers
 * CheckAuthorization for them as it answers Inhibit (not authorized for an
 * "inhibit-block-" action with --refuse-block), printing "polkit <action>
 * yes|no".
 */

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/stat.h>

#include "torchled.h"

static const gchar introspection[] =
    "<node>"
    "  <interface name='" TORCH_LED_LOGIND_SESSION_INTERFACE "'>"
    "    <method name='" TORCH_LED_LOGIND_SET_BRIGHTNESS "'>"
    "      <arg type='s' name='subsystem' direction='in'/>"
    "      <arg type='s' name='name' direction='in'/>"
    "      <arg type='u' name='brightness' direction='in'/>"
    "    </method>"
    "    <property name='" TORCH_LED_LOGIND_ACTIVE "' type='b' access='read'/>"
    "  </interface>"
    "  <interface name='" TORCH_LED_LOGIND_MANAGER_INTERFACE "'>"
    "    <method name='" TORCH_LED_LOGIND_INHIBIT "'>"
    "      <arg type='s' name='what' direction='in'/>"
    "      <arg type='s' name='who' direction='in'/>"
    "      <arg type='s' name='why' direction='in'/>"
    "      <arg type='s' name='mode' direction='in'/>"
    "      <arg type='h' name='pipe_fd' direction='out'/>"
    "    </method>"
    "    <signal name='" TORCH_LED_LOGIND_PREPARE_FOR_SLEEP "'>"
    "      <arg type='b' name='start'/>"
    "    </signal>"
    "    <property name='" TORCH_LED_LOGIND_PREPARING_FOR_SLEEP "' type='b'"
    "        access='read'/>"
    "  </interface>"
    "</node>";

#define POLKIT_NAME "org.freedesktop.PolicyKit1"

static const gchar polkit_introspection[] =
    "<node>"
    "  <interface name='org.freedesktop.PolicyKit1.Authority'>"
    "    <method name='CheckAuthorization'>"
    "      <arg type='(sa{sv})' name='subject' direction='in'/>"
    "      <arg type='s' name='action_id' direction='in'/>"
    "      <arg type='a{ss}' name='details' direction='in'/>"
    "      <arg type='u' name='flags' direction='in'/>"
    "      <arg type='s' name='cancellation_id' direction='in'/>"
    "      <arg type='(bba{ss})' name='result' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

typedef struct
{
  gchar *led_dir;
  gchar *led_name;
  gboolean refuse;
  gboolean hold;
  gboolean inactive;
  gboolean refuse_block;
  gboolean preparing_for_sleep;
  GQueue held;
  GDBusConnection *bus;
} Fake;

static void
answer (Fake * fake, GDBusMethodInvocation * invocation)
{
  const gchar *subsystem, *name;
  gchar *path, *value;
  gboolean written;
  FILE *file;
  guint brightness;

  if (fake->refuse) {
    g_dbus_method_invocation_return_dbus_error (invocation,
        "org.freedesktop.DBus.Error.AccessDenied",
        "Only the owner of the active session may change the brightness");
    return;
  }
  g_variant_get (g_dbus_method_invocation_get_parameters (invocation),
      "(&s&su)", &subsystem, &name, &brightness);
  if (!g_str_equal (subsystem, "leds") || !g_str_equal (name, fake->led_name)) {
    g_dbus_method_invocation_return_dbus_error (invocation,
        "org.freedesktop.DBus.Error.InvalidArgs", "No such device");
    return;
  }
  path = g_build_filename (fake->led_dir, "brightness", NULL);
  value = g_strdup_printf ("%u", brightness);
  /* In place, as a sysfs attribute is written. */
  file = fopen (path, "w");
  written = file && fputs (value, file) >= 0;
  if (file && fclose (file) != 0)
    written = FALSE;
  if (written) {
    printf ("wrote %s\n", value);
    g_dbus_method_invocation_return_value (invocation, NULL);
  }
  else
    g_dbus_method_invocation_return_dbus_error (invocation,
        "org.freedesktop.DBus.Error.IOError", "Cannot write the LED");
  g_free (value);
  g_free (path);
}

/* The lock is held until the last copy of the write end closes. */
static gboolean
on_lock_closed (gint fd, GIOCondition condition G_GNUC_UNUSED, gpointer data)
{
  printf ("released %s\n", (const gchar *) data);
  close (fd);
  return G_SOURCE_REMOVE;
}

static void
inhibit (Fake * fake, GVariant * parameters,
    GDBusMethodInvocation * invocation)
{
  const gchar *what, *who, *why, *mode;
  GUnixFDList *fds;
  struct stat status;
  gint ends[2];

  g_variant_get (parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  if (fake->refuse_block && g_str_equal (mode, "block")) {
    g_dbus_method_invocation_return_dbus_error (invocation,
        "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    return;
  }
  if (!g_unix_open_pipe (ends, FD_CLOEXEC, NULL)) {
    g_dbus_method_invocation_return_dbus_error (invocation,
        "org.freedesktop.DBus.Error.Failed", "No pipe");
    return;
  }
  fstat (ends[1], &status);
  printf ("inhibit %s %s \"%s\" \"%s\" pipe:[%lu]\n", mode, what, who, why,
      (gulong) status.st_ino);
  g_unix_fd_add_full (G_PRIORITY_DEFAULT, ends[0], G_IO_HUP | G_IO_ERR,
      on_lock_closed, g_strdup_printf ("%s %s", mode, what), g_free);
  fds = g_unix_fd_list_new_from_array (&ends[1], 1);
  g_dbus_method_invocation_return_value_with_unix_fd_list (invocation,
      g_variant_new ("(h)", 0), fds);
  g_object_unref (fds);
}

static void
on_method_call (GDBusConnection * connection G_GNUC_UNUSED,
    const gchar * sender G_GNUC_UNUSED, const gchar * object_path G_GNUC_UNUSED,
    const gchar * interface_name G_GNUC_UNUSED, const gchar * method_name,
    GVariant * parameters, GDBusMethodInvocation * invocation, gpointer data)
{
  Fake *fake = data;
  const gchar *subsystem, *name;
  guint brightness;

  if (g_str_equal (method_name, TORCH_LED_LOGIND_INHIBIT)) {
    inhibit (fake, parameters, invocation);
    return;
  }
  g_variant_get (parameters, "(&s&su)", &subsystem, &name, &brightness);
  printf ("call %s %s %u\n", subsystem, name, brightness);
  if (fake->hold)
    g_queue_push_tail (&fake->held, invocation);
  else
    answer (fake, invocation);
}

static void
on_polkit_call (GDBusConnection * connection G_GNUC_UNUSED,
    const gchar * sender G_GNUC_UNUSED, const gchar * object_path G_GNUC_UNUSED,
    const gchar * interface_name G_GNUC_UNUSED,
    const gchar * method_name G_GNUC_UNUSED, GVariant * parameters,
    GDBusMethodInvocation * invocation, gpointer data)
{
  Fake *fake = data;
  const gchar *action;
  gboolean authorized;

  g_variant_get (parameters, "(@(sa{sv})&s@a{ss}u&s)", NULL, &action, NULL,
      NULL, NULL);
  authorized = g_str_has_prefix (action, "org.freedesktop.login1.inhibit-")
      && !(fake->refuse_block
      && g_str_has_prefix (action, "org.freedesktop.login1.inhibit-block-"));
  printf ("polkit %s %s\n", action, authorized ? "yes" : "no");
  g_dbus_method_invocation_return_value (invocation,
      g_variant_new ("((bb@a{ss}))", authorized, FALSE,
          g_variant_new_array (G_VARIANT_TYPE ("{ss}"), NULL, 0)));
}

/* Whether `name` is now this connection's. */
static gboolean
own_name (GDBusConnection * bus, const gchar * name)
{
  GError *error = NULL;
  GVariant *reply;
  guint owned = 0;

  reply = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new ("(su)", name, 4), NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL,
      &error);
  if (reply) {
    g_variant_get (reply, "(u)", &owned);
    g_variant_unref (reply);
  }
  if (owned != 1)
    fprintf (stderr, "cannot own %s: %s\n", name,
        error ? error->message : "taken");
  g_clear_error (&error);
  return owned == 1;
}

static GVariant *
on_get_property (GDBusConnection * connection G_GNUC_UNUSED,
    const gchar * sender G_GNUC_UNUSED, const gchar * object_path G_GNUC_UNUSED,
    const gchar * interface_name G_GNUC_UNUSED,
    const gchar * property_name, GError ** error G_GNUC_UNUSED,
    gpointer data)
{
  Fake *fake = data;

  if (g_str_equal (property_name, TORCH_LED_LOGIND_PREPARING_FOR_SLEEP))
    return g_variant_new_boolean (fake->preparing_for_sleep);
  return g_variant_new_boolean (!fake->inactive);
}

static gboolean
on_stdin (GIOChannel * channel, GIOCondition condition G_GNUC_UNUSED,
    gpointer data)
{
  Fake *fake = data;
  gchar *line = NULL;
  GIOStatus status;

  status = g_io_channel_read_line (channel, &line, NULL, NULL, NULL);
  if (status == G_IO_STATUS_AGAIN)
    return TRUE;
  if (status == G_IO_STATUS_NORMAL)
    g_strstrip (line);
  if (status == G_IO_STATUS_NORMAL && g_str_equal (line, "hold"))
    fake->hold = TRUE;
  if (status == G_IO_STATUS_NORMAL && g_str_equal (line, "release")) {
    fake->hold = FALSE;
    while (!g_queue_is_empty (&fake->held))
      answer (fake, g_queue_pop_head (&fake->held));
  } else if (status == G_IO_STATUS_NORMAL && (g_str_equal (line, "sleep")
          || g_str_equal (line, "wake"))) {
    fake->preparing_for_sleep = g_str_equal (line, "sleep");
    g_dbus_connection_emit_signal (fake->bus, NULL,
        TORCH_LED_LOGIND_MANAGER_PATH, TORCH_LED_LOGIND_MANAGER_INTERFACE,
        TORCH_LED_LOGIND_PREPARE_FOR_SLEEP,
        g_variant_new ("(b)", fake->preparing_for_sleep), NULL);
    printf ("preparing for sleep %s\n", fake->preparing_for_sleep ?
        "true" : "false");
  }
  g_free (line);
  return status == G_IO_STATUS_NORMAL;
}

int
main (int argc, char **argv)
{
  static const GDBusInterfaceVTable vtable = { on_method_call,
    on_get_property, NULL, {0} };
  static const GDBusInterfaceVTable polkit_vtable = { on_polkit_call, NULL,
    NULL, {0} };
  Fake fake = { 0 };
  GDBusConnection *bus;
  GDBusNodeInfo *node, *polkit;
  GError *error = NULL;
  GIOChannel *input;
  int i;

  if (argc < 2) {
    fprintf (stderr, "usage: %s LED-DIR [--refuse] [--hold] [--inactive] "
        "[--refuse-block]\n", argv[0]);
    return 2;
  }
  fake.led_dir = argv[1];
  fake.led_name = g_path_get_basename (argv[1]);
  for (i = 2; i < argc; i++) {
    fake.refuse |= g_str_equal (argv[i], "--refuse");
    fake.hold |= g_str_equal (argv[i], "--hold");
    fake.inactive |= g_str_equal (argv[i], "--inactive");
    fake.refuse_block |= g_str_equal (argv[i], "--refuse-block");
  }
  g_queue_init (&fake.held);
  setvbuf (stdout, NULL, _IOLBF, 0);

  bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!bus) {
    fprintf (stderr, "no system bus: %s\n", error->message);
    return 1;
  }
  fake.bus = bus;
  node = g_dbus_node_info_new_for_xml (introspection, NULL);
  g_dbus_connection_register_object (bus, TORCH_LED_LOGIND_SESSION_PATH,
      node->interfaces[0], &vtable, &fake, NULL, NULL);
  g_dbus_connection_register_object (bus, TORCH_LED_LOGIND_MANAGER_PATH,
      node->interfaces[1], &vtable, &fake, NULL, NULL);
  polkit = g_dbus_node_info_new_for_xml (polkit_introspection, NULL);
  g_dbus_connection_register_object (bus,
      "/org/freedesktop/PolicyKit1/Authority", polkit->interfaces[0],
      &polkit_vtable, &fake, NULL, NULL);
  /* logind last: the rig waits for its name. */
  if (!own_name (bus, POLKIT_NAME) || !own_name (bus, TORCH_LED_LOGIND_NAME))
    return 1;

  input = g_io_channel_unix_new (0);
  g_io_add_watch (input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, &fake);
  g_main_loop_run (g_main_loop_new (NULL, FALSE));
  return 0;
}
