#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# base.sh [ARCH]: builds the base image of the booted-system tests, a Debian
# 13 (trixie) root of ARCH (amd64, the default, or arm64) with what a phone
# session needs and nothing of this project, and prints its folder:
# root.ext4, vmlinuz and initrd.img. The image is cached under
# VELTO_VM_CACHE (/var/cache/velto-flashlight-vm), keyed on this script,
# which holds the package list, and the architecture; a second run only
# prints the folder. Only the folder goes to standard output.
#
# The tests install the project's packages into a booted copy, so that a
# change of the project never rebuilds the base. Everything in the image
# comes from Debian's packages (mmdebstrap: a root folder as a plain user of
# apt gets it, no image tool's own recipes), then mke2fs -d makes it a disk.
set -eu
# The caller reads the folder from standard output: everything else the
# tools print goes to standard error.
exec 3>&1 1>&2
arch=${1:-amd64}
case $arch in
    amd64 | arm64) ;;
    *) echo "vm-base: no base for the architecture $arch"; exit 2 ;;
esac
cache=${VELTO_VM_CACHE:-/var/cache/velto-flashlight-vm}
mirror=${VELTO_VM_MIRROR:-http://deb.debian.org/debian}
suite=trixie

# A seat with logind, polkit and udev; both session buses; the tools the
# session's test uses (gdbus, chvt, pgrep); and the libraries the project's
# packages link, by the names that dpkg-shlibdeps gives them on Debian 12
# (Debian 13 provides them), so that the packages install without a network.
packages="kmod systemd systemd-sysv udev libpam-systemd polkitd dbus dbus-user-session
  dbus-broker linux-image-$arch initramfs-tools kbd procps libglib2.0-bin
  libqt5core5a libqt5dbus5 libgstreamer1.0-0 libglib2.0-0 libudev1"

key=$( (cat "$0"; echo "$arch") | sha256sum | cut -c1-16)
dir=$cache/$suite-$arch-$key
if [ -f "$dir/complete" ]; then
    echo "$dir" >&3
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
root=$work/root

echo "vm-base: building the $suite $arch base into $dir (takes minutes)"
# Another architecture's maintainer scripts run through qemu-user (binfmt,
# checked by arch-test).
# The test's user "porter" logs in on tty1 by itself; the unit velto-vm runs
# what the test brings on its share before anyone logs in.
# The initramfs holds only what mounts the root disk: built with every
# module, as by default, it takes most of an emulated build's time.
initramfs_modules="virtio_mmio virtio_blk ext4 crc32c_generic"
mmdebstrap --variant=minbase --architectures="$arch" --include="$(echo $packages | tr ' ' ',')" \
    --aptopt='APT::Install-Recommends "false"' \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" && echo MODULES=list > "$1/etc/initramfs-tools/conf.d/velto-vm" && printf "%s\\n" '"$initramfs_modules"' > "$1/usr/share/initramfs-tools/modules.d/velto-vm"' \
    --customize-hook='chroot "$1" useradd -m -s /bin/bash -G video,systemd-journal porter' \
    --customize-hook='chroot "$1" systemd-machine-id-setup' \
    --customize-hook='echo velto-vm > "$1/etc/hostname"' \
    --customize-hook='mkdir -p "$1/mnt/velto" && echo "velto /mnt/velto 9p trans=virtio,version=9p2000.L,msize=262144 0 0" > "$1/etc/fstab"' \
    --customize-hook='mkdir -p "$1/etc/systemd/system/getty@tty1.service.d" && printf "%s\n" "[Service]" "ExecStart=" "ExecStart=-/sbin/agetty --autologin porter --noclear %I \$TERM" > "$1/etc/systemd/system/getty@tty1.service.d/autologin.conf"' \
    --customize-hook='printf "%s\n" "[Unit]" "Description=Set-up of the test the share brings" "Requires=mnt-velto.mount" "After=mnt-velto.mount systemd-udev-trigger.service" "Before=systemd-user-sessions.service getty@tty1.service" "[Service]" "Type=oneshot" "RemainAfterExit=yes" "StandardOutput=journal+console" "ExecStart=/mnt/velto/guest/setup.sh" "[Install]" "WantedBy=multi-user.target" > "$1/etc/systemd/system/velto-vm.service" && chroot "$1" systemctl enable velto-vm.service' \
    --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer systemd-firstboot.service' \
    --customize-hook='cp -L "$1/vmlinuz" "$1/initrd.img" "$1/../"' \
    "$suite" "$root" "$mirror"

size=$(du -sm "$root" | cut -f1)
mke2fs -q -t ext4 -L velto-root -d "$root" "$work/root.ext4" "$((size + 512))M"
rm -rf "$root"
echo "$packages" > "$work/packages"
touch "$work/complete"
rm -rf "$dir"
mv "$work" "$dir"
trap - EXIT INT TERM
echo "$dir" >&3
