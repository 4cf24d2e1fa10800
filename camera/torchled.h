#ifndef TORCH_LED_H
#define TORCH_LED_H

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * The flash LED, a Linux LED class device, driven as a torch.
 *
 * The LED is written directly through sysfs where the process may; where
 * `brightness` is not writable it is set through systemd-logind by a worker
 * thread, so that the caller never waits on the bus. Failures are posted on
 * the owner element as GStreamer error (or warning) messages.
 */
typedef struct _TorchLed TorchLed;

/*
 * Finds the LED (TORCH_LED_PATH, else the first flash or torch entry of
 * /sys/class/leds) and reads its max_brightness. Returns NULL with a
 * GST_RESOURCE_ERROR when there is none. Messages about the LED are logged
 * in @category and posted on @owner for as long as it lives.
 */
TorchLed *torch_led_open (GstElement * owner, GstDebugCategory * category,
    GError ** error);

/*
 * Asks for the LED lit (max_brightness) or out (0); returns at once. The
 * process's guard is told of each change, and puts a lit LED out should
 * this process die first.
 * Returns FALSE when the LED could not be switched (the error is posted);
 * TRUE when it was, or when systemd-logind is on it.
 */
gboolean torch_led_set_lit (TorchLed * led, gboolean lit);

/*
 * Puts the LED out and drops the caller's hold on it. A write still in
 * flight, and the final 0, complete on their own, even if the owner is
 * gone by then. Should the LED stay lit, the guard tries to put it out once
 * the last hold is gone.
 */
void torch_led_close (TorchLed * led);

G_END_DECLS

#endif /* TORCH_LED_H */
