/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_TORCH_H
#define DROID_TORCH_H

#include <gst/gst.h>

#include "guardclient.h"

G_BEGIN_DECLS

/*
 * The torch of droidcamsrc: every LED of the set that lights it, lit and
 * put out as one.
 *
 * The LEDs are written directly through sysfs where the process may, on the
 * caller's thread and without starting any thread; where an LED's
 * `brightness` is not writable, the whole sequence goes through
 * systemd-logind, as asynchronous calls on the plug-in's helper thread, so
 * that the caller never waits on the bus. Failures are posted on the owner element as GStreamer error (or
 * warning) messages. The process's torch-led-guard hears of every change.
 */
typedef struct _DroidTorch DroidTorch;

/*
 * Chooses the LEDs and reads their max_brightness. NULL with an error when
 * there is no usable torch. Messages are logged in @category and posted on
 * @owner for as long as it lives; @on_sleep puts it out should the phone go
 * to sleep while it is lit.
 */
DroidTorch *droid_torch_open (GstElement * owner, GstDebugCategory * category,
    TorchGuardSleepFunc on_sleep, GError ** error);

/*
 * Asks for the torch lit or out. Lighting that fails leaves nothing lit.
 * Returns FALSE when the torch could not be switched (the error is posted);
 * TRUE when it was, or when systemd-logind is on it.
 */
gboolean droid_torch_set_lit (DroidTorch * torch, gboolean lit);

/*
 * Puts the torch out and drops the caller's hold on it. A logind call in
 * flight, and the final 0, complete on their own. What could not be put
 * out is handed to the guard.
 */
void droid_torch_close (DroidTorch * torch);

G_END_DECLS

#endif /* DROID_TORCH_H */
