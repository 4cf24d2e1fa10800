/*
 * torch-led-guard: puts a torch LED out when the process that lit it dies.
 *
 *   torch-led-guard LED-DIR [--logind] [--trigger NAME]
 *
 * droidcamsrc starts one per lit LED, with stdin the far end of a socket
 * that only the owner holds. The owner sends "released\n" once it has put
 * the LED out itself; the guard then leaves without touching the LED. If
 * the socket closes without that, the owner is gone with the LED lit: the
 * guard writes 0 to LED-DIR/brightness (through systemd-logind's
 * SetBrightness with --logind, as the owner did) and writes NAME back to
 * LED-DIR/trigger, as the owner would have.
 *
 * Exit status: 0 when released or when the LED was put out, 1 when putting
 * it out failed, 2 on bad arguments.
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gio/gio.h>

#define RELEASED "released\n"
#define LOGIND_TIMEOUT_MS 5000

static const gchar *led_name;

static void
complain (const gchar * what, const gchar * why)
{
  fprintf (stderr, "torch-led-guard: torch LED \"%s\": %s: %s\n", led_name,
      what, why);
}

/* Blocks until the owner says it is done (TRUE) or is gone (FALSE). */
static gboolean
wait_for_release (void)
{
  gchar buf[64];
  gsize len = 0;

  while (len < sizeof buf - 1) {
    gssize n = read (STDIN_FILENO, buf + len, sizeof buf - 1 - len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return FALSE;
    len += n;
    buf[len] = '\0';
    if (strstr (buf, RELEASED))
      return TRUE;
  }
  return FALSE;
}

static gboolean
write_attr (const gchar * dir, const gchar * attribute, const gchar * value)
{
  gchar *path = g_build_filename (dir, attribute, NULL);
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

    complain (what, g_strerror (err));
    g_free (what);
  }
  g_free (path);
  return err == 0;
}

static gboolean
put_out_through_logind (void)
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
        g_variant_new ("(ssu)", "leds", led_name, 0), G_VARIANT_TYPE_UNIT,
        G_DBUS_CALL_FLAGS_NONE, LOGIND_TIMEOUT_MS, NULL, &error);
  if (!reply) {
    complain ("SetBrightness 0 through systemd-logind failed", error->message);
    g_error_free (error);
  } else {
    g_variant_unref (reply);
  }
  if (bus)
    g_object_unref (bus);
  g_free (address);
  return reply != NULL;
}

int
main (int argc, char **argv)
{
  const gchar *dir = NULL, *trigger = NULL;
  gboolean logind = FALSE, usable = TRUE, out;
  sigset_t held;
  int i;

  for (i = 1; i < argc && usable; i++) {
    if (g_str_equal (argv[i], "--logind"))
      logind = TRUE;
    else if (g_str_equal (argv[i], "--trigger") && i + 1 < argc)
      trigger = argv[++i];
    else if (!dir && argv[i][0] != '-')
      dir = argv[i];
    else
      usable = FALSE;
  }
  if (!dir || !usable) {
    fprintf (stderr, "usage: %s LED-DIR [--logind] [--trigger NAME]\n",
        argv[0]);
    return 2;
  }
  led_name = g_path_get_basename (dir);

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

  if (wait_for_release ())
    return 0;

  out = logind ? put_out_through_logind () : write_attr (dir, "brightness",
      "0");
  /* Writing the trigger comes last: a 0 written after it would clear it. */
  if (out && trigger)
    write_attr (dir, "trigger", trigger);
  if (out)
    fprintf (stderr, "torch-led-guard: the owner of torch LED \"%s\" is "
        "gone; put it out\n", led_name);
  return out ? 0 : 1;
}
