/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef TORCH_GUARD_CLIENT_H
#define TORCH_GUARD_CLIENT_H

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * The process's one torch-led-guard, which puts out what this process left
 * lit should it die. It is told the whole state (every part below, in guard
 * protocol lines) on each change, from the caller's thread and without
 * blocking; a helper thread starts the guard, replaces it at once should it
 * die while something is lit, retries a start that failed, and delivers the
 * latest state to a guard that was slow to read. Nothing here waits for
 * that thread.
 */

/*
 * Makes sure that the helper thread runs (it starts none when it does). A
 * failure is posted on @owner as a warning, and tried again at the next
 * call.
 */
void torch_guard_prepare (GstElement * owner, GstDebugCategory * category);

/*
 * Sets the part of the state that @key holds (protocol lines without
 * "end"); NULL or "" drops it. Later warnings about the guard go to
 * @owner. Returns a warning for the caller to post, once it holds no lock,
 * when the guard cannot start.
 */
gchar *torch_guard_set_part (gconstpointer key, GstElement * owner,
    const gchar * lines);

/*
 * Hands over, for good, lines ("out" ones) whose owner @key is going
 * away, and drops its part.
 */
void torch_guard_hand_over (gconstpointer key, const gchar * lines);

G_END_DECLS

#endif /* TORCH_GUARD_CLIENT_H */
