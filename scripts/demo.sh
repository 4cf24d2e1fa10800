#!/bin/bash
# Builds the service and the platform stand-ins, then runs them together on a
# private session bus and works the torch the way the settings page and a
# camera app would; then asks flashlightctl doctor, and kills the service
# while the torch is lit to show that the torch goes out all the same. The
# flash LED is a stand-in LED class directory in a temporary folder.
# BUILD_DIR overrides the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target velto-settings-system-flashlight \
    resource-policy-manager resource-policy-client gstdroidcamsrc gstdroideglsink flashlightctl >/dev/null
bin=$build/bin

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

led=$work/white:flash
mkdir "$led"
echo 0 >"$led/brightness"
echo 255 >"$led/max_brightness"
export TORCH_LED_PATH=$led
export GST_PLUGIN_PATH=$build/gst-plugins GST_PLUGIN_SYSTEM_PATH= GST_REGISTRY=$work/registry.bin

# Waits up to ten seconds for a shell condition.
wait_for() {
    local i
    for i in $(seq 100); do
        eval "$1" && return 0
        sleep 0.1
    done
    echo "demo: gave up waiting for $2; the logs:" >&2
    tail -n 20 "$work"/*.log >&2 || true
    exit 1
}

dbus-daemon --session --nofork --address="unix:dir=$work" --print-address=3 \
    3>"$work/address" 2>"$work/bus.log" &
pids+=($!)
wait_for '[ -s "$work/address" ]' "the private bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/address")
export DBUS_SESSION_BUS_ADDRESS

name=com.velto.settings.system.flashlight
path=/com/velto/settings/system/flashlight
owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
              --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true; }
toggle() { gdbus call --session --dest $name --object-path $path --method $name.toggleFlashlight \
               | tr -d '(),'; }
lit() { gdbus call --session --dest $name --object-path $path \
            --method org.freedesktop.DBus.Properties.Get $name flashlightOn | tr -d '(),<>'; }
brightness() { cat "$led/brightness"; }
show() { echo "   LED brightness $(brightness), flashlightOn $(lit)"; }

"$bin/resource-policy-manager" 2>"$work/manager.log" &
pids+=($!)
wait_for 'owned com.velto.ResourcePolicy1' "the resource policy manager"
"$bin/velto-settings-system-flashlight" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
wait_for "owned $name" "the flashlight service"
gdbus monitor --session --dest $name >"$work/signals.log" &
pids+=($!)
sleep 0.3

echo "Torch service on a private bus; LED stand-in at $led (max_brightness 255)."
show
echo "1. The settings page toggles the torch."
# Until the manager's advice reaches the service, the toggle answers false
# and changes nothing.
wait_for '[ "$(toggle)" = true ]' "the service to see the camera free"
wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
show

echo "2. A camera app takes the camera (resource type 13) and holds it."
"$bin/resource-policy-client" --class camera 13 >"$work/camera.log" &
camera=$!
pids+=($camera)
wait_for 'grep -q granted "$work/camera.log"' "the camera app's grant"
wait_for '[ "$(brightness)" = 0 ]' "the torch to go out"
show
echo "   While the camera app holds it, toggleFlashlight -> $(toggle)"

echo "3. The camera app quits and the settings page toggles again."
kill "$camera"
wait_for '[ "$(toggle)" = true ]' "the camera to be free again"
wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
show

echo "4. The settings page toggles it off: toggleFlashlight -> $(toggle)"
wait_for '[ "$(brightness)" = 0 ]' "the torch to go out"
show

echo "5. What flashlightctl doctor sees:"
"$bin/flashlightctl" doctor | sed 's/^/   /' || true

echo "6. The torch is lit again, and the service is killed (SIGKILL)."
toggle >/dev/null
wait_for '[ "$(brightness)" = 255 ]' "the torch to light"
show
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null || true
wait_for '[ "$(brightness)" = 0 ]' "the guard to put the torch out"
echo "   LED brightness $(brightness): $(grep -h 'torch-led-guard' "$work/service.log" | head -n 1)"

echo "Signals the service sent:"
sed -n 's/.*flashlightOnChanged (\(.*\),)$/   flashlightOnChanged(\1)/p' "$work/signals.log"
