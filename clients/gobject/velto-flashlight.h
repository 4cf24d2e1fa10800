/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef VELTO_FLASHLIGHT_H
#define VELTO_FLASHLIGHT_H

#include <gio/gio.h>

/* Wraps the declarations below in extern "C" when compiled as C++, so C++ callers link to the C
   symbols. */
G_BEGIN_DECLS

/* The library exports its API and nothing else. */
#define VELTO_FLASHLIGHT_API __attribute__ ((visibility ("default"))) extern

#define VELTO_TYPE_FLASHLIGHT (velto_flashlight_get_type ())

VELTO_FLASHLIGHT_API
G_DECLARE_FINAL_TYPE (VeltoFlashlight, velto_flashlight, VELTO, FLASHLIGHT,
    GObject)

VELTO_FLASHLIGHT_API
VeltoFlashlight *velto_flashlight_new (void);

VELTO_FLASHLIGHT_API
gboolean velto_flashlight_get_on (VeltoFlashlight * self);

VELTO_FLASHLIGHT_API
gboolean velto_flashlight_get_available (VeltoFlashlight * self);

/* GIO asynchronous pattern: the callback gets a GAsyncResult to pass to
   velto_flashlight_toggle_finish(). */
VELTO_FLASHLIGHT_API
void velto_flashlight_toggle_async (VeltoFlashlight * self,
    GCancellable * cancellable, GAsyncReadyCallback callback,
    gpointer user_data);

/* Takes the result given to the toggle callback and returns a gboolean with a GError
   out-parameter. */
VELTO_FLASHLIGHT_API
gboolean velto_flashlight_toggle_finish (VeltoFlashlight * self,
    GAsyncResult * result, GError ** error);

/* Closes the extern "C" block opened by G_BEGIN_DECLS. */
G_END_DECLS

#endif /* VELTO_FLASHLIGHT_H */
