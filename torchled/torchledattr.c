/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Most attributes are at most a page; the kernel serves a trigger list
 * past one, a few KiB on systems with many triggers. */
#define ATTR_MAX (128 * 1024)

/* Defines torch_led_error_quark(), the quark behind the error domain of every error set below, so
   callers can test codes with g_error_matches(). */
G_DEFINE_QUARK (torch-led-error-quark, torch_led_error)

TorchLedError
torch_led_error_from_errno (gint err_no)
{
  /* Maps an errno value to this library's codes; any value not listed, 0 included, becomes
     TORCH_LED_ERROR_FAILED. */
  switch (err_no) {
    case EACCES:
    case EPERM:
    case EROFS:
      return TORCH_LED_ERROR_PERMISSION_DENIED;
    case ENOENT:
    case ENOTDIR:
      return TORCH_LED_ERROR_NOT_FOUND;
      /* A symlink (O_NOFOLLOW), a FIFO without a reader or a device
       * (O_NONBLOCK), a directory. */
    case ELOOP:
    case ENXIO:
    case EISDIR:
      return TORCH_LED_ERROR_NOT_REGULAR_FILE;
    case EBUSY:
      return TORCH_LED_ERROR_BUSY;
    /* On Linux EAGAIN has the same value as EWOULDBLOCK, so it lands here too. */
    case EWOULDBLOCK:
      return TORCH_LED_ERROR_WOULD_BLOCK;
    case ENAMETOOLONG:
    /* EFBIG is also set by torch_led_read_attr() itself when an attribute passes ATTR_MAX. */
    case EFBIG:
      return TORCH_LED_ERROR_TOO_LONG;
    default:
      return TORCH_LED_ERROR_FAILED;
  }
}

/* Names the kind of non-regular file for the error text of open_attr(); the last string covers any
   other type. */
static const gchar *
kind_of (mode_t mode)
{
  if (S_ISFIFO (mode))
    return "a FIFO";
  if (S_ISDIR (mode))
    return "a directory";
  if (S_ISCHR (mode) || S_ISBLK (mode))
    return "a device";
  if (S_ISSOCK (mode))
    return "a socket";
  return "not a regular file";
}

/*
 * Opens an attribute: never through a symlink, never blocking, and only a
 * regular file, so that nothing but the LED's own attribute is touched.
 */
static gint
open_attr (const gchar * dir, const gchar * attribute, gint flags,
    gchar ** path, GError ** error)
{
  struct stat st;
  gint fd;

  *path = g_build_filename (dir, attribute, NULL);
  /* O_NONBLOCK keeps a FIFO opened for reading from waiting for a writer; the type check below
     then refuses it. */
  do
    fd = open (*path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    gint err = errno;

    if (err == ELOOP)
      g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_NOT_REGULAR_FILE,
          "%s is a symbolic link, not an LED attribute", *path);
    else
      g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
          "cannot open %s: %s", *path, g_strerror (err));
    return -1;
  }
  /* The type is checked on the open descriptor, not on the path, so it concerns the very file that
     would be read or written. */
  if (fstat (fd, &st) < 0) {
    gint err = errno;

    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot look at %s: %s", *path, g_strerror (err));
    close (fd);
    return -1;
  }
  if (!S_ISREG (st.st_mode)) {
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_NOT_REGULAR_FILE,
        "%s is %s, not an LED attribute", *path, kind_of (st.st_mode));
    close (fd);
    return -1;
  }
  return fd;
}

gchar *
torch_led_read_attr (const gchar * dir, const gchar * attribute,
    GError ** error)
{
  GString *contents;
  gchar chunk[4096];
  gchar *path;
  gint fd, err = 0;

  /* open_attr() sets path even when it fails, hence the free on this branch too. */
  fd = open_attr (dir, attribute, O_RDONLY, &path, error);
  if (fd < 0) {
    g_free (path);
    return NULL;
  }
  contents = g_string_new (NULL);
  /* Reads 4096-byte chunks until end of file, retrying reads cut by a signal; a read error or
     passing ATTR_MAX sets err and ends the loop. */
  while (!err) {
    gssize n = read (fd, chunk, sizeof chunk);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    /* The check comes before appending, so at most ATTR_MAX bytes are kept: once 131072 bytes are
       held, any further nonzero chunk gives EFBIG. */
    if (contents->len + n > ATTR_MAX)
      err = EFBIG;
    else
      g_string_append_len (contents, chunk, n);
  }
  close (fd);
  if (err == EFBIG)
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_TOO_LONG,
        "%s is longer than %u bytes, more than any LED attribute", path,
        ATTR_MAX);
  else if (err)
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot read %s: %s", path, g_strerror (err));
  g_free (path);
  if (err) {
    g_string_free (contents, TRUE);
    return NULL;
  }
  /* Strips in place, so a sysfs value such as "255\n" comes back as "255"; an empty file gives an
     empty string, not NULL. */
  g_strstrip (contents->str);
  return g_string_free (contents, FALSE);
}

/* Accepts only plain decimal digits, with no sign, space or prefix; an empty text fails, leading
   zeros pass ("007" gives 7), and *value is written only on success. */
gboolean
torch_led_parse_number (const gchar * text, guint64 min, guint64 max,
    guint64 * value)
{
  guint64 number = 0;
  const gchar *c;

  if (!*text)
    return FALSE;
  for (c = text; *c; c++) {
    guint digit = *c - '0';

    /* The digit test runs first, so digit is only used for real digits. For "18446744073709551616"
       the last step has number 1844674407370955161, digit 6 and limit (G_MAXUINT64 - 6) / 10 =
       1844674407370955160, so it fails; a final 5 gives limit 1844674407370955161 and passes. */
    if (!g_ascii_isdigit (*c) || number > (G_MAXUINT64 - digit) / 10)
      return FALSE;
    number = number * 10 + digit;
  }
  /* Both bounds are inclusive. */
  if (number < min || number > max)
    return FALSE;
  *value = number;
  return TRUE;
}

gboolean
torch_led_write_attr (const gchar * dir, const gchar * attribute,
    const gchar * value, GError ** error)
{
  /* value is written exactly as given, with no newline added. */
  gsize len = strlen (value);
  gchar *path;
  gssize n;
  gint fd, err = 0;

  fd = open_attr (dir, attribute, O_WRONLY, &path, error);
  if (fd < 0) {
    g_free (path);
    return FALSE;
  }
  /* sysfs takes an attribute in one write: a short one is a failure. */
  do
    n = write (fd, value, len);
  while (n < 0 && errno == EINTR);
  /* A partial write has no errno of its own, so EIO is used for it. */
  if (n < 0)
    err = errno;
  else if ((gsize) n != len)
    err = EIO;
  /* Cuts a plain file standing in for an attribute to the value, once it
   * is written (sysfs takes the size as it takes O_TRUNC: as a no-op). */
  else if (ftruncate (fd, len) < 0)
    err = errno;
  /* An error from close() counts only when nothing failed earlier and it is not EINTR, so the
     first failure is the one reported. */
  if (close (fd) < 0 && err == 0 && errno != EINTR)
    err = errno;
  if (err)
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "writing %s to %s failed: %s", value, path, g_strerror (err));
  g_free (path);
  return err == 0;
}

gboolean
torch_led_attr_writable (const gchar * dir, const gchar * attribute,
    GError ** error)
{
  /* access() checks the real, not the effective, user and group IDs, and on failure leaves errno
     for the message below. */
  gchar *path = g_build_filename (dir, attribute, NULL);
  gboolean writable = access (path, W_OK) == 0;

  /* Asked, not opened: opening an attribute for writing is an event to
   * whoever watches it. */
  if (!writable)
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (errno),
        "%s is not writable here: %s", path, g_strerror (errno));
  g_free (path);
  return writable;
}

/* A name must be non-empty, at most TORCH_LED_TRIGGER_MAX bytes, and free of spaces, control
   bytes, DEL and square brackets, since the kernel's list separates names by spaces and marks the
   active one with brackets. */
gboolean
torch_led_trigger_valid (const gchar * trigger)
{
  const guchar *c;

  for (c = (const guchar *) trigger; *c; c++) {
    if (*c <= ' ' || *c == 0x7f || *c == '[' || *c == ']')
      return FALSE;
  }
  /* c stands on the terminating NUL here, so c - trigger is the name's length in bytes. */
  return *trigger && c - (const guchar *) trigger <= TORCH_LED_TRIGGER_MAX;
}

/* The LED's triggers, the active one still in brackets; NULL if none. */
static gchar **
list_triggers (const gchar * dir, GError ** error)
{
  gchar *list = torch_led_read_attr (dir, "trigger", error);
  gchar **words;

  if (!list)
    return NULL;
  /* read_attr() has already stripped both ends, so only runs of separators inside the list leave
     empty words. */
  words = g_strsplit_set (list, " \t\n", 0);
  g_free (list);
  return words;
}

gchar *
torch_led_active_trigger (const gchar * dir)
{
  /* Errors are dropped: an unreadable trigger file means no trigger to report. */
  gchar **words = list_triggers (dir, NULL);
  gchar *trigger = NULL;
  guint i;

  /* The kernel lists every trigger and brackets the active one. */
  for (i = 0; words && words[i] && !trigger; i++) {
    gsize len = strlen (words[i]);

    /* len > 2 needs at least one byte inside the brackets; the list "none [timer] heartbeat"
       yields "timer". */
    if (len > 2 && words[i][0] == '[' && words[i][len - 1] == ']')
      trigger = g_strndup (words[i] + 1, len - 2);
  }
  g_strfreev (words);
  /* "none" and any name failing torch_led_trigger_valid() count as no active trigger, giving NULL. */
  if (trigger && (!torch_led_trigger_valid (trigger)
          || g_str_equal (trigger, "none")))
    g_clear_pointer (&trigger, g_free);
  return trigger;
}

gboolean
torch_led_restore_trigger (const gchar * dir, const gchar * trigger,
    GError ** error)
{
  gchar **words = list_triggers (dir, error);
  gboolean listed = FALSE;
  guint i;

  /* A name counts as listed whether it is the bracketed active one or a plain word: with "[none]
     timer", both "none" and "timer" are found. */
  for (i = 0; words && words[i] && !listed; i++) {
    gsize len = strlen (words[i]);
    gboolean active = len > 2 && words[i][0] == '['
        && words[i][len - 1] == ']';

    listed = active ? len - 2 == strlen (trigger)
        && strncmp (words[i] + 1, trigger, len - 2) == 0 :
        g_str_equal (words[i], trigger);
  }
  /* words is NULL only when reading failed, and that error is already set, so this error is only
     added for a list that was read. */
  if (words && !listed)
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_NOT_FOUND,
        "%s/trigger does not list \"%s\" among the LED's triggers", dir,
        trigger);
  g_strfreev (words);
  /* The write is skipped for an unlisted name, so a failed lookup returns FALSE with the error
     above. */
  return listed && torch_led_write_attr (dir, "trigger", trigger, error);
}

/* A folder that only this user may enter, or -1 with an error. */
static gint
open_private_dir (const gchar * path, GError ** error)
{
  struct stat st;
  gint fd;

  /* O_NOFOLLOW and O_DIRECTORY refuse a symlink or anything but a directory at the path itself. */
  do
    fd = open (path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    gint err = errno;

    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot open %s: %s", path, g_strerror (err));
    return -1;
  }
  /* The folder must belong to the effective user and give no permission bits to group or others; a
     failed fstat is reported the same way. */
  if (fstat (fd, &st) < 0 || st.st_uid != geteuid ()
      || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_PERMISSION_DENIED,
        "%s is not a folder of this user's alone", path);
    close (fd);
    return -1;
  }
  return fd;
}

gchar *
torch_led_private_dir (GError ** error)
{
  /* A set but relative $XDG_RUNTIME_DIR is passed over for the fallback. */
  const gchar *runtime = g_getenv ("XDG_RUNTIME_DIR");
  GError *why = NULL;
  gchar *fallback;
  gint fd = -1;

  if (runtime && g_path_is_absolute (runtime)) {
    fd = open_private_dir (runtime, NULL);
    if (fd >= 0) {
      close (fd);
      return g_strdup (runtime);
    }
  }
  fallback = g_build_filename (g_get_user_cache_dir (), "velto-torch-leds",
      NULL);
  /* g_mkdir_with_parents() leaves the mode of an existing folder unchanged, so open_private_dir()
     still checks it. */
  if (g_mkdir_with_parents (fallback, 0700) < 0) {
    gint err = errno;

    g_set_error (&why, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot make %s: %s", fallback, g_strerror (err));
  } else {
    fd = open_private_dir (fallback, &why);
  }
  if (fd >= 0) {
    close (fd);
    return fallback;
  }
  /* why is set on every path reaching here, by the mkdir failure or by open_private_dir(); its
     code becomes the combined error's code. */
  g_set_error (error, TORCH_LED_ERROR, why->code, "no folder of this user's "
      "alone for the torch LEDs: none in $XDG_RUNTIME_DIR, and %s",
      why->message);
  g_error_free (why);
  g_free (fallback);
  return NULL;
}

/*
 * Where the LEDs' locks are. Where no folder is the user's alone, there is
 * no lock: a lighting without one could not tell another owner's light
 * from its own.
 */
static gint
open_lock_dir (GError ** error)
{
  /* The folder is opened and checked again, and the caller works relative to this descriptor. */
  gchar *path = torch_led_private_dir (error);
  gint fd = path ? open_private_dir (path, error) : -1;

  g_free (path);
  return fd;
}

/* The lock file of the LED in @dir, named by its brightness file's device
 * and inode: the same for every path to the LED. */
static gchar *
lock_name (const gchar * dir, GError ** error)
{
  struct stat st;
  gchar *path, *name = NULL;
  gint fd = open_attr (dir, "brightness", O_RDONLY, &path, error);

  /* Device and inode are printed in hexadecimal: st_dev 0x13 and st_ino 0x4f2 give
     "torch-led-13-4f2.lock". */
  if (fd >= 0 && fstat (fd, &st) == 0)
    name = g_strdup_printf ("torch-led-%" G_GINT64_MODIFIER "x-%"
        G_GINT64_MODIFIER "x.lock", (guint64) st.st_dev, (guint64) st.st_ino);
  else if (fd >= 0)
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (errno),
        "cannot look at %s: %s", path, g_strerror (errno));
  if (fd >= 0)
    close (fd);
  g_free (path);
  return name;
}

gint
torch_led_lock (const gchar * dir, GError ** error)
{
  /* Each step runs only if the one before succeeded, so error holds the first failure. */
  gchar *name = lock_name (dir, error);
  gint folder = name ? open_lock_dir (error) : -1, fd = -1, locked, err;
  struct stat st;

  if (folder >= 0) {
    /* openat() works relative to the checked folder's descriptor, so the lock lands in that
       folder; O_NOFOLLOW refuses a symlink as the lock file. */
    do
      fd = openat (folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
          O_CLOEXEC, S_IRUSR | S_IWUSR);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      err = errno;
      g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
          "cannot open the lock %s of %s: %s", name, dir, g_strerror (err));
    } else if (fstat (fd, &st) < 0 || !S_ISREG (st.st_mode)
        || st.st_uid != geteuid ()) {
      g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_PERMISSION_DENIED,
          "the lock %s of %s is not this user's file", name, dir);
      close (fd);
      fd = -1;
    }
    /* The folder descriptor is only needed for openat() and is closed whether or not the lock file
       opened. */
    close (folder);
  }
  if (fd >= 0) {
    /* LOCK_NB turns a lock held elsewhere into an immediate EWOULDBLOCK instead of a wait. */
    do
      locked = flock (fd, LOCK_EX | LOCK_NB);
    while (locked < 0 && errno == EINTR);
    if (locked < 0) {
      err = errno;
      if (err == EWOULDBLOCK)
        g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_WOULD_BLOCK,
            "%s is locked", dir);
      else
        g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
            "cannot lock %s: %s", dir, g_strerror (err));
      close (fd);
      fd = -1;
    }
  }
  g_free (name);
  /* A returned descriptor holds the exclusive lock until it is closed; the lock file itself stays
     in place. */
  return fd;
}

const gchar *
torch_led_write_access_fix (void)
{
  /* Returns a static string that the caller must not free. */
  return "install 70-velto-torch-leds.rules into " TORCH_LED_UDEV_RULES_DIR
      " and add the user to the group \"video\"";
}
