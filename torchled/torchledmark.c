/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <libudev.h>

/*
 * libudev rather than GUdev: two calls per LED, no main loop and no
 * GObject client. It reads what the rules stored in udev's database and
 * the LED's uevent file; where udev does not run there is no database, and
 * no LED has the property.
 */
GHashTable *
torch_led_marks_read (void)
{
  GHashTable *marks = g_hash_table_new_full (g_str_hash, g_str_equal, g_free,
      g_free);
  struct udev *udev = udev_new ();
  GDir *dir = udev ? g_dir_open (TORCH_LED_CLASS_DIR, 0, NULL) : NULL;
  const gchar *entry;

  while (dir && (entry = g_dir_read_name (dir))) {
    gchar *path = g_build_filename (TORCH_LED_CLASS_DIR, entry, NULL);
    struct udev_device *led = udev_device_new_from_syspath (udev, path);
    const gchar *mark =
        led ? udev_device_get_property_value (led, TORCH_LED_MARK) : NULL;

    if (mark)
      g_hash_table_insert (marks, g_strdup (entry), g_strdup (mark));
    if (led)
      udev_device_unref (led);
    g_free (path);
  }
  if (dir)
    g_dir_close (dir);
  if (udev)
    udev_unref (udev);
  return marks;
}
