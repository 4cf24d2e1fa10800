#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs in the seat0 session that autologin starts on tty1, as the user
# "porter": works the installed torch the way a settings page does, with one
# plain call each time, and reads the LED in /sys. Arguments: the session
# bus the scenario asked for (daemon or broker), whether the user is in
# video (1) or reaches the LED through logind (0), and the LED's name if the
# machine has a flash LED (the keyboard's Caps Lock otherwise). Writes one line per check
# to results/checks, the journal of each failure to results/journal-<check>,
# and "N passed, N failed" to results/summary last.
set -u
bus=$1 video=$2 led_name=${3:-}
results=/mnt/velto/results
name=com.velto.settings.system.flashlight
path=/com/velto/settings/system/flashlight
unit=velto-settings-system-flashlight.service
passed=0 failed=0

led=/sys/class/leds/$led_name
[ -n "$led_name" ] || led=$(echo /sys/class/leds/*::capslock)
max=$(cat "$led/max_brightness")

check() { # name, then the command that is the check
    local check=$1; shift
    local why
    if why=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "ok $check" >>"$results/checks"
    else
        failed=$((failed + 1))
        echo "FAIL $check: $(echo "$why" | tail -n 5 | tr '\n' ' ')" >>"$results/checks"
        journalctl -b --no-pager -n 300 >"$results/journal-$check" 2>&1
    fi
}

toggle() { gdbus call --session --dest $name --object-path $path --method $name.toggleFlashlight; }
reported() { gdbus call --session --dest $name --object-path $path \
    --method org.freedesktop.DBus.Properties.Get $name flashlightOn; }
brightness() { cat "$led/brightness"; }
service_pid() { systemctl --user show -p MainPID --value $unit; }
manager_pid() { systemctl --user show -p MainPID --value resource-policy-manager.service; }
gone() { ! owned "$1"; }
owned() { [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1")" = "(true,)" ]; }
torch_locks() { systemd-inhibit --list --no-pager --no-legend | grep -c 'Torch' || true; }

# Waits, bounded only against a hang, for a condition that the call before
# it set going.
until_true() { # seconds, command...
    local deadline=$(($(date +%s) + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
is_lit() { [ "$(brightness)" = "$max" ] && [ "$(reported)" = "(<true>,)" ]; }
is_out() { [ "$(brightness)" = 0 ] && [ "$(reported)" = "(<false>,)" ]; }

expect_toggle() {
    local answer; answer=$(toggle) || { echo "toggleFlashlight failed: $answer"; return 1; }
    [ "$answer" = "(true,)" ] || { echo "toggleFlashlight answered $answer"; return 1; }
}
light() {
    expect_toggle || return 1
    until_true 30 is_lit || { echo "not lit: brightness $(brightness), flashlightOn $(reported)"; return 1; }
}
put_out() {
    expect_toggle || return 1
    until_true 30 is_out || { echo "not out: brightness $(brightness), flashlightOn $(reported)"; return 1; }
}

installed() { [ "$(cat "$results/install.status")" = ok ] || { tail -n 20 "$results/install.log"; return 1; }; }

# The user's bus starts on its socket's first connection.
session_bus() {
    local want=dbus-daemon
    [ "$bus" = broker ] && want=dbus-broker
    owned org.freedesktop.DBus || { echo "the session bus does not answer"; return 1; }
    pgrep -u "$(id -u)" -x "$want" >/dev/null || { echo "no $want runs for $(id -un): $(pgrep -a -u "$(id -u)" dbus)"; return 1; }
}

# How the LED is reached: the group's write access, or logind's.
access() {
    if [ "$video" = 1 ]; then
        id -nG | grep -qw video && [ -w "$led/brightness" ] || { echo "$led/brightness not writable in video"; return 1; }
    else
        ! id -nG | grep -qw video && [ ! -w "$led/brightness" ] || { echo "$led/brightness writable without video"; return 1; }
    fi
}

# The session starts the manager; the first touch starts only the service.
manager_with_session() {
    until_true 60 owned com.velto.ResourcePolicy1 || { echo "the manager is not running after login"; return 1; }
    ! owned $name || { echo "the service runs before anyone asked"; return 1; }
    local manager; manager=$(manager_pid)
    light || return 1
    [ "$(manager_pid)" = "$manager" ] || { echo "the manager was started again: $manager, then $(manager_pid)"; return 1; }
    systemctl --user is-active --quiet $unit || { echo "the service does not run as its user unit"; return 1; }
}

locks_while_lit() {
    local locks; locks=$(systemd-inhibit --list --no-pager --no-legend | grep Torch)
    put_out || return 1
    grep -q 'sleep:idle .*block' <<<"$locks" && grep -q 'sleep .*delay' <<<"$locks" \
        || { echo "the torch's locks were not listed while lit: $locks"; return 1; }
    until_true 10 [ "$(torch_locks)" = 0 ] || { echo "locks left while out: $(systemd-inhibit --list --no-pager)"; return 1; }
}

camera_takes_it() {
    light || return 1
    resource-policy-client --class camera 13 >"$results/camera.log" 2>&1 &
    local camera=$!
    until_true 30 is_out || { kill $camera; echo "still lit with the camera taken"; return 1; }
    kill -INT $camera
    wait $camera
    return 0
}

# SIGKILL while lit: the guard puts the LED out within a second, and the
# next call lights a fresh service.
killed_while_lit() {
    light || return 1
    local pid; pid=$(service_pid)
    # Builtins only between the signal and each reading (kill, read,
    # EPOCHREALTIME): a fork takes a good part of a second on a loaded
    # emulated machine.
    local start=$EPOCHREALTIME now value elapsed
    kill -KILL "$pid"
    while read -r value <"$led/brightness"; now=$EPOCHREALTIME
        elapsed=$(((${now/./} - ${start/./}) / 1000))
        [ "$value" != 0 ] && [ $elapsed -lt 1000 ]; do
        sleep 0.02
    done
    echo "out $elapsed ms after SIGKILL" >>"$results/timings"
    [ "$value" = 0 ] && [ $elapsed -lt 1000 ] || { echo "still lit $elapsed ms after SIGKILL"; return 1; }
    until_true 30 gone $name || { echo "the killed service still owns its name"; return 1; }
    light || return 1
    [ "$(service_pid)" != "$pid" ] || { echo "no fresh service"; return 1; }
    put_out
}

# Two minutes after the torch went out the service leaves, with status 0,
# and the next call activates a fresh one.
idle_exit() {
    light && put_out || return 1
    local pid; pid=$(service_pid)
    local out_at; out_at=$(date +%s)
    until_true 400 gone $name || { echo "still running $(($(date +%s) - out_at)) s after going out"; return 1; }
    local after=$(($(date +%s) - out_at))
    echo "idle exit $after s after out" >>"$results/timings"
    [ "$after" -ge 115 ] || { echo "left $after s after going out, before its idle time"; return 1; }
    [ "$(systemctl --user show -p Result --value $unit)" = success ] \
        || { echo "ended with $(systemctl --user show -p Result -p ExecMainStatus $unit)"; return 1; }
    light || return 1
    [ "$(service_pid)" != "$pid" ] || { echo "no fresh service"; return 1; }
    put_out
}

session_active() { [ "$(loginctl show-session "$XDG_SESSION_ID" -p Active --value)" = "$1" ]; }

# In the background, logind refuses the LED to this session: a toggle
# reports the torch off again, the LED stays dark, and doctor says why.
background() {
    chvt 2 || { echo "chvt 2 failed"; return 1; }
    until_true 30 session_active no || { echo "the session is still active on another VT"; chvt 1; return 1; }
    local fail=""
    expect_toggle || fail="the toggle was not taken"
    # The refusal comes after the pipeline plays, as the element's error.
    until_true 60 journalctl -b -q --no-pager -g 'flashlight gstreamer element' \
        || fail="$fail; no element error"
    until_true 30 is_out || fail="$fail; brightness $(brightness), flashlightOn $(reported)"
    flashlightctl doctor >"$results/doctor-background" 2>&1
    grep -q 'not the active one' "$results/doctor-background" \
        || fail="$fail; doctor does not say why: $(grep -i brightness "$results/doctor-background")"
    chvt 1
    until_true 30 session_active yes || fail="$fail; the session did not come back"
    [ -z "$fail" ] || { echo "$fail"; return 1; }
    light && put_out
}

: >"$results/checks"
check installed installed
check session-bus session_bus
check led-access access
check manager-with-session manager_with_session
check sleep-locks locks_while_lit
check sigkill killed_while_lit
check camera camera_takes_it
if [ "$video" = 0 ]; then
    check background background
else
    check idle-exit idle_exit
fi
echo "$passed passed, $failed failed" >"$results/summary"
