/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef GUARD_CLIENT_H
#define GUARD_CLIENT_H

#include <gst/gst.h>

#include "torchled.h"

G_BEGIN_DECLS

/*
 * The process's one torch-led-guard, which writes the torch LEDs: it is
 * told which torches are to be lit on each change, and answers with what
 * failed. Before a lighting the caller starts the guard if need be and puts
 * the state in its socket; otherwise nothing blocks. Sources on the
 * plug-in's helper context (droidhelper.h) reap the guard, replace it at
 * once should it die while something is lit, retry a start that failed,
 * deliver a state that found the socket full, and pass the guard's errors,
 * warnings and log lines on to the elements. The guard also holds
 * systemd-logind's sleep locks while something is lit, and says when the
 * phone goes to sleep and wakes up.
 */

/* Called on the helper thread when the phone is going to sleep, for each
 * element with something lit: the guard put its torch out; it posts why. */
typedef void (*TorchGuardSleepFunc) (GstElement * owner);

/*
 * A torch of @owner's, whose LEDs the guard chooses with @led_path in
 * place of TORCH_LED_PATH; returns its number. Makes sure that the helper
 * thread runs, or warns on @owner. @on_sleep is the same for every call of
 * the process; the guard's messages about the torch are posted on @owner
 * for as long as it lives.
 */
guint64 torch_guard_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, const gchar * led_path);

/*
 * Asks for the torch lit or out. A lighting starts the guard if need be
 * and puts the request in its socket, or fails with why not; whether it
 * lit comes later (an error on the owner if not). @warning gets anything
 * to post once the caller holds no lock.
 */
gboolean torch_guard_ask (guint64 id, gboolean lit, gchar ** warning,
    GError ** error);

/* Puts the torch out and forgets it. */
void torch_guard_close (guint64 id);

/*
 * Whether the phone is going to sleep, as the guard last said: from
 * systemd-logind's PrepareForSleep(true) until PrepareForSleep(false),
 * nothing may light.
 */
gboolean torch_guard_going_to_sleep (void);

G_END_DECLS

#endif /* GUARD_CLIENT_H */
