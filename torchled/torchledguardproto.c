/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <string.h>

/* The longest line: "out", a 20-digit number, the longest mode, a valid
 * trigger with every byte a backslash, the longest LED-DIR. */
G_STATIC_ASSERT (sizeof "out 18446744073709551615 logind  \n"
    + 2 * TORCH_LED_TRIGGER_MAX + TORCH_LED_GUARD_DIR_MAX <=
    TORCH_LED_GUARD_LINE_MAX);
/* A warning, every byte escaped to four. */
G_STATIC_ASSERT (sizeof "warning \n" + 4 * TORCH_LED_GUARD_TEXT_MAX <
    TORCH_LED_GUARD_LINE_MAX);

static void
append_field (GString * line, const gchar * field)
{
  const guchar *c;

  if (!field) {
    g_string_append_c (line, '-');
    return;
  }
  if (g_str_equal (field, "-")) {
    g_string_append (line, "\\055");
    return;
  }
  for (c = (const guchar *) field; *c; c++) {
    if (*c == '\\')
      g_string_append (line, "\\\\");
    else if (*c <= ' ' || *c == 0x7f)
      g_string_append_printf (line, "\\%03o", *c);
    else
      g_string_append_c (line, *c);
  }
}

/* NULL for anything that append_field() cannot have written. */
static gchar *
unescape (const gchar * field)
{
  GString *out = g_string_sized_new (strlen (field));
  const gchar *c;

  for (c = field; *c; c++) {
    guchar byte = *c;

    if (byte == '\\' && c[1] == '\\') {
      c++;
    } else if (byte == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0'
        && c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
      byte = (c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0');
      c += 3;
      if (byte == 0)
        break;
    } else if (byte == '\\' || byte <= ' ' || byte == 0x7f) {
      break;
    }
    g_string_append_c (out, byte);
  }
  if (*c) {
    g_string_free (out, TRUE);
    return NULL;
  }
  return g_string_free (out, FALSE);
}

gboolean
torch_led_guard_dir_fits (const gchar * dir, GError ** error)
{
  GString *escaped = g_string_new (NULL);
  gboolean fits;

  append_field (escaped, dir);
  fits = *dir && escaped->len <= TORCH_LED_GUARD_DIR_MAX;
  if (!fits)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG,
        "the LED directory \"%s\" is too long to name to the torch LED "
        "guard (%" G_GSIZE_FORMAT " bytes escaped, at most %u)", dir,
        escaped->len, TORCH_LED_GUARD_DIR_MAX);
  g_string_free (escaped, TRUE);
  return fits;
}

void
torch_led_guard_append (GString * state, const TorchLedGuardEntry * entry)
{
  static const gchar *const words[] = { "lit", "out", "done", "sleep", "wake",
    "warning"
  };

  g_string_append (state, words[entry->action]);
  if (entry->action == TORCH_LED_GUARD_WARNING) {
    gchar *text = g_utf8_make_valid (entry->text, -1);

    /* Cut at a character, within the bound. */
    if (strlen (text) > TORCH_LED_GUARD_TEXT_MAX)
      *g_utf8_find_prev_char (text, text + TORCH_LED_GUARD_TEXT_MAX + 1) = '\0';
    g_string_append_c (state, ' ');
    append_field (state, text);
    g_free (text);
  }
  if (entry->action == TORCH_LED_GUARD_OUT
      || entry->action == TORCH_LED_GUARD_DONE)
    g_string_append_printf (state, " %" G_GUINT64_FORMAT, entry->id);
  if (entry->action == TORCH_LED_GUARD_LIT
      || entry->action == TORCH_LED_GUARD_OUT) {
    g_string_append (state, entry->via_logind ? " logind " : " direct ");
    append_field (state, entry->trigger);
    g_string_append_c (state, ' ');
    append_field (state, entry->dir);
  }
  g_string_append_c (state, '\n');
}

void
torch_led_guard_append_end (GString * state)
{
  g_string_append (state, "end\n");
}

static gboolean
parse_id (const gchar * field, guint64 * id)
{
  return torch_led_parse_number (field, 1, G_MAXUINT64, id);
}

/* The fields after the action (and the number): mode, trigger, LED-DIR. */
static gboolean
parse_led (gchar ** fields, TorchLedGuardEntry * entry)
{
  if (!g_str_equal (fields[0], "direct") && !g_str_equal (fields[0], "logind"))
    return FALSE;
  entry->via_logind = g_str_equal (fields[0], "logind");
  if (!g_str_equal (fields[1], "-")) {
    entry->trigger = unescape (fields[1]);
    if (!entry->trigger || !torch_led_trigger_valid (entry->trigger))
      return FALSE;
  }
  entry->dir = strlen (fields[2]) <= TORCH_LED_GUARD_DIR_MAX ?
      unescape (fields[2]) : NULL;
  return entry->dir && *entry->dir;
}

gboolean
torch_led_guard_parse (const gchar * line, TorchLedGuardEntry * entry,
    gboolean * end, GError ** error)
{
  gchar **fields = NULL;
  gboolean ok = FALSE;
  guint n = 0;

  memset (entry, 0, sizeof *entry);
  *end = FALSE;
  if (strlen (line) < TORCH_LED_GUARD_LINE_MAX) {
    fields = g_strsplit (line, " ", 0);
    n = g_strv_length (fields);
  }
  if (n == 1 && g_str_equal (fields[0], "end")) {
    *end = ok = TRUE;
  } else if (n == 2 && g_str_equal (fields[0], "done")) {
    entry->action = TORCH_LED_GUARD_DONE;
    ok = parse_id (fields[1], &entry->id);
  } else if (n == 1 && g_str_equal (fields[0], "sleep")) {
    entry->action = TORCH_LED_GUARD_SLEEP;
    ok = TRUE;
  } else if (n == 1 && g_str_equal (fields[0], "wake")) {
    entry->action = TORCH_LED_GUARD_WAKE;
    ok = TRUE;
  } else if (n == 2 && g_str_equal (fields[0], "warning")) {
    entry->action = TORCH_LED_GUARD_WARNING;
    entry->text = unescape (fields[1]);
    ok = entry->text != NULL;
  } else if (n == 4 && g_str_equal (fields[0], "lit")) {
    entry->action = TORCH_LED_GUARD_LIT;
    ok = parse_led (fields + 1, entry);
  } else if (n == 5 && g_str_equal (fields[0], "out")) {
    entry->action = TORCH_LED_GUARD_OUT;
    ok = parse_id (fields[1], &entry->id) && parse_led (fields + 2, entry);
  }
  g_strfreev (fields);
  if (!ok) {
    gchar *shown = g_strescape (line, NULL);

    torch_led_guard_entry_clear (entry);
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "not a guard line: \"%.200s\"%s", shown,
        strlen (shown) > 200 ? "..." : "");
    g_free (shown);
  }
  return ok;
}

void
torch_led_guard_entry_clear (TorchLedGuardEntry * entry)
{
  g_clear_pointer (&entry->trigger, g_free);
  g_clear_pointer (&entry->dir, g_free);
  g_clear_pointer (&entry->text, g_free);
}

void
torch_led_guard_held_signals (sigset_t * set)
{
  sigemptyset (set);
  sigaddset (set, SIGINT);
  sigaddset (set, SIGTERM);
  sigaddset (set, SIGHUP);
  sigaddset (set, SIGQUIT);
}

guint
torch_led_backoff_ms (guint first_ms, guint max_ms, guint attempt)
{
  /* Past 16 doublings every bound in use is reached. */
  return MIN (max_ms, first_ms << MIN (attempt, 16));
}
