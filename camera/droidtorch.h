/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_TORCH_H
#define DROID_TORCH_H

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * The torch of one droidcamsrc, which its own torch-led-guard lights and
 * puts out: the element only says "lit" or "out" into the guard's socket
 * and never waits for the answer. The answers (a lighting that failed, the
 * guard's warnings, the phone going to sleep) are read by the torch's own
 * thread, from READY to NULL, as a live source's streaming thread waits for
 * its device; it also starts the guard and replaces one that died, and
 * sleeps in poll while nothing happens. Everything is per element: no
 * thread, context or state of the plug-in's own.
 *
 * The guard outlives its element: it is nobody's child to reap, and it puts
 * out whatever is still lit once the element's end of the socket closes,
 * however the element or its process ends.
 */
typedef struct _DroidTorch DroidTorch;

/* Called on the torch's thread when the phone goes to sleep while lit:
 * the guard put the torch out; the element posts why. */
typedef void (*DroidTorchSleepFunc) (GstElement * owner);

/* Nothing is started yet. Messages are logged in @category and posted on
 * @owner, which owns the torch. */
DroidTorch *droid_torch_new (GstElement * owner, GstDebugCategory * category,
    DroidTorchSleepFunc on_sleep);

/*
 * Checks that there is a usable torch, as the guard will choose it, and a
 * guard to run. FALSE with an error when not.
 */
gboolean droid_torch_check (DroidTorch * torch, GError ** error);

/* Starts the thread that hears the guard. FALSE, with the error posted,
 * when there is none to be had. */
gboolean droid_torch_start (DroidTorch * torch);

/* The thread ends once the guard has answered all that was asked, so that
 * its last words still reach the element. */
void droid_torch_close (DroidTorch * torch);

/*
 * Asks for the torch lit or out: one write to the guard's socket, or a
 * word to the torch's thread when there is no guard yet. Returns FALSE when
 * it could not be asked (the error is posted); a lighting that fails later
 * is posted then.
 */
gboolean droid_torch_set_lit (DroidTorch * torch, gboolean lit);

/*
 * Whether the phone is going to sleep, as the guard last said: from
 * systemd-logind's PrepareForSleep(true) until PrepareForSleep(false),
 * nothing may light.
 */
gboolean droid_torch_going_to_sleep (DroidTorch * torch);

/* From now on nothing is told the element, which is being dropped; the
 * thread ends by itself. */
void droid_torch_stop (DroidTorch * torch);

/* Closes the guard's socket once the thread has ended: the guard puts out
 * what is lit, and ends. Never waits. */
void droid_torch_free (DroidTorch * torch);

G_END_DECLS

#endif /* DROID_TORCH_H */
