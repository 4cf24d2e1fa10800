/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GUARD_TORCH_H
#define GUARD_TORCH_H

#include "torchled.h"

G_BEGIN_DECLS

/*
 * One torch of the owner's, which the guard lights and puts out: every LED
 * of its set, lit and put out as one, directly through sysfs or through
 * systemd-logind's SetBrightness where the LED's brightness is not
 * writable. Each LED is locked (torch_led_lock()) before the first write
 * that lights it and until it is out, so that no one else's put-out can
 * touch it. Everything runs on the guard's main context; logind's calls
 * are asynchronous.
 */
typedef struct _GuardTorch GuardTorch;

/* What the torches need of the guard that holds them. */
typedef struct
{
  /* Sends the owner one record. */
  void (*tell) (TorchLedGuardAction action, guint64 id, guint64 wish,
      const gchar * text);
  /* A put-out failed: the guard retries it until the LED is out. */
  void (*hand_over) (const TorchLedInfo * led, gboolean via_logind,
      gchar * trigger);
  /* The LED is lit again: its retried put-out, if any, ends. TRUE when
   * there was one, with the trigger that it was to write back. */
  gboolean (*take_back) (const gchar * dir, gchar ** trigger);
  /* A torch's state changed: the guard looks at them all soon. */
  void (*changed) (void);
  /* The phone is going to sleep: nothing lights. */
  gboolean (*asleep) (void);
  /* The connection to the system bus for systemd-logind, or NULL. */
  GDBusConnection *(*bus) (GError ** error);
} GuardTorchHost;

GuardTorch *guard_torch_new (const GuardTorchHost * host, guint64 id);

/*
 * Lit for @wish (0: out), choosing the LEDs with @led_path in place of
 * TORCH_LED_PATH at the first lighting. A wish that failed is not tried
 * again.
 */
void guard_torch_want (GuardTorch * torch, guint64 wish,
    const gchar * led_path);

/* The phone goes to sleep: out, and the wish at hand counts as failed. */
void guard_torch_sleep (GuardTorch * torch);

/* Lit, or a lighting or put-out under way: it must not be dropped. */
gboolean guard_torch_busy (GuardTorch * torch);

/* Some wish of the owner's is at hand, granted or failed. */
gboolean guard_torch_wanted (GuardTorch * torch);

/* The owner is gone: says so for every LED lit, and puts them out. */
void guard_torch_orphan (GuardTorch * torch);

void guard_torch_free (GuardTorch * torch);

G_END_DECLS

#endif /* GUARD_TORCH_H */
