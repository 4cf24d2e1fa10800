/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_INHIBIT_H
#define DROID_INHIBIT_H

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * Keeps the phone awake under a lit torch. While any element of the process
 * has its torch lit, the process holds two systemd-logind inhibitor locks:
 * "sleep:idle" in block mode, so that neither idle handling nor a session's
 * automatic suspend puts the phone to sleep (the screen may still blank),
 * and "sleep" in delay mode, so that a sleep that comes anyway puts every
 * lit torch out through its element first.
 *
 * The plug-in's helper thread (droidhelper.h) takes the locks and hears
 * PrepareForSleep: callers never wait for the bus, and the torch lights
 * and goes out as it would without logind. When the locks cannot be
 * had (no system bus, no logind, a refusal) the process says so once, as a
 * warning on a lit element.
 */

/*
 * Called on the helper thread when the phone is going to sleep: puts the torch of
 * @owner out and posts why.
 */
typedef void (*DroidInhibitSleepFunc) (GstElement * owner);

/*
 * Tells whether the torch of @owner is lit; the locks follow. Never
 * blocks. @on_sleep is called should the phone go to sleep while it is lit.
 * FALSE, and nothing recorded, for a torch lit while the phone is going to
 * sleep: the caller puts it out again.
 */
gboolean droid_inhibit_set_lit (GstElement * owner, gboolean lit,
    DroidInhibitSleepFunc on_sleep, GstDebugCategory * category);

/*
 * Whether the phone is going to sleep: from systemd-logind's
 * PrepareForSleep(true) until PrepareForSleep(false), nothing may light.
 */
gboolean droid_inhibit_going_to_sleep (void);

G_END_DECLS

#endif /* DROID_INHIBIT_H */
