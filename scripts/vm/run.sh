#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Boots the cached Debian 13 base (base.sh) under QEMU with the project's
# packages from BUILD/deb and the guest's test on a 9p share, and waits for
# the seat0 session's "N passed, N failed". Usage: run.sh BUILD SCENARIO
# [ARCH], where SCENARIO is "direct" (the user in video, dbus-daemon as the
# session bus) or "logind" (the user outside video, dbus-broker), and ARCH
# amd64 (the default: a PC whose keyboard's Caps Lock LED stands in for the
# flash) or arm64 (QEMU's virt board, emulated, with a phone's flash LED on
# its GPIO controller, described in its device tree). Exits 0 when every
# check passed, 77 (skipped) when QEMU, the base's tools or the packages are
# missing, 1 otherwise. The root image stays unchanged (snapshot=on): every
# boot starts from the same base.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
scenario=$2
arch=${3:-amd64}
# A boot takes up to three and a half minutes under TCG on a loaded machine;
# the checks up to four more, two of them waiting for the idle exit.
# An emulated arm64 processor on the same cores: about twice that.
timeout=${VELTO_VM_TIMEOUT:-900}
[ "${3:-amd64}" = amd64 ] || timeout=${VELTO_VM_TIMEOUT:-1800}

skip() { echo "SKIP: $*"; exit 77; }
case $scenario in
    direct) cmdline="velto.video=1 velto.bus=daemon" ;;
    logind) cmdline="velto.video=0 velto.bus=broker" ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

case $arch in
    amd64) tools="qemu-system-x86_64" ;;
    # The base's maintainer scripts run through qemu-user (arch-test checks).
    arm64) tools="qemu-system-aarch64 dtc arch-test"; cmdline="$cmdline velto.led=white:flash" ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
for tool in $tools mmdebstrap mke2fs flock; do
    command -v $tool >/dev/null || skip "$tool is not installed (scripts/install-deps.sh $arch installs it)"
done
[ "$arch" = amd64 ] || arch-test "$arch" >/dev/null || skip "binfmt does not run $arch programs (scripts/install-deps.sh $arch)"
[ "$(id -u)" -eq 0 ] || skip "building the base image needs root (mmdebstrap's root mode)"
debs=$(ls "$build"/deb/velto-flashlight_*_"$arch".deb "$build"/deb/velto-flashlight-platform_*_"$arch".deb 2>/dev/null)
[ "$(echo "$debs" | grep -c .)" -eq 2 ] || skip "no $arch packages in $build/deb: run scripts/package.sh first"

cache=${VELTO_VM_CACHE:-/var/cache/velto-flashlight-vm}
mkdir -p "$cache"
# One base build at a time; the other scenario waits for it and reuses it.
if ! base=$(flock "$cache/.lock" "$here/base.sh" "$arch"); then
    getent hosts deb.debian.org >/dev/null || skip "deb.debian.org cannot be reached to build the base image"
    echo "FAIL: the base image could not be built"
    exit 1
fi

work=$build/vm/$scenario
mkdir -p "$build/vm"
exec 9>"$work.lock"
flock -n 9 || { echo "FAIL: another run of $scenario uses $work"; exit 1; }
rm -rf "$work"
mkdir -p "$work/share/debs" "$work/share/results"
mkdir "$work/share/guest"
cp "$root"/tests/vm/guest/*.sh "$work/share/guest/"
cp $debs "$work/share/debs/"
# The session's user writes its results through the share.
chmod 0777 "$work/share/results"
mkfifo "$work/monitor.in" "$work/monitor.out"

# KVM where the processor offers it to this machine: a /dev/kvm without
# vmx or svm (some nested hosts) opens but fails on the first instruction
# it cannot emulate.
accel=tcg
[ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo && accel=kvm
qemu=""
reader=""
cleanup() {
    [ -n "$qemu" ] && kill "$qemu" 2>/dev/null && wait "$qemu" 2>/dev/null
    [ -n "$reader" ] && kill "$reader" 2>/dev/null
    exec 3>&- 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# amd64, -vga std: tty1 is a VT of seat0, where autologin starts the
# session. arm64: a phone's processor, emulated; the board's device tree as
# QEMU makes it, with the flash LED added.
machine=(qemu-system-x86_64 -machine pc -accel "$accel" -m 1536 -smp 1 -vga std)
console=ttyS0
if [ "$arch" = arm64 ]; then
    machine=(qemu-system-aarch64 -machine virt -cpu cortex-a53 -smp 2 -m 1024 -accel tcg)
    console=ttyAMA0
    "${machine[@]}" -display none -machine dumpdtb="$work/virt.dtb" >"$work/qemu.log" 2>&1 \
        && dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb" \
        || { echo "FAIL: no device tree of the virt board"; cat "$work/qemu.log"; exit 1; }
    # The PL061's phandle, as the power key's gpio-keys node names it.
    gpio=$(awk '/pl061@/ { inside = 1 } inside && /phandle = / { gsub(/[<>;]/, "", $3); print $3; exit }' "$work/virt.dts")
    [ -n "$gpio" ] || { echo "FAIL: no PL061 GPIO controller in the virt board's device tree"; exit 1; }
    # GPIO 3 is the power key's. color 0 is LED_COLOR_ID_WHITE.
    cat >>"$work/virt.dts" <<DTS
/ {
	leds {
		compatible = "gpio-leds";
		led-flash {
			label = "white:flash";
			function = "flash";
			color = <0>;
			gpios = <$gpio 4 0>;
			default-state = "off";
		};
	};
};
DTS
    dtc -q -I dts -O dtb -o "$work/flash.dtb" "$work/virt.dts" \
        || { echo "FAIL: the device tree with the flash LED does not compile"; exit 1; }
    machine+=(-dtb "$work/flash.dtb")
    accel=tcg
fi
"${machine[@]}" -nic none -no-reboot \
    -display none -serial "file:$work/console.log" \
    -monitor "pipe:$work/monitor" \
    -kernel "$base/vmlinuz" -initrd "$base/initrd.img" \
    -append "root=/dev/vda rw console=$console $cmdline" \
    -drive "file=$base/root.ext4,format=raw,if=virtio,snapshot=on" \
    -virtfs "local,path=$work/share,mount_tag=velto,security_model=none,id=velto" \
    >"$work/qemu.log" 2>&1 &
qemu=$!
# Appending, so that each poll can empty the log under it.
cat "$work/monitor.out" >>"$work/monitor.log" &
reader=$!
exec 3<>"$work/monitor.in"

start=$(date +%s)
booted=""
results=$work/share/results
while kill -0 "$qemu" 2>/dev/null; do
    [ -z "$booted" ] && [ -f "$results/install.status" ] && booted=$(($(date +%s) - start))
    [ -f "$results/summary" ] && break
    if [ $(($(date +%s) - start)) -ge "$timeout" ]; then
        echo "FAIL: no result after $timeout s; the console's end:"
        tail -n 30 "$work/console.log"
        exit 1
    fi
    # A machine that QEMU stopped (an emulation failure) never answers.
    status=$(grep -o 'VM status: .*' "$work/monitor.log" | tail -n 1)
    : >"$work/monitor.log"
    case $status in
        *paused*)
            echo "FAIL: the machine stopped: $status; QEMU says:"
            tail -n 20 "$work/qemu.log"
            exit 1 ;;
    esac
    echo "info status" >&3
    sleep 2
done
elapsed=$(($(date +%s) - start))

echo "scenario $scenario on $arch ($cmdline, $accel): booted to the set-up in ${booted:-?} s, results after $elapsed s"
[ -f "$results/checks" ] && cat "$results/checks"
[ -f "$results/timings" ] && cat "$results/timings"
if [ ! -f "$results/summary" ]; then
    echo "FAIL: the guest ended without a result; the console's end:"
    tail -n 40 "$work/console.log"
    [ -f "$results/session.log" ] && tail -n 40 "$results/session.log"
    exit 1
fi
for journal in "$results"/journal-*; do
    [ -f "$journal" ] || continue
    echo "--- the journal of ${journal##*/journal-}"
    cat "$journal"
done
summary=$(cat "$results/summary")
echo "$summary"
case $summary in
    "0 passed, "*) exit 1 ;;
    *", 0 failed") exit 0 ;;
    *) exit 1 ;;
esac
