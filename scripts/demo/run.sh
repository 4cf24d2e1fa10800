#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the built torch service with its stand-ins on a private session bus.
# The bus starts the service and the resource policy manager from the build
# tree's activation files; the flash LED is a stand-in LED class directory
# on tmpfs (TORCH_LED_PATH). With a terminal on stdin and stdout it is
# interactive; otherwise it plays a scenario with flashlightctl and exits 0
# once everything happened as it should.
# Usage: scripts/demo/run.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bin=$build/bin
ctl=$bin/flashlightctl
name=com.velto.settings.system.flashlight
path=/com/velto/settings/system/flashlight
manager=com.velto.ResourcePolicy1

for program in velto-settings-system-flashlight resource-policy-manager resource-policy-client \
    flashlightctl torch-led-guard; do
    if [ ! -x "$bin/$program" ]; then
        echo "demo: $bin/$program is missing; scripts/demo.sh builds it" >&2
        exit 1
    fi
done

work=$(mktemp -d /dev/shm/flashlight-demo.XXXXXX 2>/dev/null || mktemp -d)
pids=()
camera=
interactive=false
[ -t 0 ] && [ -t 1 ] && interactive=true
stty_saved=
on_our_bus=false

bus() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method "org.freedesktop.DBus.$1" "${@:2}"
}
owned() { bus NameHasOwner "$1" 2>/dev/null | grep -q true; }
# The process that owns a bus name; empty if none does.
pid_of() { { bus GetConnectionUnixProcessID "$1" 2>/dev/null || true; } | awk '{ print $2 + 0 }'; }

led=$work/white:flash
brightness() { cat "$led/brightness"; }

# The bus's children (the service, the manager) would outlive it, and the
# guard must see its owner go before the LED folder does.
cleanup() {
    local pid
    trap - EXIT INT TERM HUP
    # On to the end even when the terminal is gone.
    set +e
    if [ -n "$stty_saved" ]; then
        stty "$stty_saved" 2>/dev/null
        printf '\n' 2>/dev/null
    fi
    if $on_our_bus; then
        for pid in $(pid_of $name) $(pid_of $manager); do kill "$pid" 2>/dev/null; done
    fi
    [ -n "$camera" ] && kill "$camera" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for _ in $(seq 30); do
        [ "$(brightness 2>/dev/null)" != 255 ] && break
        sleep 0.1
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to 30 seconds for a shell condition.
wait_for() {
    local i
    for i in $(seq 300); do
        eval "$1" && return 0
        sleep 0.1
    done
    echo "demo: gave up waiting for $2; the last messages:" >&2
    tail -n 20 "$work"/*.log >&2 || true
    exit 1
}

mkdir "$led"
echo 0 >"$led/brightness"
echo 255 >"$led/max_brightness"
# The bus passes its environment on to the programs it starts.
export TORCH_LED_PATH=$led
export GST_PLUGIN_PATH=$build/gst-plugins GST_PLUGIN_SYSTEM_PATH= GST_REGISTRY=$work/registry.bin

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$build/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# The programs the bus starts write to its standard error.
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/address" \
    >"$work/bus.log" 2>&1 &
pids+=($!)
wait_for '[ -s "$work/address" ]' "the private bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/address")
export DBUS_SESSION_BUS_ADDRESS
on_our_bus=true

gdbus monitor --session --dest $name >"$work/monitor.log" 2>&1 &
pids+=($!)
# flashlightctl watch's first question starts the service.
"$ctl" watch >"$work/watch.log" 2>"$work/watch-errors.log" &
pids+=($!)
wait_for "owned $name" "the bus to start the torch service"
# The service's resource set has the bus start the manager.
wait_for "owned $manager" "the bus to start the resource policy manager"

toggle_until_started() { wait_for '"$ctl" toggle >"$work/toggle.out"' "$1"; }

# Pictures of the settings page (the QML module's FlashlightPage) as an X
# server shows it, kept in the build folder: Xvfb and flashlight-pageshot.
pictures=$build/demo-pictures
display=
start_x() {
    if ! command -v Xvfb >/dev/null || [ ! -x "$bin/flashlight-pageshot" ]; then
        echo "   (no pictures of the settings page: Xvfb or $bin/flashlight-pageshot is missing)"
        return
    fi
    mkdir -p "$pictures"
    Xvfb -displayfd 3 -screen 0 480x320x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for '[ -s "$work/display" ]' "Xvfb"
    display=:$(head -n 1 "$work/display")
}
# The page in a window, once it has settled, to $pictures/page-$1.png.
picture() {
    [ -n "$display" ] || return 0
    DISPLAY=$display QT_QUICK_BACKEND=software "$bin/flashlight-pageshot" "$pictures/page-$1.png" \
        2>>"$work/pageshot.log" || { echo "demo: no picture of the page $1:" >&2; cat "$work/pageshot.log" >&2; exit 1; }
    echo "   The settings page $2: $pictures/page-$1.png"
}

scripted() {
    local status service
    show() { echo "   LED brightness $(brightness); flashlightctl status: $("$ctl" status || true)"; }

    echo "Torch service on a private bus; LED stand-in at $led (max_brightness 255)."
    echo "The bus started the service (pid $(pid_of $name)) and the resource policy manager (pid $(pid_of $manager))."
    show
    start_x
    picture off "with the torch out"
    echo "1. The settings page toggles the torch: flashlightctl toggle"
    # Until the manager's first answer reaches the service, a toggle changes
    # nothing.
    toggle_until_started "the service to see the camera free"
    sed 's/^/   /' "$work/toggle.out"
    wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
    show
    picture lit "with the torch lit"

    echo "2. A camera app takes the camera: resource-policy-client --class camera 13"
    "$bin/resource-policy-client" --class camera 13 >"$work/camera.log" 2>&1 &
    camera=$!
    wait_for 'grep -q granted "$work/camera.log"' "the camera app's grant"
    wait_for '[ "$(brightness)" = 0 ]' "the torch to go out"
    show
    echo "   While the camera app holds the camera, flashlightctl toggle says:"
    status=0
    "$ctl" toggle | fold -s -w 72 | sed 's/ *$//; s/^/     /' || status=$?
    if [ "$status" -ne 1 ]; then
        echo "demo: flashlightctl toggle exited $status while the camera was taken, not 1" >&2
        exit 1
    fi

    echo "3. The camera app gives the camera back, and the settings page toggles again."
    kill "$camera"
    wait "$camera" || true
    camera=
    toggle_until_started "the camera to be free again"
    wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
    show

    echo "4. And off: flashlightctl toggle"
    "$ctl" toggle | sed 's/^/   /'
    wait_for '[ "$(brightness)" = 0 ]' "the torch to go out"
    show

    echo "5. What flashlightctl doctor sees:"
    "$ctl" doctor | sed 's/^/   /' || true

    echo "6. The torch is lit again, and the service is killed (SIGKILL)."
    "$ctl" toggle >/dev/null
    wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
    service=$(pid_of $name)
    kill -KILL "$service"
    wait_for '! owned $name' "the killed service to leave the bus"
    wait_for '[ "$(brightness)" = 0 ]' "the guard to put the torch out"
    echo "   LED brightness $(brightness): $(grep -h 'torch-led-guard' "$work/bus.log" | head -n 1)"

    echo "7. The next toggle makes the bus start a new service."
    toggle_until_started "a new service"
    wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
    echo "   service pid $(pid_of $name) (was $service)"
    show
    "$ctl" toggle >/dev/null
    wait_for '[ "$(brightness)" = 0 ]' "the torch to go out"
    show

    # Each change the service signalled, the last one included.
    wait_for '[ "$(tail -n 1 "$work/watch.log")" = off ] && [ "$(wc -l <"$work/watch.log")" -ge 8 ]' \
        "flashlightctl watch to see every change"
    # The killed service said nothing more; the next one went on and off.
    echo "flashlightctl watch printed: $(paste -s -d ' ' "$work/watch.log")"
}

# One line above the status line.
say() { printf '\r\033[K%s\n' "$*"; }

# From gdbus monitor's log: the service's unique name (empty while none
# runs), the torch (a new service starts with it out) and the signals.
monitor_state() {
    awk '/is owned by/ { owner = $NF; torch = "off" }
         /does not have an owner/ { owner = ""; torch = "off" }
         /flashlightOnChanged/ { signals++; torch = /\(true,\)/ ? "ON" : "off"; last = torch == "ON" ? "true" : "false" }
         END { print owner "|" torch "|" signals + 0 "|" last }' "$work/monitor.log"
}

owner_seen=
service_pid=
signals_seen=0
signal_time=
# Sets status to one line: the torch, the LED, the last signal, who holds
# the camera and the service's process.
status_line() {
    local owner torch signals last holder=nobody
    IFS='|' read -r owner torch signals last <<<"$(monitor_state)"
    if [ "$owner" != "$owner_seen" ]; then
        owner_seen=$owner
        service_pid=$([ -n "$owner" ] && pid_of $name || true)
    fi
    if [ "$signals" != "$signals_seen" ]; then
        signals_seen=$signals
        printf -v signal_time '%(%T)T' -1
    fi
    if [ -n "$camera" ] && [[ $(tail -n 1 "$work/camera.log" 2>/dev/null) == granted* ]]; then
        holder="camera app"
    elif [ "$torch" = ON ]; then
        holder=torch
    fi
    printf -v status 'torch %s | LED %s | signal %s | camera: %s | %s' "$torch" "$(brightness)" \
        "${last:-none}${last:+ $signal_time}" "$holder" "${service_pid:+pid $service_pid}"
    [ -n "$service_pid" ] || status+="no service"
}

interactive() {
    local key out pid width status lit guard_said
    cat <<EOF
Torch service on a private bus; LED stand-in at $led (max_brightness 255).

The same from another terminal:
  export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'
  export TORCH_LED_PATH='$led' GST_PLUGIN_PATH='$GST_PLUGIN_PATH'    # for doctor
  t: $ctl toggle
     gdbus call --session --dest $name \\
         --object-path $path --method $name.toggleFlashlight
  c: $bin/resource-policy-client --class camera 13    (Ctrl-C gives it back)
  k: kill -KILL \$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
         --method org.freedesktop.DBus.GetConnectionUnixProcessID $name | awk '{ print \$2 + 0 }')
  and: $ctl status | watch | doctor
       gdbus monitor --session --dest $name

Keys: t toggle the torch   c a camera app takes or gives back the camera
      k kill the service   q quit
Status: the torch | LED brightness (of 255) | the last flashlightOnChanged and
when it came | who holds the camera | the service's process
EOF
    stty_saved=$(stty -g)
    stty -echo -icanon
    while :; do
        width=$(stty size | awk '{ print $2 }')
        status_line
        printf '\r\033[K%s' "${status:0:$((width - 1))}"
        key=
        IFS= read -rsn1 -t 0.5 key || true
        case $key in
        t | T)
            out=$("$ctl" toggle 2>&1) || true
            say "t: flashlightctl toggle: $out"
            ;;
        c | C)
            if [ -n "$camera" ]; then
                kill "$camera" 2>/dev/null || true
                wait "$camera" 2>/dev/null || true
                camera=
                say "c: the camera app gave the camera back"
            else
                "$bin/resource-policy-client" --class camera 13 >"$work/camera.log" 2>&1 &
                camera=$!
                say "c: a camera app (pid $camera) asks for the camera: resource-policy-client --class camera 13"
            fi
            ;;
        k | K)
            pid=$(pid_of $name)
            if [ -z "$pid" ] || [ "$pid" = 0 ]; then
                say "k: the service is not running; the next toggle starts it"
                continue
            fi
            lit=$(brightness)
            guard_said=$(grep -c torch-led-guard "$work/bus.log" || true)
            kill -KILL "$pid"
            say "k: killed the service (pid $pid)"
            if [ "$lit" != 0 ]; then
                for _ in $(seq 50); do
                    [ "$(brightness)" = 0 ] && [ "$(grep -c torch-led-guard "$work/bus.log")" -gt "$guard_said" ] && break
                    sleep 0.1
                done
                say "   LED $(brightness): $(grep torch-led-guard "$work/bus.log" | tail -n 1)"
            fi
            ;;
        q | Q)
            say "q: quit"
            break
            ;;
        esac
    done
}

if $interactive; then
    interactive
else
    scripted
fi
