/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef TORCH_LED_LIB_H
#define TORCH_LED_LIB_H

/*
 * The torch's LEDs: Linux LED class devices under /sys/class/leds, or the
 * one directory that TORCH_LED_PATH names.
 *
 * Shared by the droidcamsrc plug-in, torch-led-guard and flashlightctl
 * doctor, so that all three choose the same LEDs, touch their files the
 * same careful way and speak the same guard protocol.
 */

#include <gio/gio.h>

G_BEGIN_DECLS

#define TORCH_LED_CLASS_DIR "/sys/class/leds"

/*
 * Errors are in G_IO_ERROR. Codes with a meaning of their own:
 * G_IO_ERROR_NOT_FOUND (no LED, or a file or directory gone),
 * G_IO_ERROR_NOT_REGULAR_FILE (an attribute that is a symlink, a FIFO or
 * anything but a regular file), G_IO_ERROR_PERMISSION_DENIED (the file may
 * not be opened for writing: systemd-logind may do it), G_IO_ERROR_BUSY
 * (EBUSY: a camera holds the flash through its V4L2 flash sub-device).
 */

typedef enum
{
  TORCH_LED_ROLE_TORCH,
  TORCH_LED_ROLE_FLASH,
  TORCH_LED_ROLE_SWITCH,
} TorchLedRole;

typedef struct
{
  /* The directory as written to, e.g. /sys/class/leds/white:flash. */
  gchar *dir;
  /* Its last component: the name systemd-logind knows the LED by. */
  gchar *name;
  TorchLedRole role;
  guint max_brightness;
  /* Has flash_strobe: never write anything but brightness. */
  gboolean flash_class;
  /* Why this LED is part of the torch, for people. */
  gchar *why;
} TorchLedInfo;

/*
 * What lights the torch: the LEDs in the order they are lit (the switch, if
 * any, last); they go out in the reverse order.
 */
typedef struct
{
  TorchLedInfo *leds;
  guint n_leds;
  /* Torch-like LEDs found but left alone, and why ("NAME: reason"). */
  gchar **passed_over;
} TorchLedSet;

/*
 * The LED's function: the last colon-separated field of its name without a
 * "-N" or "_N" suffix ("led:torch_1" → "torch"). Newly allocated.
 */
gchar *torch_led_function (const gchar * name);

/*
 * Chooses the torch: TORCH_LED_PATH if set, else from /sys/class/leds by
 * function (torch LEDs; else the flash LEDs sharing the first one's parent
 * device; plus a switch LED of that device). Reads each LED's
 * max_brightness. NULL with an error (NOT_FOUND, NOT_REGULAR_FILE...) when
 * there is no usable torch.
 */
TorchLedSet *torch_led_set_find (GError ** error);
void torch_led_set_free (TorchLedSet * set);

/*
 * Reads one attribute of the LED in @dir. Only a regular file is read: it
 * is opened with O_NOFOLLOW | O_NONBLOCK, so a symlink or a FIFO in its
 * place is an error (NOT_REGULAR_FILE) and never blocks. Returns the
 * contents without surrounding white space.
 */
gchar *torch_led_read_attr (const gchar * dir, const gchar * attribute,
    GError ** error);

/*
 * Writes @value to one attribute of the LED in @dir, in one write, on the
 * same terms as torch_led_read_attr(); nothing is written anywhere else.
 */
gboolean torch_led_write_attr (const gchar * dir, const gchar * attribute,
    const gchar * value, GError ** error);

/* Whether this process may write the attribute; nothing is opened. */
gboolean torch_led_attr_writable (const gchar * dir, const gchar * attribute,
    GError ** error);

/*
 * The active trigger of the LED (the bracketed entry of its trigger file),
 * or NULL for none, no trigger file or an unreadable one.
 */
gchar *torch_led_active_trigger (const gchar * dir);

/*
 * A private connection to the system bus for systemd-logind calls; private
 * because the shared one ends the process when the bus goes away.
 */
GDBusConnection *torch_led_logind_connect (GError ** error);

/*
 * Sets the LED's brightness through systemd-logind (SetBrightness of the
 * caller's session), which it does for processes of the active session.
 * Blocks for up to a few seconds.
 */
gboolean torch_led_logind_set_brightness (GDBusConnection * bus,
    const gchar * name, guint value, GError ** error);

/*
 * The guard protocol: the owner tells torch-led-guard its whole state on
 * each change, as lines ending in "end":
 *
 *   lit direct|logind TRIGGER|- LED-DIR   lit: put it out if the owner dies
 *   out direct|logind TRIGGER|- LED-DIR   putting it out failed: do it now,
 *                                         and retry until out or gone
 *   end                                   the state is complete
 *
 * LEDs are listed in the order they are put out, LED-DIR last and escaped
 * as by g_strescape(). TRIGGER is written back once the LED is out.
 */
typedef enum
{
  TORCH_LED_GUARD_LIT,
  TORCH_LED_GUARD_OUT,
} TorchLedGuardAction;

typedef struct
{
  TorchLedGuardAction action;
  gboolean via_logind;
  gchar *trigger;
  gchar *dir;
} TorchLedGuardEntry;

/* Appends one entry's line to @state. */
void torch_led_guard_append (GString * state,
    const TorchLedGuardEntry * entry);
/* Appends the line that ends a state. */
void torch_led_guard_append_end (GString * state);

/*
 * Parses one line (without its newline). Returns TRUE and fills @entry
 * (free it with torch_led_guard_entry_clear()) or sets @end for "end";
 * FALSE with an error for anything else.
 */
gboolean torch_led_guard_parse (const gchar * line,
    TorchLedGuardEntry * entry, gboolean * end, GError ** error);
void torch_led_guard_entry_clear (TorchLedGuardEntry * entry);

G_END_DECLS

#endif /* TORCH_LED_LIB_H */
