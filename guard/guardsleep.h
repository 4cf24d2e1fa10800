/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GUARD_SLEEP_H
#define GUARD_SLEEP_H

#include "torchled.h"

G_BEGIN_DECLS

/*
 * Keeps the phone awake under a lit torch: while the owner holds anything
 * lit, the guard holds two systemd-logind inhibitor locks, "sleep:idle" in
 * block mode, so that neither idle handling nor a session's automatic
 * suspend puts the phone to sleep, and "sleep" in delay mode, so that a
 * sleep that comes anyway waits until the owner has put everything out.
 * Sleep and wake are heard from PrepareForSleep, and from the manager's
 * PreparingForSleep once connected, so that a sleep already under way
 * takes no lock. It connects at once, so that whether a sleep is under way
 * is known before the first lighting. Everything runs as asynchronous calls
 * on the guard's main context.
 */
typedef struct _GuardSleep GuardSleep;

/* Tells the owner: "sleep", "wake", or a "warning" with @text. */
typedef void (*GuardSleepTell) (TorchLedGuardAction action,
    const gchar * text, gpointer data);

/* Whether a sleep is under way is now known, or cannot be: no system bus,
 * or no answer in a moment. Called once. */
typedef void (*GuardSleepHeard) (gpointer data);

GuardSleep *guard_sleep_new (GuardSleepTell tell, GuardSleepHeard heard,
    gpointer data);

/* Whether GuardSleepHeard was called. */
gboolean guard_sleep_has_heard (GuardSleep * self);

/*
 * Follows the owner's state: @lit, something is held lit; @busy, something
 * is lit or still to be put out. A sleep's delay ends once nothing is busy.
 */
void guard_sleep_set_lit (GuardSleep * self, gboolean lit, gboolean busy);

/* Lets go of both locks and the bus. */
void guard_sleep_free (GuardSleep * self);

G_END_DECLS

#endif /* GUARD_SLEEP_H */
