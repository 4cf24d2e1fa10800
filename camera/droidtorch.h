/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_TORCH_H
#define DROID_TORCH_H

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * The torch of one droidcamsrc, which the torch-led-guard of the user's
 * session lights and puts out: the element holds a connection of its own
 * to the guard, and says "lit" or "out" into it, never waiting. The
 * answers (a lighting that failed, the guard's warnings, the phone going
 * to sleep) are read by the element's streaming task, which also finds
 * the guard again should it end. Everything is per element.
 *
 * Closing the connection is the end of the owner: the guard puts out
 * whatever of it is still lit, however the element or its process ends.
 */
typedef struct _DroidTorch DroidTorch;

/* Called on the streaming thread when the phone goes to sleep while lit:
 * the guard put the torch out; the element posts why. */
typedef void (*DroidTorchSleepFunc) (GstElement * owner);

/* Nothing is connected yet. Messages are logged in @category and posted on
 * @owner, which owns the torch. */
DroidTorch *droid_torch_new (GstElement * owner, GstDebugCategory * category,
    DroidTorchSleepFunc on_sleep);

/*
 * Checks that there is a usable torch, as the guard will choose it, and
 * connects to the session's guard, starting one where nobody listens.
 * FALSE, with the error posted, when not.
 */
gboolean droid_torch_open (DroidTorch * torch);

/* Closes the connection: the guard puts out what is lit. Never waits. */
void droid_torch_close (DroidTorch * torch);

/*
 * Asks for the torch lit or out: one write to the guard's socket. Returns
 * FALSE when it could not be asked (the error is posted); a lighting that
 * fails later is posted then.
 */
gboolean droid_torch_set_lit (DroidTorch * torch, gboolean lit);

/*
 * The streaming task, once round: waits until the guard says something,
 * there is room for a state not yet sent, or droid_torch_unlock(); hears
 * the guard, and finds it again if it ended.
 */
void droid_torch_wait (DroidTorch * torch);

/* Wakes droid_torch_wait(), which returns at once until
 * droid_torch_unlock_stop(): the task is to stop. */
void droid_torch_unlock (DroidTorch * torch);
void droid_torch_unlock_stop (DroidTorch * torch);

void droid_torch_free (DroidTorch * torch);

G_END_DECLS

#endif /* DROID_TORCH_H */
