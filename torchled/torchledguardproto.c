/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "torchled.h"

#include <string.h>

/* The longest line: "failed", two 20-digit numbers, every byte of the
 * text escaped to four; "lit" with the longest PATH. */
G_STATIC_ASSERT (sizeof "failed 18446744073709551615 18446744073709551615 \n"
    + 4 * TORCH_LED_GUARD_TEXT_MAX < TORCH_LED_GUARD_LINE_MAX);
/* sizeof counts the literal's NUL, so this sum is the longest lit line plus one; being at most
   TORCH_LED_GUARD_LINE_MAX, that line passes the strlen() < TORCH_LED_GUARD_LINE_MAX test in
   torch_led_guard_parse(). */
G_STATIC_ASSERT (sizeof "lit 18446744073709551615 18446744073709551615 \n"
    + TORCH_LED_GUARD_DIR_MAX <= TORCH_LED_GUARD_LINE_MAX);

/* Writes one space-free field: NULL becomes "-", a literal "-" becomes "\055" so it is not read
   back as NULL, a backslash is doubled, and space, control bytes and DEL become a backslash and
   three octal digits (a space is "\040"); other bytes, UTF-8 included, pass unchanged. */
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
  /* Reverses append_field(): "\\" gives one backslash and "\ooo", up to "\377", gives that byte. */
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
      /* An escaped NUL cannot live in a C string, so it stops the loop with c on a digit, which
         makes the result NULL. */
      if (byte == 0)
        break;
    } else if (byte == '\\' || byte <= ' ' || byte == 0x7f) {
      /* A lone backslash or a raw space, control byte or DEL is something append_field() never
         writes. */
      break;
    }
    g_string_append_c (out, byte);
  }
  /* c rests on a nonzero byte only after a break, so every rejected input returns NULL. */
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
  /* The escaped length is what a lit line carries and what parse_lit() bounds; an empty dir is
     refused because parse_lit() rejects it. */
  fits = *dir && escaped->len <= TORCH_LED_GUARD_DIR_MAX;
  if (!fits)
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_TOO_LONG,
        "the LED directory \"%s\" is too long to name to the torch LED "
        "guard (%" G_GSIZE_FORMAT " bytes escaped, at most %u)", dir,
        escaped->len, TORCH_LED_GUARD_DIR_MAX);
  g_string_free (escaped, TRUE);
  return fits;
}

/* A text made valid UTF-8 and cut at a character, within the bound. */
static void
append_text (GString * state, const gchar * text)
{
  gchar *valid = g_utf8_make_valid (text, -1);

  /* g_utf8_find_prev_char() finds the start of the character holding byte
     TORCH_LED_GUARD_TEXT_MAX; cutting there keeps at most that many bytes without splitting a
     character: with a bound of 4, "abcé" (5 bytes) becomes "abc". */
  if (strlen (valid) > TORCH_LED_GUARD_TEXT_MAX)
    *g_utf8_find_prev_char (valid, valid + TORCH_LED_GUARD_TEXT_MAX + 1) =
        '\0';
  g_string_append_c (state, ' ');
  append_field (state, valid);
  g_free (valid);
}

void
torch_led_guard_append (GString * state, const TorchLedGuardEntry * entry)
{
  /* Indexed by entry->action, so this order must follow the action values. */
  static const gchar *const words[] = { "lit", "out", "failed", "warning",
    "log", "sleep", "wake"
  };

  g_string_append (state, words[entry->action]);
  /* Fields follow the action: lit has ID, WISH and PATH; out has ID; failed has ID, WISH and text;
     warning has ID and text; log has text; sleep and wake have none, the counts parse_fields()
     expects. */
  if (entry->action == TORCH_LED_GUARD_LIT
      || entry->action == TORCH_LED_GUARD_OUT
      || entry->action == TORCH_LED_GUARD_FAILED
      || entry->action == TORCH_LED_GUARD_WARNING)
    g_string_append_printf (state, " %" G_GUINT64_FORMAT, entry->id);
  if (entry->action == TORCH_LED_GUARD_LIT
      || entry->action == TORCH_LED_GUARD_FAILED)
    g_string_append_printf (state, " %" G_GUINT64_FORMAT, entry->wish);
  /* A NULL dir is written as "-", which parse_lit() takes as no path. */
  if (entry->action == TORCH_LED_GUARD_LIT) {
    g_string_append_c (state, ' ');
    append_field (state, entry->dir);
  } else if (entry->action == TORCH_LED_GUARD_FAILED
      || entry->action == TORCH_LED_GUARD_WARNING
      || entry->action == TORCH_LED_GUARD_LOG) {
    append_text (state, entry->text);
  }
  g_string_append_c (state, '\n');
}

void
torch_led_guard_append_end (GString * state)
{
  g_string_append (state, "end\n");
}

/* Numbers are bounded only by G_MAXUINT64; min is 1 for IDs and wishes and 0 for a warning's ID. */
static gboolean
parse_number (const gchar * field, guint64 min, guint64 * value)
{
  return torch_led_parse_number (field, min, G_MAXUINT64, value);
}

static gboolean
parse_text (const gchar * field, TorchLedGuardEntry * entry)
{
  /* entry->text is NULL after a bad escape, which fails the line. */
  entry->text = unescape (field);
  return entry->text != NULL;
}

/* "lit ID WISH PATH|-" */
static gboolean
parse_lit (gchar ** fields, TorchLedGuardEntry * entry)
{
  if (!parse_number (fields[0], 1, &entry->id)
      || !parse_number (fields[1], 1, &entry->wish))
    return FALSE;
  if (g_str_equal (fields[2], "-"))
    return TRUE;
  /* The length is checked on the escaped field before unescaping, the same measure as
     torch_led_guard_dir_fits(). */
  entry->dir = strlen (fields[2]) <= TORCH_LED_GUARD_DIR_MAX ?
      unescape (fields[2]) : NULL;
  return entry->dir && *entry->dir;
}

static gboolean
parse_fields (gchar ** fields, guint n, TorchLedGuardEntry * entry,
    gboolean * end)
{
  const gchar *word = fields[0];

  /* Sets *end and returns TRUE; the entry stays zeroed. */
  if (n == 1 && g_str_equal (word, "end"))
    return *end = TRUE;
  if (n == 1 && g_str_equal (word, "sleep")) {
    entry->action = TORCH_LED_GUARD_SLEEP;
    return TRUE;
  }
  if (n == 1 && g_str_equal (word, "wake")) {
    entry->action = TORCH_LED_GUARD_WAKE;
    return TRUE;
  }
  if (n == 2 && g_str_equal (word, "out")) {
    entry->action = TORCH_LED_GUARD_OUT;
    return parse_number (fields[1], 1, &entry->id);
  }
  if (n == 2 && g_str_equal (word, "log")) {
    entry->action = TORCH_LED_GUARD_LOG;
    return parse_text (fields[1], entry);
  }
  if (n == 3 && g_str_equal (word, "warning")) {
    entry->action = TORCH_LED_GUARD_WARNING;
    return parse_number (fields[1], 0, &entry->id)
        && parse_text (fields[2], entry);
  }
  if (n == 4 && g_str_equal (word, "failed")) {
    entry->action = TORCH_LED_GUARD_FAILED;
    return parse_number (fields[1], 1, &entry->id)
        && parse_number (fields[2], 1, &entry->wish)
        && parse_text (fields[3], entry);
  }
  if (n == 4 && g_str_equal (word, "lit")) {
    entry->action = TORCH_LED_GUARD_LIT;
    return parse_lit (fields + 1, entry);
  }
  return FALSE;
}

gboolean
torch_led_guard_parse (const gchar * line, TorchLedGuardEntry * entry,
    gboolean * end, GError ** error)
{
  gchar **fields = NULL;
  gboolean ok = FALSE;

  /* Zeroing first lets torch_led_guard_entry_clear() free whatever a partial parse stored. */
  memset (entry, 0, sizeof *entry);
  *end = FALSE;
  if (strlen (line) < TORCH_LED_GUARD_LINE_MAX) {
    /* Splitting on single spaces means a doubled or trailing space adds an empty field, changing
       the count parse_fields() checks. */
    fields = g_strsplit (line, " ", 0);
    ok = parse_fields (fields, g_strv_length (fields), entry, end);
  }
  g_strfreev (fields);
  if (!ok) {
    /* The rejected line is shown escaped and cut to 200 characters, with "..." after a longer one. */
    gchar *shown = g_strescape (line, NULL);

    torch_led_guard_entry_clear (entry);
    *end = FALSE;
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_DATA,
        "not a guard line: \"%.200s\"%s", shown,
        strlen (shown) > 200 ? "..." : "");
    g_free (shown);
  }
  return ok;
}

void
torch_led_guard_entry_clear (TorchLedGuardEntry * entry)
{
  g_clear_pointer (&entry->dir, g_free);
  g_clear_pointer (&entry->text, g_free);
}

void
torch_led_guard_held_signals (sigset_t * set)
{
  /* Starts from an empty set and adds just SIGINT, SIGTERM, SIGHUP and SIGQUIT. */
  sigemptyset (set);
  sigaddset (set, SIGINT);
  sigaddset (set, SIGTERM);
  sigaddset (set, SIGHUP);
  sigaddset (set, SIGQUIT);
}

/* Doubles first_ms per attempt, capped at max_ms: with 100 and 5000, attempts 0 to 3 give 100,
   200, 400 and 800, and attempt 10 gives 5000. */
guint
torch_led_backoff_ms (guint first_ms, guint max_ms, guint attempt)
{
  /* Past 16 doublings every bound in use is reached. */
  return MIN (max_ms, first_ms << MIN (attempt, 16));
}
