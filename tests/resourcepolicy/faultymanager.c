/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A resource policy manager that misbehaves as it is told, for the tests of
 * the client library: a process of its own on the test's bus, as a faulty
 * manager of a phone would be. It knows one set per registration, and
 * grants every Acquire at once with type 13; what it is told changes that:
 *
 *   --wrong MEMBER=SIGNATURE  answer MEMBER (a method) with, or send MEMBER
 *                             (a signal) first with, a value of SIGNATURE
 *                             whose every u is the set's id; a wrong signal
 *                             is followed by the right one. A wrong Acquire
 *                             answer is all that Acquire gets; Denied and Lost
 *                             are sent after the grant, to have them at all
 *   --register-only           answer RegisterWithAdvice and QueryAdvice
 *                             with UnknownMethod, and advise by signal
 *   --delay MS                answer registrations MS later than any other
 *                             call
 *   --silent                  never answer a registration
 *   --exit-on-register        exit with status 1 on a registration
 *   --queue                   wait in the name's queue if it is taken, and
 *                             serve once the name comes
 *   --flood N                 own no name: broadcast N Advice signals of the
 *                             manager's path and interface, then one Done
 *                             signal of interface com.velto.test.Flood, and
 *                             exit
 *
 * SIGUSR1 makes it give up the manager's name and stay on the bus, silent.
 * It logs "faulty-manager: register set N" for every registration it gets,
 * and "faulty-manager: unregister set N" for every Unregister.
 */

#include <gio/gio.h>
#include <glib-unix.h>

#include <stdlib.h>
#include <string.h>

#define MANAGER_NAME "com.velto.ResourcePolicy1"
#define MANAGER_PATH "/com/velto/ResourcePolicy1"
#define MANAGER_INTERFACE "com.velto.ResourcePolicy1.Manager"

static GDBusConnection *bus;
static GMainLoop *loop;
static const char *wrong_member;
static const char *wrong_signature;
static gboolean register_only;
static gboolean silent;
static gboolean exit_on_register;
static gboolean queue;
static guint delay_ms;
static guint32 last_set;

/* A value of any D-Bus type; every uint32 in it is `id`, every array holds
 * one element. */
static GVariant *
sample (const GVariantType * type, guint32 id)
{
  if (g_variant_type_is_array (type)) {
    GVariant *element = sample (g_variant_type_element (type), id);
    return g_variant_new_array (g_variant_type_element (type), &element, 1);
  }
  if (g_variant_type_is_tuple (type)) {
    GPtrArray *items = g_ptr_array_new ();
    GVariant *tuple;
    const GVariantType *item;
    for (item = g_variant_type_first (type); item; item = g_variant_type_next (item))
      g_ptr_array_add (items, sample (item, id));
    tuple = g_variant_new_tuple ((GVariant **) items->pdata, items->len);
    g_ptr_array_free (items, TRUE);
    return tuple;
  }
  if (g_variant_type_is_dict_entry (type)) {
    const GVariantType *key = g_variant_type_key (type);
    return g_variant_new_dict_entry (sample (key, id),
        sample (g_variant_type_next (key), id));
  }
  if (g_variant_type_is_variant (type))
    return g_variant_new_variant (g_variant_new_uint32 (id));
  switch (g_variant_type_peek_string (type)[0]) {
    case 'b':
      return g_variant_new_boolean (TRUE);
    case 'y':
      return g_variant_new_byte (13);
    case 'n':
      return g_variant_new_int16 (13);
    case 'q':
      return g_variant_new_uint16 (13);
    case 'i':
      return g_variant_new_int32 (13);
    case 'x':
      return g_variant_new_int64 (13);
    case 't':
      return g_variant_new_uint64 (13);
    case 'd':
      return g_variant_new_double (13);
    case 's':
      return g_variant_new_string ("13");
    case 'o':
      return g_variant_new_object_path ("/");
    case 'g':
      return g_variant_new_signature ("u");
    default:
      return g_variant_new_uint32 (id);
  }
}

/* The right body for the set, or the wrong one when told so; NULL for none. */
static GVariant *
body (const char *right, guint32 id, gboolean wrong)
{
  const char *signature = wrong ? wrong_signature : right;
  char *tuple;
  GVariant *value;

  if (!*signature)
    return NULL;
  if (!wrong && strcmp (right, "uau") == 0) {
    guint32 camera = 13;
    return g_variant_new ("(u@au)", id,
        g_variant_new_fixed_array (G_VARIANT_TYPE_UINT32, &camera, 1,
            sizeof camera));
  }
  tuple = g_strdup_printf ("(%s)", signature);
  value = sample (G_VARIANT_TYPE (tuple), id);
  g_free (tuple);
  return value;
}

static gboolean
is_wrong (const char *member)
{
  return wrong_member && strcmp (wrong_member, member) == 0;
}

static void
send_message (GDBusMessage * message)
{
  g_dbus_connection_send_message (bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
      NULL, NULL);
  g_object_unref (message);
}

static void
send_signal (const char *destination, const char *member, const char *right,
    guint32 id)
{
  gboolean wrong;
  for (wrong = is_wrong (member); ; wrong = FALSE) {
    GDBusMessage *signal =
        g_dbus_message_new_signal (MANAGER_PATH, MANAGER_INTERFACE, member);
    g_dbus_message_set_destination (signal, destination);
    g_dbus_message_set_body (signal, body (right, id, wrong));
    send_message (signal);
    if (!wrong)
      break;
  }
}

static void
reply (GDBusMessage * call, const char *right, guint32 id)
{
  const char *member = g_dbus_message_get_member (call);
  GDBusMessage *answer = g_dbus_message_new_method_reply (call);
  g_dbus_message_set_body (answer, body (right, id, is_wrong (member)));
  send_message (answer);
}

static gboolean
answer_registration (gpointer data)
{
  GDBusMessage *call = data;
  const char *sender = g_dbus_message_get_sender (call);
  gboolean with_advice =
      strcmp (g_dbus_message_get_member (call), "RegisterWithAdvice") == 0;
  guint32 id = GPOINTER_TO_UINT (g_object_get_data (G_OBJECT (call), "set"));

  reply (call, with_advice ? "uau" : "u", id);
  if (!with_advice && !is_wrong ("Register"))
    send_signal (sender, "Advice", "uau", id);
  g_object_unref (call);
  return G_SOURCE_REMOVE;
}

static gboolean
handle (gpointer data)
{
  GDBusMessage *call = data;
  const char *member = g_dbus_message_get_member (call);
  const char *sender = g_dbus_message_get_sender (call);
  const char *interface = g_dbus_message_get_interface (call);
  GVariant *args = g_dbus_message_get_body (call);
  guint32 id = 0;

  if (args && g_variant_is_of_type (args, G_VARIANT_TYPE ("(u)")))
    g_variant_get (args, "(u)", &id);

  if (g_strcmp0 (interface, MANAGER_INTERFACE) != 0
      || (register_only && (strcmp (member, "RegisterWithAdvice") == 0
              || strcmp (member, "QueryAdvice") == 0))) {
    send_message (g_dbus_message_new_method_error (call,
            "org.freedesktop.DBus.Error.UnknownMethod", "no %s here", member));
  } else if (strcmp (member, "Register") == 0
      || strcmp (member, "RegisterWithAdvice") == 0) {
    g_printerr ("faulty-manager: register set %u\n", ++last_set);
    if (exit_on_register)
      exit (1);
    g_object_set_data (G_OBJECT (call), "set", GUINT_TO_POINTER (last_set));
    if (!silent)
      g_timeout_add (delay_ms, answer_registration, g_object_ref (call));
  } else if (strcmp (member, "Unregister") == 0) {
    g_printerr ("faulty-manager: unregister set %u\n", id);
    reply (call, "", id);
  } else if (strcmp (member, "Acquire") == 0) {
    reply (call, "", id);
    if (!is_wrong ("Acquire")) {
      send_signal (sender, "Granted", "uau", id);
      if (is_wrong ("Denied"))
        send_signal (sender, "Denied", "u", id);
      if (is_wrong ("Lost"))
        send_signal (sender, "Lost", "u", id);
    }
  } else {
    reply (call, "", id);
  }
  g_object_unref (call);
  return G_SOURCE_REMOVE;
}

/* Runs on GDBus's worker thread: calls go to the main loop, in order. */
static GDBusMessage *
filter (GDBusConnection * connection, GDBusMessage * message, gboolean incoming,
    gpointer user_data)
{
  (void) connection;
  (void) user_data;
  if (!incoming
      || g_dbus_message_get_message_type (message) !=
      G_DBUS_MESSAGE_TYPE_METHOD_CALL
      || g_strcmp0 (g_dbus_message_get_path (message), MANAGER_PATH) != 0)
    return message;
  g_main_context_invoke (NULL, handle, message);
  return NULL;
}

static gboolean
give_up_name (gpointer user_data)
{
  (void) user_data;
  silent = TRUE;
  g_dbus_connection_call_sync (bus, "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new ("(s)", MANAGER_NAME), NULL, G_DBUS_CALL_FLAGS_NONE, -1,
      NULL, NULL);
  g_printerr ("faulty-manager: gave up the name\n");
  return G_SOURCE_CONTINUE;
}

static int
flood (long count)
{
  guint32 camera = 13;
  long i;
  for (i = 0; i < count; ++i) {
    g_dbus_connection_emit_signal (bus, NULL, MANAGER_PATH, MANAGER_INTERFACE,
        "Advice", g_variant_new ("(u@au)", (guint32) (i % 1000),
            g_variant_new_fixed_array (G_VARIANT_TYPE_UINT32, &camera, 1,
                sizeof camera)), NULL);
  }
  g_dbus_connection_emit_signal (bus, NULL, "/", "com.velto.test.Flood", "Done",
      NULL, NULL);
  g_dbus_connection_flush_sync (bus, NULL, NULL);
  return 0;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  GVariant *owned;
  guint32 ownership;
  long flood_count = -1;
  int i;

  for (i = 1; i < argc; ++i) {
    if (strcmp (argv[i], "--wrong") == 0 && i + 1 < argc
        && strchr (argv[i + 1], '=')) {
      char *equals = strchr (argv[++i], '=');
      char *tuple;
      gboolean valid;
      *equals = '\0';
      wrong_member = argv[i];
      wrong_signature = equals + 1;
      tuple = g_strdup_printf ("(%s)", wrong_signature);
      valid = g_variant_type_string_is_valid (tuple)
          && !strchr (wrong_signature, 'h');
      g_free (tuple);
      if (!valid) {
        g_printerr ("faulty-manager: \"%s\" is no signature\n",
            wrong_signature);
        return 2;
      }
    } else if (strcmp (argv[i], "--register-only") == 0) {
      register_only = TRUE;
    } else if (strcmp (argv[i], "--delay") == 0 && i + 1 < argc) {
      delay_ms = (guint) atoi (argv[++i]);
    } else if (strcmp (argv[i], "--silent") == 0) {
      silent = TRUE;
    } else if (strcmp (argv[i], "--exit-on-register") == 0) {
      exit_on_register = TRUE;
    } else if (strcmp (argv[i], "--queue") == 0) {
      queue = TRUE;
    } else if (strcmp (argv[i], "--flood") == 0 && i + 1 < argc) {
      flood_count = atol (argv[++i]);
    } else {
      g_printerr ("faulty-manager: unknown argument \"%s\"\n", argv[i]);
      return 2;
    }
  }

  bus = g_bus_get_sync (G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    g_printerr ("faulty-manager: %s\n", error->message);
    return 1;
  }
  if (flood_count >= 0)
    return flood (flood_count);

  loop = g_main_loop_new (NULL, FALSE);
  g_dbus_connection_add_filter (bus, filter, NULL, NULL);
  g_unix_signal_add (SIGUSR1, give_up_name, NULL);
  /* 4: do not queue; the answer 1 says it is the primary owner, 2 that
   * it waits in the queue. */
  owned = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new ("(su)", MANAGER_NAME, queue ? 0u : 4u),
      G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  if (!owned) {
    g_printerr ("faulty-manager: %s\n", error->message);
    return 1;
  }
  g_variant_get (owned, "(u)", &ownership);
  g_variant_unref (owned);
  if (ownership == 2 && queue) {
    g_printerr ("faulty-manager: queued\n");
  } else if (ownership != 1) {
    g_printerr ("faulty-manager: the name is taken\n");
    return 1;
  } else {
    g_printerr ("faulty-manager: serving\n");
  }
  g_main_loop_run (loop);
  return 0;
}
