/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_TORCH_H
#define DROID_TORCH_H

#include <gst/gst.h>

#include "guardclient.h"

G_BEGIN_DECLS

/*
 * The torch of droidcamsrc, which the process's torch LED guard lights and
 * puts out. Failures are posted on the owner element as GStreamer error
 * (or warning) messages.
 */
typedef struct _DroidTorch DroidTorch;

/*
 * Checks that there is a usable torch, as the guard will choose it. NULL
 * with an error when there is none. Messages are logged in @category and
 * posted on @owner; @on_sleep is told when the guard put it out for a
 * sleep.
 */
DroidTorch *droid_torch_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, GError ** error);

/*
 * Asks for the torch lit or out. Returns FALSE when it could not be asked
 * (the error is posted); a lighting that fails later is posted then.
 */
gboolean droid_torch_set_lit (DroidTorch * torch, gboolean lit);

/* Puts the torch out and forgets it. */
void droid_torch_close (DroidTorch * torch);

G_END_DECLS

#endif /* DROID_TORCH_H */
