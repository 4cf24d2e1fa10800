/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <string.h>

void
torch_led_guard_append (GString * state, const TorchLedGuardEntry * entry)
{
  /* The directory is escaped so that a newline or backslash in it cannot end or garble the line;
     parse undoes this with g_strcompress. */
  gchar *escaped = g_strescape (entry->dir, NULL);

  /* One line per entry, such as "lit direct timer /sys/class/leds/white:torch". The directory goes
     last because parse splits at most four ways, which leaves any spaces in it to the last field,
     and "-" stands for no trigger. */
  g_string_append_printf (state, "%s %s %s %s\n",
      entry->action == TORCH_LED_GUARD_LIT ? "lit" : "out",
      entry->via_logind ? "logind" : "direct",
      entry->trigger ? entry->trigger : "-", escaped);
  g_free (escaped);
}

void
torch_led_guard_append_end (GString * state)
{
  g_string_append (state, "end\n");
}

gboolean
torch_led_guard_parse (const gchar * line, TorchLedGuardEntry * entry,
    gboolean * end, GError ** error)
{
  gchar **fields;
  gboolean ok;

  /* The entry is zeroed first, so it holds no pointers on the end line or on a bad line, and
     clearing it then does nothing harmful. */
  memset (entry, 0, sizeof *entry);
  *end = g_str_equal (line, "end");
  if (*end)
    return TRUE;

  fields = g_strsplit (line, " ", 4);
  ok = g_strv_length (fields) == 4
      && (g_str_equal (fields[0], "lit") || g_str_equal (fields[0], "out"))
      && (g_str_equal (fields[1], "direct")
      || g_str_equal (fields[1], "logind"))
      && *fields[2] && *fields[3];
  if (ok) {
    entry->action = g_str_equal (fields[0], "lit") ? TORCH_LED_GUARD_LIT :
        TORCH_LED_GUARD_OUT;
    entry->via_logind = g_str_equal (fields[1], "logind");
    entry->trigger = g_str_equal (fields[2], "-") ? NULL :
        g_strdup (fields[2]);
    entry->dir = g_strcompress (fields[3]);
  } else {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "not a guard line: \"%s\"", line);
  }
  g_strfreev (fields);
  return ok;
}

void
torch_led_guard_entry_clear (TorchLedGuardEntry * entry)
{
  g_clear_pointer (&entry->trigger, g_free);
  g_clear_pointer (&entry->dir, g_free);
}
