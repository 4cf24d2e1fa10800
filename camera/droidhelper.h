/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROID_HELPER_H
#define DROID_HELPER_H

#include <gio/gio.h>

G_BEGIN_DECLS

/*
 * The plug-in's one thread beside the callers' own, with one main context:
 * all its work off the streaming thread (the guard's socket) is sources on
 * that context, as GLib code does. The thread sleeps in poll while there is
 * nothing to do: no timers run while a torch is lit.
 */

/* The helper's context, made on first use; the thread may not run yet. */
GMainContext *droid_helper_context (void);

/*
 * Starts the thread unless it runs. NULL when it runs; else why not, for
 * the caller to say, and to try again at its next need.
 */
gchar *droid_helper_start (void);

/*
 * Runs @func (@data) on the helper thread once, soon: never at once, even
 * on the helper thread itself.
 */
void droid_helper_schedule (GSourceFunc func, gpointer data,
    GDestroyNotify notify);

G_END_DECLS

#endif /* DROID_HELPER_H */
