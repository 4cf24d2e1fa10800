/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "droidtorch.h"

#include "torchled.h"

struct _DroidTorch
{
  GstElement *owner;
  GstDebugCategory *cat;
  guint64 id;
};

/* Fails as the guard's lighting would, before anything is asked. */
static gboolean
check_leds (GstDebugCategory * category, const gchar * led_path,
    GError ** error)
{
  TorchLedSet *set = torch_led_set_find (error);
  gboolean usable = set != NULL;
  guint i;

  if (set && set->n_leds > TORCH_LED_MAX) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Too many "
        "torch LEDs: %u are chosen, and a torch drives at most %u. Set "
        "TORCH_LED_PATH to the one that lights the torch.", set->n_leds,
        TORCH_LED_MAX);
    usable = FALSE;
  }
  for (i = 0; usable && i < set->n_leds; i++) {
    const TorchLedInfo *led = &set->leds[i];
    GError *denied = NULL;
    gboolean via_logind = !torch_led_attr_writable (led->dir, "brightness",
        &denied);

    GST_CAT_INFO (category, "LED %s at %s, max_brightness %u%s: %s",
        led->name, led->dir, led->max_brightness,
        via_logind ? ", through systemd-logind" : "", led->why);
    if (via_logind && !g_error_matches (denied, G_IO_ERROR,
            G_IO_ERROR_PERMISSION_DENIED)) {
      g_propagate_prefixed_error (error, g_steal_pointer (&denied),
          "No usable torch LED at %s: ", led->dir);
      usable = FALSE;
    }
    g_clear_error (&denied);
  }
  if (set)
    torch_led_set_free (set);
  if (usable && led_path && *led_path && !torch_led_guard_dir_fits (led_path,
          error))
    usable = FALSE;
  return usable;
}

DroidTorch *
droid_torch_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, GError ** error)
{
  const gchar *led_path = g_getenv ("TORCH_LED_PATH");
  DroidTorch *torch;

  if (!check_leds (category, led_path, error))
    return NULL;
  torch = g_new0 (DroidTorch, 1);
  torch->owner = owner;
  torch->cat = category;
  torch->id = torch_guard_open (owner, category, on_sleep, led_path);
  return torch;
}

gboolean
droid_torch_set_lit (DroidTorch * torch, gboolean lit)
{
  GError *error = NULL;
  gchar *warning = NULL;
  gboolean asked = torch_guard_ask (torch->id, lit, &warning, &error);

  if (warning) {
    GST_CAT_WARNING (torch->cat, "%s", warning);
    GST_ELEMENT_WARNING (torch->owner, RESOURCE, WRITE, ("%s", warning),
        (NULL));
    g_free (warning);
  }
  if (asked)
    return TRUE;
  GST_CAT_ERROR (torch->cat, "%s", error->message);
  GST_ELEMENT_ERROR (torch->owner, RESOURCE, WRITE, ("%s", error->message),
      (NULL));
  g_error_free (error);
  return FALSE;
}

void
droid_torch_close (DroidTorch * torch)
{
  torch_guard_close (torch->id);
  g_free (torch);
}
