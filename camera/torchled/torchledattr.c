/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* A sysfs attribute is at most one page. */
#define ATTR_MAX 4096

static gint
io_code (gint err)
{
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return G_IO_ERROR_PERMISSION_DENIED;
    case ENOENT:
    case ENOTDIR:
      return G_IO_ERROR_NOT_FOUND;
      /* A symlink (O_NOFOLLOW), a FIFO without a reader or a device
       * (O_NONBLOCK), a directory. */
    case ELOOP:
    case ENXIO:
    case EISDIR:
      return G_IO_ERROR_NOT_REGULAR_FILE;
    case EBUSY:
      return G_IO_ERROR_BUSY;
    default:
      return g_io_error_from_errno (err);
  }
}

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
  do
    fd = open (*path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    gint err = errno;

    if (err == ELOOP)
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
          "%s is a symbolic link, not an LED attribute", *path);
    else
      g_set_error (error, G_IO_ERROR, io_code (err), "cannot open %s: %s",
          *path, g_strerror (err));
    return -1;
  }
  if (fstat (fd, &st) < 0) {
    gint err = errno;

    g_set_error (error, G_IO_ERROR, io_code (err), "cannot look at %s: %s",
        *path, g_strerror (err));
    close (fd);
    return -1;
  }
  if (!S_ISREG (st.st_mode)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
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
  gchar buf[ATTR_MAX];
  gchar *path;
  gsize len = 0;
  gint fd;

  fd = open_attr (dir, attribute, O_RDONLY, &path, error);
  if (fd < 0) {
    g_free (path);
    return NULL;
  }
  while (len < sizeof buf - 1) {
    gssize n = read (fd, buf + len, sizeof buf - 1 - len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      gint err = errno;

      g_set_error (error, G_IO_ERROR, io_code (err), "cannot read %s: %s",
          path, g_strerror (err));
      close (fd);
      g_free (path);
      return NULL;
    }
    if (n == 0)
      break;
    len += n;
  }
  close (fd);
  g_free (path);
  buf[len] = '\0';
  return g_strdup (g_strstrip (buf));
}

gboolean
torch_led_write_attr (const gchar * dir, const gchar * attribute,
    const gchar * value, GError ** error)
{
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
  if (n < 0)
    err = errno;
  else if ((gsize) n != len)
    err = EIO;
  /* Cuts a plain file standing in for an attribute to the value, once it
   * is written (sysfs takes the size as it takes O_TRUNC: as a no-op). */
  else if (ftruncate (fd, len) < 0)
    err = errno;
  if (close (fd) < 0 && err == 0 && errno != EINTR)
    err = errno;
  if (err)
    g_set_error (error, G_IO_ERROR, io_code (err),
        "writing %s to %s failed: %s", value, path, g_strerror (err));
  g_free (path);
  return err == 0;
}

gboolean
torch_led_attr_writable (const gchar * dir, const gchar * attribute,
    GError ** error)
{
  gchar *path = g_build_filename (dir, attribute, NULL);
  gboolean writable = access (path, W_OK) == 0;

  /* Asked, not opened: opening an attribute for writing is an event to
   * whoever watches it. */
  if (!writable)
    g_set_error (error, G_IO_ERROR, io_code (errno), "%s is not writable "
        "here: %s", path, g_strerror (errno));
  g_free (path);
  return writable;
}

gchar *
torch_led_active_trigger (const gchar * dir)
{
  gchar *list = torch_led_read_attr (dir, "trigger", NULL);
  const gchar *start, *end;
  gchar *trigger = NULL;

  /* The kernel lists every trigger and brackets the active one. */
  start = list ? strchr (list, '[') : NULL;
  end = start ? strchr (start + 1, ']') : NULL;
  if (end && end > start + 1)
    trigger = g_strndup (start + 1, end - start - 1);
  if (trigger && g_str_equal (trigger, "none"))
    g_clear_pointer (&trigger, g_free);
  g_free (list);
  return trigger;
}
