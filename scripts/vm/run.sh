#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Boots the cached Debian 13 base (base.sh) under QEMU with the project's
# packages from BUILD/deb and the guest's test on a 9p share, and waits for
# the seat0 session's "N passed, N failed". Usage: run.sh BUILD SCENARIO,
# where SCENARIO is "direct" (the user in video, dbus-daemon as the session
# bus) or "logind" (the user outside video, dbus-broker). Exits 0 when every
# check passed, 77 (skipped) when QEMU, the base's tools or the packages are
# missing, 1 otherwise. The root image stays unchanged (snapshot=on): every
# boot starts from the same base.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
scenario=$2
# A boot takes up to three and a half minutes under TCG on a loaded machine;
# the checks up to four more, two of them waiting for the idle exit.
timeout=${VELTO_VM_TIMEOUT:-900}

skip() { echo "SKIP: $*"; exit 77; }
case $scenario in
    direct) cmdline="velto.video=1 velto.bus=daemon" ;;
    logind) cmdline="velto.video=0 velto.bus=broker" ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

for tool in qemu-system-x86_64 mmdebstrap mke2fs flock; do
    command -v $tool >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ "$(id -u)" -eq 0 ] || skip "building the base image needs root (mmdebstrap's root mode)"
debs=$(ls "$build"/deb/velto-flashlight_*.deb "$build"/deb/velto-flashlight-platform_*.deb 2>/dev/null)
[ "$(echo "$debs" | grep -c .)" -eq 2 ] || skip "no packages in $build/deb: run scripts/package.sh first"

cache=${VELTO_VM_CACHE:-/var/cache/velto-flashlight-vm}
mkdir -p "$cache"
# One base build at a time; the other scenario waits for it and reuses it.
if ! base=$(flock "$cache/.lock" "$here/base.sh"); then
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

# -vga std: tty1 is a VT of seat0, where autologin starts the session.
# shellcheck disable=SC2086
qemu-system-x86_64 -machine pc -accel $accel -m 1536 -smp 1 -nic none -no-reboot \
    -vga std -display none -serial "file:$work/console.log" \
    -monitor "pipe:$work/monitor" \
    -kernel "$base/vmlinuz" -initrd "$base/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 $cmdline" \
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

echo "scenario $scenario ($cmdline, $accel): booted to the set-up in ${booted:-?} s, results after $elapsed s"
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
