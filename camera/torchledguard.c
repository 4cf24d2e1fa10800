/*
 * torch-led-guard: puts torch LEDs out when the process that lit them dies.
 *
 *   torch-led-guard
 *
 * droidcamsrc starts one per process, at its first lighting, with stdin the
 * far end of a socket that only that process holds, and tells it about each
 * change, one line each:
 *
 *   lit direct|logind TRIGGER|- LED-DIR   lit, and how to put it out
 *   out LED-DIR                           put out by the owner itself
 *   orphan LED-DIR                        let go of while lit: put it out now
 *
 * LED-DIR comes last and escaped as by g_strescape(), so that it may hold
 * any byte. When the socket closes, the owner is gone: each LED still lit
 * gets 0 written to LED-DIR/brightness (through systemd-logind's
 * SetBrightness when the owner went that way) and its TRIGGER written back
 * to LED-DIR/trigger, as the owner would have done. With nothing lit, the
 * guard just leaves.
 *
 * Exit status: 0 when nothing was lit or all was put out, 1 when putting an
 * LED out failed, 2 on bad arguments.
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gio/gio.h>

#define LOGIND_TIMEOUT_MS 5000

/* A line is a record of its own, and a path is at most PATH_MAX bytes,
 * four times that escaped. */
#define RECORD_MAX (64 * 1024)

typedef struct
{
  gchar *dir;
  gchar *name;
  /* Lightings not yet undone: two elements may share an LED. */
  gint holds;
  gboolean logind;
  gchar *trigger;
} Led;

static void
led_free (gpointer data)
{
  Led *led = data;

  g_free (led->trigger);
  g_free (led->name);
  g_free (led->dir);
  g_free (led);
}

static void
complain (const Led * led, const gchar * what, const gchar * why)
{
  fprintf (stderr, "torch-led-guard: torch LED \"%s\": %s: %s\n", led->name,
      what, why);
}

static gboolean
write_attr (const Led * led, const gchar * attribute, const gchar * value)
{
  gchar *path = g_build_filename (led->dir, attribute, NULL);
  gsize len = strlen (value);
  gssize n = -1;
  gint fd, err = 0;

  /* O_TRUNC matters only for plain files standing in for sysfs ones. */
  fd = open (path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    do {
      n = write (fd, value, len);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : (gsize) n != len ? EIO : 0;
    if (close (fd) < 0 && err == 0)
      err = errno;
  } else {
    err = errno;
  }
  if (err) {
    gchar *what = g_strdup_printf ("writing %s to %s failed", value, path);

    complain (led, what, g_strerror (err));
    g_free (what);
  }
  g_free (path);
  return err == 0;
}

static gboolean
put_out_through_logind (const Led * led)
{
  GError *error = NULL;
  GDBusConnection *bus = NULL;
  GVariant *reply = NULL;
  gchar *address;

  address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (address)
    bus = g_dbus_connection_new_for_address_sync (address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, NULL, &error);
  if (bus)
    reply = g_dbus_connection_call_sync (bus, "org.freedesktop.login1",
        "/org/freedesktop/login1/session/auto",
        "org.freedesktop.login1.Session", "SetBrightness",
        g_variant_new ("(ssu)", "leds", led->name, 0), G_VARIANT_TYPE_UNIT,
        G_DBUS_CALL_FLAGS_NONE, LOGIND_TIMEOUT_MS, NULL, &error);
  if (!reply) {
    complain (led, "SetBrightness 0 through systemd-logind failed",
        error->message);
    g_error_free (error);
  } else {
    g_variant_unref (reply);
  }
  if (bus)
    g_object_unref (bus);
  g_free (address);
  return reply != NULL;
}

static gboolean
put_out (const Led * led, const gchar * why)
{
  gboolean out = led->logind ? put_out_through_logind (led) :
      write_attr (led, "brightness", "0");

  /* Writing the trigger comes last: a 0 written after it would clear it. */
  if (out && led->trigger)
    write_attr (led, "trigger", led->trigger);
  if (out)
    fprintf (stderr, "torch-led-guard: the owner of torch LED \"%s\" %s; "
        "put it out\n", led->name, why);
  return out;
}

static void
bad_line (const gchar * line)
{
  fprintf (stderr, "torch-led-guard: ignoring a bad line from the owner: "
      "%s\n", line);
}

/* Returns FALSE when putting an LED out failed. */
static gboolean
take_line (GHashTable * lit, const gchar * line)
{
  gchar **command = g_strsplit (line, " ", 2);
  gchar **how = NULL;
  gboolean done = TRUE;
  gchar *dir = NULL;
  Led *led;

  if (g_strv_length (command) != 2) {
    bad_line (line);
  } else if (g_str_equal (command[0], "lit")) {
    how = g_strsplit (command[1], " ", 3);
    if (g_strv_length (how) == 3 && (g_str_equal (how[0], "direct")
            || g_str_equal (how[0], "logind")))
      dir = g_strcompress (how[2]);
    else
      bad_line (line);
  } else if (g_str_equal (command[0], "out")
      || g_str_equal (command[0], "orphan")) {
    dir = g_strcompress (command[1]);
  } else {
    bad_line (line);
  }
  led = dir ? g_hash_table_lookup (lit, dir) : NULL;

  if (how && dir) {
    if (!led) {
      led = g_new0 (Led, 1);
      led->dir = g_strdup (dir);
      led->name = g_path_get_basename (dir);
      g_hash_table_insert (lit, led->dir, led);
    }
    led->holds++;
    led->logind = g_str_equal (how[0], "logind");
    /* A second lighting finds the trigger already dropped by the first. */
    if (!led->trigger && !g_str_equal (how[1], "-"))
      led->trigger = g_strdup (how[1]);
  } else if (led && --led->holds == 0) {
    if (g_str_equal (command[0], "orphan"))
      done = put_out (led, "let go of it lit");
    g_hash_table_remove (lit, dir);
  }
  g_free (dir);
  g_strfreev (how);
  g_strfreev (command);
  return done;
}

/* Follows the owner until it is gone; returns FALSE if an LED could not be
 * put out meanwhile. */
static gboolean
follow_owner (GHashTable * lit)
{
  GString *pending = g_string_new (NULL);
  gboolean done = TRUE;
  gchar *buf = g_malloc (RECORD_MAX);
  gchar *end;

  for (;;) {
    gssize n = read (STDIN_FILENO, buf, RECORD_MAX);

    if (n < 0 && errno == EINTR)
      continue;
    /* A reset, too, means that the owner is gone. */
    if (n <= 0)
      break;
    g_string_append_len (pending, buf, n);
    while ((end = memchr (pending->str, '\n', pending->len))) {
      *end = '\0';
      done = take_line (lit, pending->str) && done;
      g_string_erase (pending, 0, end - pending->str + 1);
    }
  }
  g_string_free (pending, TRUE);
  g_free (buf);
  return done;
}

int
main (int argc, char **argv)
{
  GHashTable *lit;
  GHashTableIter iter;
  gpointer led;
  gboolean done;
  sigset_t held;

  if (argc > 1) {
    fprintf (stderr, "usage: %s (started by droidcamsrc, not by hand)\n",
        argv[0]);
    return 2;
  }

  /* Whatever ends the owner's session must leave the guard to do its job.
   * The owner starts it with these blocked, so none is lost before they
   * are ignored here. */
  signal (SIGINT, SIG_IGN);
  signal (SIGTERM, SIG_IGN);
  signal (SIGHUP, SIG_IGN);
  signal (SIGQUIT, SIG_IGN);
  signal (SIGPIPE, SIG_IGN);
  /* In a background group of the owner's terminal, writing to it must not
   * stop the guard. */
  signal (SIGTTOU, SIG_IGN);
  sigemptyset (&held);
  sigaddset (&held, SIGINT);
  sigaddset (&held, SIGTERM);
  sigaddset (&held, SIGHUP);
  sigaddset (&held, SIGQUIT);
  sigprocmask (SIG_UNBLOCK, &held, NULL);

  lit = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, led_free);
  done = follow_owner (lit);
  g_hash_table_iter_init (&iter, lit);
  while (g_hash_table_iter_next (&iter, NULL, &led))
    done = put_out (led, "is gone") && done;
  g_hash_table_unref (lit);
  return done ? 0 : 1;
}
