/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* realpath() with a NULL buffer. */
#define _GNU_SOURCE

#include "torchled.h"

#include <stdlib.h>
#include <string.h>

/* Returns the part of an LED name after its last colon, less a trailing number joined by '-' or
   '_'. So "white:torch" gives "torch" and "led1:flash-2" gives "flash", while "flash2" and "x:-5"
   stay as they are, since the separator must follow at least one character. */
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
  gchar *link = g_build_filename (dir, "device", NULL);
  /* realpath follows the "device" link to its target. It gives NULL when there is no such link,
     and then the LED's own path decides. */
  gchar *real = realpath (link, NULL);
  gchar *parent = NULL;

  g_free (link);
  if (real) {
    parent = g_strdup (real);
    free (real);
    return parent;
  }
  real = realpath (dir, NULL);
  if (real) {
    parent = g_path_get_dirname (real);
    /* For /sys/devices/.../DEV/leds/NAME the dirname ends in "/leds", which is cut off to leave
       DEV; any other dirname is kept whole. */
    if (g_str_has_suffix (parent, "/leds"))
      parent[strlen (parent) - strlen ("/leds")] = '\0';
    free (real);
  }
  return parent;
}

/* Fills led from dir and takes ownership of why. The strings in led are set before any read, so a
   caller must free them whether or not this fails. */
static gboolean
describe_led (TorchLedInfo * led, const gchar * dir, TorchLedRole role,
    gchar * why, GError ** error)
{
  gchar *max, *brightness, *strobe;
  guint64 value = 0;
  gboolean usable;

  led->dir = g_strdup (dir);
  led->name = g_path_get_basename (dir);
  led->role = role;
  led->why = why;

  max = torch_led_read_attr (dir, "max_brightness", error);
  if (!max) {
    g_prefix_error (error, "No usable torch LED at %s: ", dir);
    return FALSE;
  }
  /* max_brightness must parse as a decimal in 1..G_MAXUINT32, so "0" or text that is not a number
     fails. */
  usable = g_ascii_string_to_unsigned (max, 10, 1, G_MAXUINT32, &value, NULL);
  if (!usable)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
        "No usable torch LED at %s: max_brightness is \"%s\", not a positive "
        "number", dir, max);
  g_free (max);
  if (!usable)
    return FALSE;
  led->max_brightness = value;

  /* brightness is read only to show that it is readable; its value is not kept. */
  brightness = torch_led_read_attr (dir, "brightness", error);
  if (!brightness) {
    g_prefix_error (error, "No usable torch LED at %s: ", dir);
    return FALSE;
  }
  g_free (brightness);

  strobe = g_build_filename (dir, "flash_strobe", NULL);
  /* flash_class is TRUE when dir holds a flash_strobe entry of any kind. */
  led->flash_class = g_file_test (strobe, G_FILE_TEST_EXISTS);
  g_free (strobe);
  return TRUE;
}

typedef struct
{
  gchar *name;
  gchar *function;
  gchar *parent;
} Candidate;

static void
candidate_free (gpointer data)
{
  Candidate *candidate = data;

  g_free (candidate->name);
  g_free (candidate->function);
  g_free (candidate->parent);
  g_free (candidate);
}

static gint
by_name (gconstpointer a, gconstpointer b)
{
  /* The array holds Candidate pointers, so each argument points at one. Sorting by name fixes the
     order in which roles and anchors are chosen. */
  return strcmp ((*(Candidate **) a)->name, (*(Candidate **) b)->name);
}

/* The LEDs whose function is torch, flash or switch, sorted by name. */
static GPtrArray *
list_candidates (void)
{
  GPtrArray *found = g_ptr_array_new_with_free_func (candidate_free);
  /* A class directory that cannot be read leaves the list empty rather than failing. */
  GDir *dir = g_dir_open (TORCH_LED_CLASS_DIR, 0, NULL);
  const gchar *entry;

  while (dir && (entry = g_dir_read_name (dir))) {
    gchar *function = torch_led_function (entry);
    Candidate *candidate;
    gchar *path;

    if (!g_str_equal (function, "torch") && !g_str_equal (function, "flash")
        && !g_str_equal (function, "switch")) {
      g_free (function);
      continue;
    }
    candidate = g_new0 (Candidate, 1);
    candidate->name = g_strdup (entry);
    candidate->function = function;
    path = g_build_filename (TORCH_LED_CLASS_DIR, entry, NULL);
    candidate->parent = parent_device (path);
    g_free (path);
    g_ptr_array_add (found, candidate);
  }
  if (dir)
    g_dir_close (dir);
  g_ptr_array_sort (found, by_name);
  return found;
}

static gboolean
same_parent (const Candidate * a, const Candidate * b)
{
  /* A candidate with no known parent matches none, not even another candidate without one. */
  return a->parent && b->parent && g_str_equal (a->parent, b->parent);
}

typedef struct
{
  GArray *leds;
  GPtrArray *passed_over;
} Choice;

static gboolean
choose (Choice * choice, const Candidate * candidate, TorchLedRole role,
    gchar * why, GError ** error)
{
  /* The LED is appended even when describe_led fails, so that torch_led_set_free later frees what
     it filled, why included. */
  gchar *dir = g_build_filename (TORCH_LED_CLASS_DIR, candidate->name, NULL);
  TorchLedInfo led = { 0 };
  gboolean usable = describe_led (&led, dir, role, why, error);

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

static gboolean
choose_by_function (Choice * choice, GError ** error)
{
  GPtrArray *candidates = list_candidates ();
  const Candidate *anchor = NULL;
  gboolean torches = FALSE, switched = FALSE, ok = TRUE;
  guint i;

  /* The first pass checks whether any torch LED exists, since then every flash LED is passed over. */
  for (i = 0; i < candidates->len; i++)
    torches |= g_str_equal (((Candidate *) candidates->pdata[i])->function,
        "torch");

  for (i = 0; ok && i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (g_str_equal (candidate->function, "torch")) {
      /* The first torch by name becomes the anchor, and a switch must share a device with it. */
      anchor = anchor ? anchor : candidate;
      ok = choose (choice, candidate, TORCH_LED_ROLE_TORCH,
          g_strdup ("function \"torch\": torch LEDs light the torch"), error);
    } else if (g_str_equal (candidate->function, "flash") && torches) {
      pass_over (choice, candidate, "a flash LED, left alone since the "
          "phone has torch LEDs");
    } else if (g_str_equal (candidate->function, "flash") && !anchor) {
      /* With no torch, the first flash LED by name becomes the anchor, and later flash LEDs join
         only if they are on its device. */
      anchor = candidate;
      ok = choose (choice, candidate, TORCH_LED_ROLE_FLASH,
          g_strdup ("function \"flash\", the first flash LED (there is no "
              "torch LED)"), error);
    } else if (g_str_equal (candidate->function, "flash")
        && same_parent (candidate, anchor)) {
      ok = choose (choice, candidate, TORCH_LED_ROLE_FLASH,
          g_strdup_printf ("function \"flash\", on the same device as %s "
              "(another channel of the flash)", anchor->name), error);
    } else if (g_str_equal (candidate->function, "flash")) {
      pass_over (choice, candidate, "a flash LED of another device");
    }
  }

  /* The switch goes last: it is lit after the LEDs it gates. */
  for (i = 0; ok && anchor && i < candidates->len; i++) {
    const Candidate *candidate = candidates->pdata[i];

    if (!g_str_equal (candidate->function, "switch"))
      continue;
    /* Only the first switch on the anchor's device is chosen. Later switches, and switches on
       other devices, are only recorded as passed over. */
    if (!switched && same_parent (candidate, anchor)) {
      switched = TRUE;
      ok = choose (choice, candidate, TORCH_LED_ROLE_SWITCH,
          g_strdup_printf ("function \"switch\", on the same device as %s: "
              "set to its max after the LEDs light, and to 0 before they go "
              "out", anchor->name), error);
    } else {
      pass_over (choice, candidate, switched ? "a second switch LED" :
          "a switch LED of another device");
    }
  }
  g_ptr_array_unref (candidates);

  /* ok is still TRUE here only when no torch or flash LED was found; a failed choose keeps its own
     error. */
  if (ok && !anchor) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
        "No torch LED found: TORCH_LED_PATH is not set and no LED in "
        TORCH_LED_CLASS_DIR " has the function \"torch\" or \"flash\"");
    ok = FALSE;
  }
  return ok;
}

TorchLedSet *
torch_led_set_find (GError ** error)
{
  const gchar *path = g_getenv ("TORCH_LED_PATH");
  Choice choice;
  TorchLedSet *set;
  gboolean ok;

  choice.leds = g_array_new (FALSE, TRUE, sizeof (TorchLedInfo));
  choice.passed_over = g_ptr_array_new ();
  /* A non-empty TORCH_LED_PATH names the one LED and skips the search, whatever its function. */
  if (path && *path) {
    TorchLedInfo led = { 0 };

    ok = describe_led (&led, path, TORCH_LED_ROLE_TORCH,
        g_strdup ("named by TORCH_LED_PATH"), error);
    g_array_append_val (choice.leds, led);
  } else {
    ok = choose_by_function (&choice, error);
  }

  /* The NULL ends passed_over as a string vector, so g_strfreev can free it. */
  g_ptr_array_add (choice.passed_over, NULL);
  set = g_new0 (TorchLedSet, 1);
  set->n_leds = choice.leds->len;
  /* g_array_free with FALSE hands over the element buffer, so the set owns the LEDs, partly filled
     ones included. */
  set->leds = (TorchLedInfo *) g_array_free (choice.leds, FALSE);
  set->passed_over = (gchar **) g_ptr_array_free (choice.passed_over, FALSE);
  /* On failure the set is still built, so one free path releases every string the search
     allocated, and then NULL is returned. */
  if (!ok) {
    torch_led_set_free (set);
    return NULL;
  }
  return set;
}

void
torch_led_set_free (TorchLedSet * set)
{
  guint i;

  /* NULL is accepted and ignored. */
  if (!set)
    return;
  for (i = 0; i < set->n_leds; i++) {
    g_free (set->leds[i].dir);
    g_free (set->leds[i].name);
    g_free (set->leds[i].why);
  }
  g_free (set->leds);
  g_strfreev (set->passed_over);
  g_free (set);
}
