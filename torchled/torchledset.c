/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* realpath() with a NULL buffer. */
#define _GNU_SOURCE

#include "torchled.h"

#include <stdlib.h>
#include <string.h>

/* Returns a newly allocated function name: the text after the last colon (or the whole name when
   there is none), with a trailing number dropped only if a '-' or '_' with at least one character
   before it precedes it. For example, "white:flash-2" gives "flash", while "flash2" and "-1" stay
   as they are. */
gchar *
torch_led_function (const gchar * name)
{
  const gchar *colon = strrchr (name, ':');
  const gchar *function = colon ? colon + 1 : name;
  gsize len = strlen (function), digits = len;

  while (digits > 0 && g_ascii_isdigit (function[digits - 1]))
    digits--;
  if (digits < len && digits > 1 && (function[digits - 1] == '-'
          || function[digits - 1] == '_'))
    len = digits - 1;
  return g_strndup (function, len);
}

/*
 * The device the LED belongs to: what its "device" link points at, else
 * the directory holding its "leds" folder (/sys/devices/.../DEV/leds/NAME).
 */
static gchar *
parent_device (const gchar * dir)
{
  /* Returns a newly allocated path, or NULL when neither the "device" link nor the LED directory
     itself resolves. */
  gchar *link = g_build_filename (dir, "device", NULL);
  gchar *real = realpath (link, NULL);
  gchar *parent = NULL;

  g_free (link);
  if (real) {
    /* Copied because realpath() allocates with malloc and so must be released with free(), while
       callers release the result with g_free(). */
    parent = g_strdup (real);
    free (real);
    return parent;
  }
  real = realpath (dir, NULL);
  if (real) {
    parent = g_path_get_dirname (real);
    /* For example, /sys/devices/X/leds/NAME resolves to /sys/devices/X/leds, which is cut back to
       /sys/devices/X. */
    if (g_str_has_suffix (parent, "/leds"))
      parent[strlen (parent) - strlen ("/leds")] = '\0';
    free (real);
  }
  return parent;
}

/* Stores dir, name and why in led before any check, so a failed LED still owns its strings, and
   whoever appends it frees them. why is taken over, not copied. Success needs max_brightness to be
   a number from 1 to G_MAXUINT32 and brightness to be readable; the brightness value itself is
   thrown away. flash_class records whether a flash_strobe file exists. */
static gboolean
describe_led (TorchLedInfo * led, const gchar * dir, gchar * why,
    GError ** error)
{
  gchar *max, *brightness, *strobe;
  guint64 value = 0;
  gboolean usable;

  led->dir = g_strdup (dir);
  led->name = g_path_get_basename (dir);
  led->why = why;

  max = torch_led_read_attr (dir, "max_brightness", error);
  if (!max) {
    g_prefix_error (error, "No usable torch LED at %s: ", dir);
    return FALSE;
  }
  usable = torch_led_parse_number (max, 1, G_MAXUINT32, &value);
  if (!usable)
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_INVALID_DATA,
        "No usable torch LED at %s: max_brightness is \"%s\", not a positive "
        "number", dir, max);
  g_free (max);
  if (!usable)
    return FALSE;
  led->max_brightness = value;

  brightness = torch_led_read_attr (dir, "brightness", error);
  if (!brightness) {
    g_prefix_error (error, "No usable torch LED at %s: ", dir);
    return FALSE;
  }
  g_free (brightness);

  strobe = g_build_filename (dir, "flash_strobe", NULL);
  led->flash_class = g_file_test (strobe, G_FILE_TEST_EXISTS);
  g_free (strobe);
  return TRUE;
}

/* One LED from the class directory that is kept for the choice. All fields are owned and released
   by candidate_free; parent is NULL when parent_device() resolves nothing. */
typedef struct
{
  gchar *name;
  gchar *function;
  gchar *parent;
  /* Its TORCH_LED_MARK, or NULL. */
  gchar *mark;
} Candidate;

static void
candidate_free (gpointer data)
{
  Candidate *candidate = data;

  g_free (candidate->name);
  g_free (candidate->function);
  g_free (candidate->parent);
  g_free (candidate->mark);
  g_free (candidate);
}

/* g_ptr_array_sort() passes pointers to the array slots, hence the double dereference. strcmp()
   orders by bytes, so "led10" sorts before "led2". */
static gint
by_name (gconstpointer a, gconstpointer b)
{
  return strcmp ((*(Candidate **) a)->name, (*(Candidate **) b)->name);
}

/*
 * The LEDs whose function is torch, flash or switch, and those that udev
 * marks, sorted by name.
 */
static GPtrArray *
list_candidates (void)
{
  /* Gets the udev marks once, then looks up each class-directory entry by its directory name. */
  GPtrArray *found = g_ptr_array_new_with_free_func (candidate_free);
  GHashTable *marks = torch_led_marks_read ();
  GDir *dir = g_dir_open (TORCH_LED_CLASS_DIR, 0, NULL);
  const gchar *entry;

  while (dir && (entry = g_dir_read_name (dir))) {
    gchar *function = torch_led_function (entry);
    const gchar *mark = g_hash_table_lookup (marks, entry);
    Candidate *candidate;
    gchar *path;

    /* An LED is kept if it carries any mark at all (including 0 or an odd value) or if its
       function is one of the three. */
    if (!mark && !g_str_equal (function, "torch")
        && !g_str_equal (function, "flash")
        && !g_str_equal (function, "switch")) {
      g_free (function);
      continue;
    }
    candidate = g_new0 (Candidate, 1);
    candidate->name = g_strdup (entry);
    candidate->function = function;
    /* Unmarked LEDs get NULL here, since g_strdup(NULL) returns NULL. */
    candidate->mark = g_strdup (mark);
    path = g_build_filename (TORCH_LED_CLASS_DIR, entry, NULL);
    candidate->parent = parent_device (path);
    g_free (path);
    g_ptr_array_add (found, candidate);
  }
  if (dir)
    g_dir_close (dir);
  g_hash_table_unref (marks);
  /* Sorting makes the order fixed, whatever order g_dir_read_name() returns. "First by name" in
     choose_by_function() depends on it. */
  g_ptr_array_sort (found, by_name);
  return found;
}

/* Built by string-literal concatenation, so TORCH_LED_MARK must expand to a string literal. */
#define EXCLUDED "marked " TORCH_LED_MARK "=0 by udev: never lit"

static gboolean
marked (const Candidate * candidate, const gchar * value)
{
  return candidate->mark && g_str_equal (candidate->mark, value);
}

static gboolean
same_parent (const Candidate * a, const Candidate * b)
{
  /* A NULL parent never matches, not even another NULL. */
  return a->parent && b->parent && g_str_equal (a->parent, b->parent);
}

/* The result under construction. leds holds the chosen LEDs in lighting order. passed_over and
   doubts hold owned strings that become NULL-terminated vectors in torch_led_set_find_with(). */
typedef struct
{
  GArray *leds;
  GPtrArray *passed_over;
  GPtrArray *doubts;
} Choice;

/* Appends the LED even when describe_led() fails, so its strings are freed with the set. The
   return value lets callers stop at the first unusable LED. */
static gboolean
choose (Choice * choice, const Candidate * candidate, gchar * why,
    GError ** error)
{
  gchar *dir = g_build_filename (TORCH_LED_CLASS_DIR, candidate->name, NULL);
  TorchLedInfo led = { 0 };
  gboolean usable = describe_led (&led, dir, why, error);

  g_free (dir);
  g_array_append_val (choice->leds, led);
  return usable;
}

static void
pass_over (Choice * choice, const Candidate * candidate, const gchar * why)
{
  g_ptr_array_add (choice->passed_over, g_strdup_printf ("%s: %s",
          candidate->name, why));
}

/* Flash LEDs on two devices: the first by name may be the wrong one. */
static void
doubt_the_anchor (Choice * choice, const Candidate * anchor,
    const Candidate * other)
{
  g_ptr_array_add (choice->doubts, g_strdup_printf ("flash LEDs on more "
          "than one device and none marked " TORCH_LED_MARK "=1: the rules "
          "light %s (of %s), the first by name, and leave %s (of %s) alone. "
          "If that is not the rear flash, mark the right LED with a udev rule "
          "that sets " TORCH_LED_MARK "=1", anchor->name,
          anchor->parent ? anchor->parent : "no device", other->name,
          other->parent ? other->parent : "no device"));
}

/* A first loop notes whether any torch LED is not marked 0. In the main loop, every unexcluded
   torch LED is chosen and the first one becomes the anchor. Flash LEDs are chosen only when there
   is no torch: the first one by name becomes the anchor, and later ones join it only if they share
   its parent. Example: a:flash and b:flash on P, c:flash on Q and d:switch on P light a, b, then
   d. c is passed over and one doubt is recorded. */
static gboolean
choose_by_function (Choice * choice, GPtrArray * candidates, GError ** error)
{
  const Candidate *anchor = NULL;
  gboolean torches = FALSE, switched = FALSE, ok = TRUE;
  gboolean excluded = FALSE, doubted = FALSE;
  guint i;

  for (i = 0; i < candidates->len; i++)
    torches |= g_str_equal (((Candidate *) candidates->pdata[i])->function,
        "torch") && !marked (candidates->pdata[i], "0");

  for (i = 0; ok && i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (marked (candidate, "0")) {
      excluded |= g_str_equal (candidate->function, "torch")
          || g_str_equal (candidate->function, "flash");
      pass_over (choice, candidate, EXCLUDED);
    } else if (g_str_equal (candidate->function, "torch")) {
      anchor = anchor ? anchor : candidate;
      ok = choose (choice, candidate,
          g_strdup ("function \"torch\": torch LEDs light the torch"), error);
    } else if (g_str_equal (candidate->function, "flash") && torches) {
      pass_over (choice, candidate, "a flash LED, left alone since the "
          "phone has torch LEDs");
    } else if (g_str_equal (candidate->function, "flash") && !anchor) {
      anchor = candidate;
      ok = choose (choice, candidate,
          g_strdup ("function \"flash\", the first flash LED (there is no "
              "torch LED)"), error);
    } else if (g_str_equal (candidate->function, "flash")
        && same_parent (candidate, anchor)) {
      ok = choose (choice, candidate,
          g_strdup_printf ("function \"flash\", on the same device as %s "
              "(another channel of the flash)", anchor->name), error);
    } else if (g_str_equal (candidate->function, "flash")) {
      pass_over (choice, candidate, "a flash LED of another device");
      if (!doubted)
        doubt_the_anchor (choice, anchor, candidate);
      doubted = TRUE;
    }
  }

  /* The switch goes last: it is lit after the LEDs it gates. */
  for (i = 0; ok && anchor && i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (!g_str_equal (candidate->function, "switch")
        || marked (candidate, "0"))
      continue;
    if (!switched && same_parent (candidate, anchor)) {
      switched = TRUE;
      ok = choose (choice, candidate,
          g_strdup_printf ("function \"switch\", on the same device as %s: "
              "set to its max after the LEDs light, and to 0 before they go "
              "out", anchor->name), error);
    } else {
      pass_over (choice, candidate, switched ? "a second switch LED" :
          "a switch LED of another device");
    }
  }

  /* Reached only when every candidate was tried without an anchor. excluded tells whether torch or
     flash LEDs existed but were marked 0. */
  if (ok && !anchor) {
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_NOT_FOUND,
        "No torch LED found: TORCH_LED_PATH is not set and no LED in "
        TORCH_LED_CLASS_DIR " has the function \"torch\" or \"flash\"%s",
        excluded ? " but those marked " TORCH_LED_MARK "=0 by udev" : "");
    ok = FALSE;
  }
  return ok;
}

/*
 * The LEDs marked 1 are the torch, lit in the order of their names, those
 * whose function is switch last.
 */
static gboolean
choose_by_mark (Choice * choice, GPtrArray * candidates, GError ** error)
{
  /* First records every LED not marked 1 as passed over; odd marks land here as "not marked". Then
     two passes pick the LEDs marked 1 in name order: non-switches in pass 0, switches in pass 1.
     Both passes stop at the first unusable LED. */
  gboolean ok = TRUE;
  guint i, pass;

  for (i = 0; i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (!marked (candidate, "1"))
      pass_over (choice, candidate, marked (candidate, "0") ? EXCLUDED :
          "not marked, while udev marks other LEDs as the torch");
  }
  /* The switches in the second pass: they are lit after what they gate. */
  for (pass = 0; pass < 2; pass++) {
    for (i = 0; ok && i < candidates->len; i++) {
      const Candidate *candidate = candidates->pdata[i];
      gboolean is_switch = g_str_equal (candidate->function, "switch");

      if (marked (candidate, "1") && is_switch == (pass == 1))
        ok = choose (choice, candidate, g_strdup ("marked " TORCH_LED_MARK
                "=1 by udev: the marked LEDs light the torch"), error);
    }
  }
  return ok;
}

/* Marks that mean nothing: the porter's rule has a typo. */
static void
doubt_odd_marks (Choice * choice, GPtrArray * candidates)
{
  /* Adds one doubt for each mark that is neither "1" nor "0". Such LEDs are still candidates, so
     they appear in both lists. */
  guint i;

  for (i = 0; i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (candidate->mark && !marked (candidate, "1")
        && !marked (candidate, "0"))
      g_ptr_array_add (choice->doubts, g_strdup_printf ("%s has "
              TORCH_LED_MARK "=\"%s\" from udev, which is neither 1 nor 0: "
              "ignored", candidate->name, candidate->mark));
  }
}

static gboolean
choose_from_class_dir (Choice * choice, GError ** error)
{
  /* If even one LED is marked 1, function names are ignored entirely and only the marks decide. */
  GPtrArray *candidates = list_candidates ();
  gboolean any_marked = FALSE, ok;
  guint i;

  doubt_odd_marks (choice, candidates);
  for (i = 0; i < candidates->len; i++)
    any_marked |= marked (candidates->pdata[i], "1");
  if (any_marked)
    ok = choose_by_mark (choice, candidates, error);
  else
    ok = choose_by_function (choice, candidates, error);
  g_ptr_array_unref (candidates);
  return ok;
}

TorchLedSet *
torch_led_set_find (GError ** error)
{
  /* An unset or empty TORCH_LED_PATH falls back to searching the class directory. */
  return torch_led_set_find_with (g_getenv ("TORCH_LED_PATH"), error);
}

TorchLedSet *
torch_led_set_find_with (const gchar * path, GError ** error)
{
  Choice choice;
  TorchLedSet *set;
  gboolean ok;

  /* Not zero-terminated, but cleared, so unset fields of appended structs read as 0. */
  choice.leds = g_array_new (FALSE, TRUE, sizeof (TorchLedInfo));
  choice.passed_over = g_ptr_array_new ();
  choice.doubts = g_ptr_array_new ();
  /* An explicit path names exactly one LED with no checks on function or marks. It need not lie in
     the class directory, and no passed_over or doubts entries are made. */
  if (path && *path) {
    TorchLedInfo led = { 0 };

    ok = describe_led (&led, path, g_strdup ("named by TORCH_LED_PATH"),
        error);
    g_array_append_val (choice.leds, led);
  } else {
    ok = choose_from_class_dir (&choice, error);
  }

  /* NULL terminators turn both arrays into string vectors that g_strfreev() can free. */
  g_ptr_array_add (choice.passed_over, NULL);
  g_ptr_array_add (choice.doubts, NULL);
  set = g_new0 (TorchLedSet, 1);
  set->n_leds = choice.leds->len;
  /* FALSE keeps the element buffer, and the set takes it over. */
  set->leds = (TorchLedInfo *) g_array_free (choice.leds, FALSE);
  set->passed_over = (gchar **) g_ptr_array_free (choice.passed_over, FALSE);
  set->doubts = (gchar **) g_ptr_array_free (choice.doubts, FALSE);
  /* The set is built even on failure so that torch_led_set_free() releases the partly described
     LEDs' strings in one place. */
  if (!ok) {
    torch_led_set_free (set);
    return NULL;
  }
  return set;
}

/* Accepts NULL. Frees the three strings of each LED, then the arrays and the set itself. */
void
torch_led_set_free (TorchLedSet * set)
{
  guint i;

  if (!set)
    return;
  for (i = 0; i < set->n_leds; i++) {
    g_free (set->leds[i].dir);
    g_free (set->leds[i].name);
    g_free (set->leds[i].why);
  }
  g_free (set->leds);
  g_strfreev (set->passed_over);
  g_strfreev (set->doubts);
  g_free (set);
}
