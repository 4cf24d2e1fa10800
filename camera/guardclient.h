/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GUARD_CLIENT_H
#define GUARD_CLIENT_H

#include <gst/gst.h>

#include "torchled.h"

G_BEGIN_DECLS

/*
 * The process's one torch-led-guard, which puts out what this process left
 * lit should it die. It is told the whole state (what every torch holds
 * lit, and the put-outs handed over to it) on each change. Before a
 * lighting the caller starts the guard if need be and puts the state in
 * its socket; otherwise nothing blocks. Sources on the plug-in's helper
 * context (droidhelper.h) reap the guard, replace it at once should it die
 * while something is guarded, retry a start that failed, deliver a state
 * that found the socket full, and drop each hand-over that the guard
 * reports done. The guard also holds systemd-logind's sleep locks while
 * something is lit, and says when the phone goes to sleep and wakes up.
 */

/* Called on the helper thread when the phone is going to sleep, for each
 * element with something lit: puts its torch out and posts why. */
typedef void (*TorchGuardSleepFunc) (GstElement * owner);

/*
 * Makes sure that the helper thread runs (it starts none when it does). A
 * failure is posted on @owner as a warning, and tried again at the next
 * call. @on_sleep is the same for every call of the process.
 */
void torch_guard_prepare (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep);

/*
 * Sets what @key holds lit (its "lit" entries; none drops it) and hands
 * over put-outs that failed ("out" entries; their number is given here).
 * Later warnings about the guard go to @owner.
 *
 * With @lighting, the "lit" entries are about to be lit: on return the
 * guard runs and the state is in its socket, or @warning says why not (the
 * caller lights regardless, unguarded). FALSE with an error, and nothing
 * changed, when the state would be more than the guard takes. The LEDs'
 * hand-overs stay, since the lighting may fail.
 *
 * Without @lighting, the "lit" entries are lit, and supersede hand-overs
 * of the same LEDs; nothing waits, and the call always succeeds. Any
 * warning is for the caller to post once it holds no lock.
 */
gboolean torch_guard_tell (gconstpointer key, GstElement * owner,
    const TorchLedGuardEntry * entries, guint n_entries, gboolean lighting,
    gchar ** warning, GError ** error);

/*
 * Whether a put-out of the LED in @dir is handed over and not carried out
 * yet; @trigger gets the trigger it is to put back, or NULL. Exact while
 * the caller holds the LED's lock.
 */
gboolean torch_guard_handed_over (const gchar * dir, gchar ** trigger);

/*
 * Whether the phone is going to sleep, as the guard last said: from
 * systemd-logind's PrepareForSleep(true) until PrepareForSleep(false),
 * nothing may light.
 */
gboolean torch_guard_going_to_sleep (void);

G_END_DECLS

#endif /* GUARD_CLIENT_H */
