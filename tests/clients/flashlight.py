#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""libvelto-flashlight-1 through GObject-Introspection, as a Python settings
page or a GNOME Shell extension uses it, against the torch service of the
session bus (DBUS_SESSION_BUS_ADDRESS) that the bus starts on demand and
that lights the LED folder TORCH_LED_PATH.

Usage: flashlight.py RESOURCE_POLICY_CLIENT
"""
import os
import signal
import subprocess
import sys

import gi

gi.require_version("Velto", "1.0")
from gi.repository import Gio, GLib, Velto  # noqa: E402

NAME = "com.velto.settings.system.flashlight"
LED = os.environ["TORCH_LED_PATH"]
CLIENT = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def fail(message):
    print(f"flashlight.py: {message}", file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run_until(what, condition):
    """Runs the main loop until condition() holds, looking at it on every
    event and every tenth of a second (for the LED's file). A loaded machine
    may take long to start the service; after two minutes it says what is
    missing."""
    gave_up = []
    timer = GLib.timeout_add_seconds(120, lambda: gave_up.append(True))
    tick = GLib.timeout_add(100, lambda: True)
    while not condition() and not gave_up:
        GLib.MainContext.default().iteration(True)
    GLib.source_remove(tick)
    check(condition(), f"gave up waiting for {what} (on changed as {seen}, LED {led('brightness')})")
    GLib.source_remove(timer)


def bus_call(method, *args):
    signature = "(" + "s" * len(args) + ")"
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                         GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]


def led(attribute):
    with open(os.path.join(LED, attribute), encoding="ascii") as f:
        return f.read().strip()


def toggle(flashlight):
    """One call, as a settings page makes it: the service's answer."""
    answers = []

    def done(source, result, _data):
        try:
            answers.append(source.toggle_finish(result))
        except GLib.Error as error:
            answers.append(error)

    flashlight.toggle_async(None, done, None)
    run_until("the toggle's answer", lambda: answers)
    check(not isinstance(answers[0], GLib.Error), f"toggle failed: {answers[0]}")
    return answers[0]


def watch_activations():
    """Records each call of the session that may start the service: a
    StartServiceByName, or a call to it without NO_AUTO_START. Returns the
    list and a function that returns it once it holds everything sent on
    the shared connection so far."""
    monitor = Gio.DBusConnection.new_for_address_sync(
        os.environ["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    starts, marks = [], []

    def seen_by_monitor(_connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            if message.get_member() == "StartServiceByName" or (
                    message.get_destination() == NAME
                    and not message.get_flags() & Gio.DBusMessageFlags.NO_AUTO_START):
                starts.append(message.get_member())
            if message.get_member() == "GetId":
                marks.append(True)
            # Copies of others' calls: a monitor must never answer one.
            return None
        return message

    watching = monitor.add_filter(seen_by_monitor)
    monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                      "BecomeMonitor", GLib.Variant("(asu)", ([], 0)), None, Gio.DBusCallFlags.NONE, -1, None)

    def settled():
        # The bus shows a monitor the messages in the order it handles them.
        bus_call("GetId")
        run_until("the monitor to see this program's calls", lambda: marks)
        monitor.remove_filter(watching)
        return starts

    return settled


activations = watch_activations()
torch = Velto.Flashlight.new()
# "on" at each notify::on: one per change, and none without one.
seen = []
torch.connect("notify::on", lambda flashlight, _pspec: seen.append(flashlight.props.on))
# Dropped at once: what it started ends without it.
Velto.Flashlight.new()

print("An LED and a service the bus can start: available, and still not started.")
run_until("available", lambda: torch.props.available)
check(not torch.props.on, "on before anything was lit")
started = activations()
check(started == [], f"reading the torch asked the bus to start the service: {started}")

print("The first toggle starts the service, which lights the LED.")
check(toggle(torch) is True, "the first toggle answered false")
run_until("on", lambda: seen == [True])
run_until("the LED lit", lambda: led("brightness") == led("max_brightness"))

print("The service killed: on goes false, its guard puts the LED out.")
os.kill(bus_call("GetConnectionUnixProcessID", NAME), signal.SIGKILL)
run_until("on false after the kill", lambda: seen == [True, False])
run_until("the LED out", lambda: led("brightness") == "0")
check(torch.props.available, "not available once the service is gone")

print("The next toggle starts a new service, which lights the LED.")
check(toggle(torch) is True, "the toggle after the kill answered false")
run_until("on", lambda: seen == [True, False, True])
run_until("the LED lit", lambda: led("brightness") == led("max_brightness"))

print("No flash LED: not available, the service running and lit all the same.")
os.environ["TORCH_LED_PATH"] = os.path.join(LED, "none")
flashless = Velto.Flashlight.new()
# "on" is told once the LED has been looked for.
run_until("on of a second object", lambda: flashless.props.on)
check(not flashless.props.available, "available without a flash LED")
del flashless

print("A camera app takes the camera: on goes false, a toggle answers false.")
camera = subprocess.Popen([CLIENT, "--class", "camera", "13"], stdout=subprocess.PIPE, text=True)
try:
    for line in camera.stdout:
        if line.startswith("granted"):
            break
    else:
        fail("the camera app was not granted the camera")
    run_until("on false", lambda: seen == [True, False, True, False])
    run_until("the LED out while the camera app holds the camera", lambda: led("brightness") == "0")
    check(toggle(torch) is False, "a toggle answered true while the camera app holds the camera")
finally:
    camera.terminate()
    camera.wait()

check(seen == [True, False, True, False], f"on changed as {seen}")
print("PASS")
