/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef DROIDCAM_NAMES_H
#define DROIDCAM_NAMES_H

/*
 * The camera elements as their users know them: the factories, the
 * source's properties and its "mode" values. Fixed words, for C and C++
 * alike, and there even where this project builds no plug-ins: a phone's
 * own camera plug-ins answer to the same names.
 */
#define DROIDCAM_SRC_NAME "droidcamsrc"
#define DROIDCAM_SINK_NAME "droideglsink"

#define DROIDCAM_PROP_VIDEO_TORCH "video-torch"
/* An enumeration of its own, set by number. */
#define DROIDCAM_PROP_MODE "mode"
#define DROIDCAM_MODE_IMAGE 1
#define DROIDCAM_MODE_VIDEO 2

#endif /* DROIDCAM_NAMES_H */
