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
#include <signal.h>
#include <sys/types.h>

G_BEGIN_DECLS

#define TORCH_LED_CLASS_DIR "/sys/class/leds"

/*
 * Errors are in TORCH_LED_ERROR, which needs no GIO: the plug-in that
 * links this library loads none. The systemd-logind calls report GDBus's
 * own errors (G_IO_ERROR, G_DBUS_ERROR).
 */
#define TORCH_LED_ERROR (torch_led_error_quark ())
GQuark torch_led_error_quark (void);

typedef enum
{
  TORCH_LED_ERROR_FAILED,
  /* No LED, or a file or directory gone. */
  TORCH_LED_ERROR_NOT_FOUND,
  /* The file may not be opened for writing: systemd-logind may do it. */
  TORCH_LED_ERROR_PERMISSION_DENIED,
  /* An attribute that is a symlink, a FIFO or anything but a regular file. */
  TORCH_LED_ERROR_NOT_REGULAR_FILE,
  /* EBUSY: a camera holds the flash through its V4L2 flash sub-device. */
  TORCH_LED_ERROR_BUSY,
  /* A lock another process holds. */
  TORCH_LED_ERROR_WOULD_BLOCK,
  TORCH_LED_ERROR_INVALID_DATA,
  TORCH_LED_ERROR_INVALID_ARGUMENT,
  /* A path or a file longer than it may be. */
  TORCH_LED_ERROR_TOO_LONG,
} TorchLedError;

TorchLedError torch_led_error_from_errno (gint err_no);

typedef struct
{
  /* The directory as written to, e.g. /sys/class/leds/white:flash. */
  gchar *dir;
  /* Its last component: the name systemd-logind knows the LED by. */
  gchar *name;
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
  /*
   * Where the choice may be wrong, for a porter to look at: flash LEDs on
   * more than one device and none marked as the torch, a mark that is
   * neither 1 nor 0. Empty when nothing is in doubt.
   */
  gchar **doubts;
} TorchLedSet;

/*
 * The LED's function: the last colon-separated field of its name without a
 * "-N" or "_N" suffix ("led:torch_1" → "torch"). Newly allocated.
 */
gchar *torch_led_function (const gchar * name);

/*
 * The udev property by which a rule marks an LED: "1" is the torch (all
 * LEDs so marked, and nothing else, light it), "0" never is.
 */
#define TORCH_LED_MARK "VELTO_TORCH"

/*
 * The LEDs of TORCH_LED_CLASS_DIR that have TORCH_LED_MARK among their udev
 * properties, name to value. Empty where udev does not run.
 */
GHashTable *torch_led_marks_read (void);

/*
 * Chooses the torch: TORCH_LED_PATH if set, else the LEDs of
 * /sys/class/leds marked TORCH_LED_MARK=1, else by function (torch LEDs;
 * else the flash LEDs sharing the first one's parent device; plus a switch
 * LED of that device), never one marked 0. Reads each LED's
 * max_brightness. NULL with an error (NOT_FOUND, NOT_REGULAR_FILE...) when
 * there is no usable torch.
 */
TorchLedSet *torch_led_set_find (GError ** error);

/*
 * The same with @led_path in place of TORCH_LED_PATH (NULL or empty: unset),
 * for a caller that checks another process's settings.
 */
TorchLedSet *torch_led_set_find_with (const gchar * led_path, GError ** error);
void torch_led_set_free (TorchLedSet * set);

/*
 * Reads one attribute of the LED in @dir, to its end (a trigger list on a
 * system with many triggers is longer than a page), up to a bound that no
 * LED attribute comes near. Only a regular file is read: it is opened with
 * O_NOFOLLOW | O_NONBLOCK, so a symlink or a FIFO in its place is an error
 * (NOT_REGULAR_FILE) and never blocks. Returns the contents without
 * surrounding white space.
 */
gchar *torch_led_read_attr (const gchar * dir, const gchar * attribute,
    GError ** error);

/*
 * Reads @text, decimal digits alone, as a number from @min to @max.
 * Unlike g_ascii_string_to_unsigned(), it is safe on any thread: that one
 * refuses a valid number when GLib's first use of its C locale races
 * another thread's and leaves errno set.
 */
gboolean torch_led_parse_number (const gchar * text, guint64 min,
    guint64 max, guint64 * value);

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
 * What gives the seat's user write access to the torch LEDs, for messages:
 * "install 70-velto-torch-leds.rules into DIR and add the user to the group
 * "video"", DIR being where this build installs udev rules.
 */
const gchar *torch_led_write_access_fix (void);

/* The longest trigger name kept to write back; the kernel's are shorter. */
#define TORCH_LED_TRIGGER_MAX 64

/*
 * Whether @trigger can be a trigger's name: one word of at most
 * TORCH_LED_TRIGGER_MAX bytes, without white space, control characters or
 * brackets.
 */
gboolean torch_led_trigger_valid (const gchar * trigger);

/*
 * The active trigger of the LED (the bracketed entry of its trigger file),
 * or NULL for none, no trigger file, an unreadable one, or an entry that
 * is no valid trigger name.
 */
gchar *torch_led_active_trigger (const gchar * dir);

/*
 * Writes @trigger back to the LED's trigger file, provided that the file
 * lists it among the LED's triggers (NOT_FOUND otherwise).
 */
gboolean torch_led_restore_trigger (const gchar * dir, const gchar * trigger,
    GError ** error);

/*
 * A folder that only this user may enter: $XDG_RUNTIME_DIR, or else
 * velto-torch-leds in the user's cache folder, made if need be. A folder
 * that is a symlink, another user's or open to others is refused; with
 * none left, NULL and PERMISSION_DENIED (say).
 */
gchar *torch_led_private_dir (GError ** error);

/*
 * Makes the LED ours: an exclusive advisory lock (flock) on a lock file of
 * the LED (named by its brightness file's device and inode) in
 * torch_led_private_dir(). So only this user's processes can hold it: a
 * world-readable brightness file is no handle for anyone else. A lock file
 * that is a symlink or another user's is refused, and so is the lock where
 * there is no such folder. Held by the returned
 * descriptor (close-on-exec) until it is closed, and dropped by the kernel
 * with its holder. -1 with WOULD_BLOCK when another process holds it, with
 * another code when it cannot be had at all. Never blocks.
 */
gint torch_led_lock (const gchar * dir, GError ** error);

/* systemd-logind's names, and how long a call to it may take. */
#define TORCH_LED_LOGIND_NAME "org.freedesktop.login1"
#define TORCH_LED_LOGIND_MANAGER_PATH "/org/freedesktop/login1"
#define TORCH_LED_LOGIND_MANAGER_INTERFACE "org.freedesktop.login1.Manager"
/* The caller's own session. */
#define TORCH_LED_LOGIND_SESSION_PATH "/org/freedesktop/login1/session/auto"
#define TORCH_LED_LOGIND_SESSION_INTERFACE "org.freedesktop.login1.Session"
#define TORCH_LED_LOGIND_TIMEOUT_MS 5000
/* The members used: the manager's, then the session's. */
#define TORCH_LED_LOGIND_INHIBIT "Inhibit"
#define TORCH_LED_LOGIND_PREPARE_FOR_SLEEP "PrepareForSleep"
#define TORCH_LED_LOGIND_PREPARING_FOR_SLEEP "PreparingForSleep"
#define TORCH_LED_LOGIND_SET_BRIGHTNESS "SetBrightness"
#define TORCH_LED_LOGIND_ACTIVE "Active"

/*
 * A private connection to the system bus for systemd-logind calls; private
 * because the shared one ends the process when the bus goes away.
 */
GDBusConnection *torch_led_logind_connect (GError ** error);

/*
 * Sets the LED's brightness through systemd-logind (SetBrightness of the
 * caller's session), which it does for processes of the active session.
 * Blocks for up to TORCH_LED_LOGIND_TIMEOUT_MS.
 */
gboolean torch_led_logind_set_brightness (GDBusConnection * bus,
    const gchar * name, guint value, GError ** error);

/* The most LEDs that one torch drives: a phone has one to four. */
#define TORCH_LED_MAX 16

/*
 * While lit, the torch holds two systemd-logind inhibitor locks under this
 * who and why: one that blocks idle handling and sleep, and one that delays
 * a sleep that comes anyway, long enough to put the torch out first.
 */
#define TORCH_LED_INHIBIT_WHO "Torch"
#define TORCH_LED_INHIBIT_WHY "The torch is lit"
#define TORCH_LED_INHIBIT_BLOCK_WHAT "sleep:idle"
#define TORCH_LED_INHIBIT_BLOCK_MODE "block"
#define TORCH_LED_INHIBIT_DELAY_WHAT "sleep"
#define TORCH_LED_INHIBIT_DELAY_MODE "delay"

/*
 * Asks systemd-logind for the torch's lock for @what in @mode ("block" or
 * "delay") without waiting; the call times out after
 * TORCH_LED_LOGIND_TIMEOUT_MS.
 */
void torch_led_logind_inhibit (GDBusConnection * bus, const gchar * what,
    const gchar * mode, GAsyncReadyCallback callback, gpointer data);

/*
 * The lock: a close-on-exec descriptor that holds it until closed; -1 with
 * an error when logind refused it or did not answer.
 */
gint torch_led_logind_inhibit_finish (GDBusConnection * bus,
    GAsyncResult * result, GError ** error);

/* The same, waiting for the answer for at most @timeout_ms. */
gint torch_led_logind_inhibit_sync (GDBusConnection * bus, const gchar * what,
    const gchar * mode, gint timeout_ms, GError ** error);

/*
 * Like torch_led_logind_connect(), but gives up after @timeout_ms (a bus
 * daemon that does not answer): G_IO_ERROR_TIMED_OUT.
 */
GDBusConnection *torch_led_logind_connect_within (guint timeout_ms,
    GError ** error);

/*
 * The guard protocol, on a SOCK_SEQPACKET socket. The owner tells
 * torch-led-guard, which writes the LEDs, which of its torches are to be
 * lit, as one record of lines closed by "end" on each change:
 *
 *   lit ID WISH PATH|-        torch ID is to be lit, as wish WISH of it; the
 *                             guard chooses its LEDs with PATH in place of
 *                             TORCH_LED_PATH ("-": unset)
 *   end                       the state is complete: every torch not listed
 *                             is to be out
 *
 * ID numbers one torch of the owner's, WISH each of its lightings: a wish
 * that failed is not tried again, a new one is. The guard answers each in
 * a record of its own:
 *
 *   out ID                    torch ID is out, as asked
 *   failed ID WISH TEXT       the lighting failed, and nothing of it is lit
 *   warning ID TEXT           something for people, about torch ID (0: the
 *                             process; the sleep locks cannot be had)
 *   log TEXT                  a line for the owner's debug log: the writes
 *   sleep                     the phone is going to sleep: the guard put
 *                             everything out, and lights nothing until "wake"
 *   wake                      the phone woke up
 *
 * Every field is escaped (see torch_led_guard_append()). Bounded by
 * construction: at most TORCH_LED_GUARD_ENTRIES_MAX entries of at most
 * TORCH_LED_GUARD_LINE_MAX bytes, whose PATH fits
 * (torch_led_guard_dir_fits()).
 */
typedef enum
{
  TORCH_LED_GUARD_LIT,
  TORCH_LED_GUARD_OUT,
  TORCH_LED_GUARD_FAILED,
  TORCH_LED_GUARD_WARNING,
  TORCH_LED_GUARD_LOG,
  TORCH_LED_GUARD_SLEEP,
  TORCH_LED_GUARD_WAKE,
} TorchLedGuardAction;

typedef struct
{
  TorchLedGuardAction action;
  /* The torch, and its wish. */
  guint64 id;
  guint64 wish;
  /* "lit": the owner's TORCH_LED_PATH, or NULL. */
  gchar *dir;
  /* "failed", "warning" and "log": the text. */
  gchar *text;
} TorchLedGuardEntry;

/* The torches one process lights at once. */
#define TORCH_LED_GUARD_ENTRIES_MAX (2 * TORCH_LED_MAX)
/* The longest PATH, escaped. */
#define TORCH_LED_GUARD_DIR_MAX 1536
#define TORCH_LED_GUARD_LINE_MAX 2048
/* The longest TEXT, before escaping. */
#define TORCH_LED_GUARD_TEXT_MAX 400
#define TORCH_LED_GUARD_RECORD_MAX \
  (TORCH_LED_GUARD_ENTRIES_MAX * TORCH_LED_GUARD_LINE_MAX + sizeof "end\n")

/* Said when a lighting is refused, or put out, for a sleep. */
#define TORCH_LED_GUARD_SLEEP_TEXT \
  "The phone is going to sleep: the torch was put out."

/*
 * The signals that end every process of a session (a logout, Ctrl-C in a
 * terminal), which the guard ignores: its owner starts it with these
 * blocked, so that none arrives before the guard ignores it.
 */
void torch_led_guard_held_signals (sigset_t * set);

/*
 * The wait before the retry after @attempt failures (0 for the first
 * retry): @first_ms, doubled with each failure, up to @max_ms.
 */
guint torch_led_backoff_ms (guint first_ms, guint max_ms, guint attempt);

/* Whether @dir, an LED's directory, can be named to the guard. */
gboolean torch_led_guard_dir_fits (const gchar * dir, GError ** error);

/*
 * Appends one entry's line to @state. Every field is escaped: a backslash
 * doubled, a space, a control character or DEL as a backslash and three
 * octal digits, a field of "-" alone as "\055".
 */
void torch_led_guard_append (GString * state,
    const TorchLedGuardEntry * entry);
/* Appends the line that ends a state. */
void torch_led_guard_append_end (GString * state);

/*
 * Parses one line (without its newline). Returns TRUE and fills @entry
 * (free it with torch_led_guard_entry_clear()) or sets @end for "end";
 * FALSE with an error for anything else: an unknown word, a field too
 * many or too few, a bad escape, a number or PATH out of bounds.
 */
gboolean torch_led_guard_parse (const gchar * line,
    TorchLedGuardEntry * entry, gboolean * end, GError ** error);
void torch_led_guard_entry_clear (TorchLedGuardEntry * entry);

/*
 * The guard of the user's session listens on TORCH_LED_GUARD_SOCKET in
 * torch_led_private_dir(), a SOCK_SEQPACKET socket: each connection is one
 * owner, whose torches go out when it closes. Only the user's own
 * processes are served, and only the user's own guard is asked.
 */
#define TORCH_LED_GUARD_SOCKET "torch-led-guard"

/* Its path, or NULL with an error (no private folder, a path too long). */
gchar *torch_led_guard_socket_path (GError ** error);

/*
 * A connection to the guard at @path, non-blocking and close-on-exec; -1
 * with NOT_FOUND when nobody listens there, PERMISSION_DENIED when the
 * listener is not this user's.
 */
gint torch_led_guard_connect (const gchar * path, GError ** error);

/*
 * A listening socket put in place at @path for a guard to be started with,
 * replacing whatever socket was there. -1 with an error.
 */
gint torch_led_guard_listen (const gchar * path, GError ** error);

/* Whether the far end of @fd is a process of this user's, and which. */
gboolean torch_led_guard_peer_is_user (gint fd, pid_t * pid);

G_END_DECLS

#endif /* TORCH_LED_LIB_H */
