#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what building, running, testing and packaging the project needs
# (Debian 12 or 13). "install-deps.sh arm64" also installs what the arm64
# build needs: the cross compilers, the build dependencies as :arm64, a
# qemu-user that runs Qt's processes, registered with binfmt, and the tools
# of the booted arm64 system.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# The QML module: Qt Quick and its controls, QtQuickTest, qmlscene and qml
# (Qt 6) to show the settings page on its own, Xvfb for its window test
# and the demo's pictures of it. gstreamer1.0-plugins-base and -good: the
# bench's cold start with a registry of a phone's size. The booted-system tests (tests/vm): QEMU, and mmdebstrap
# with the archive's keys, mount (its root mode mounts /proc in the new root)
# and e2fsprogs for the image. The GObject library: gdbus-codegen
# (libglib2.0-dev-bin), GObject-Introspection's scanner and GIRs, PyGObject
# for its test and dh-exec for its packages.
packages="cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools qt6-base-dev qt6-base-dev-tools libdbus-1-dev
  qtdeclarative5-dev qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qttest qmlscene
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qttest qml-qt6 xvfb xauth
  libgstreamer1.0-dev gstreamer1.0-tools libglib2.0-dev libglib2.0-bin libglib2.0-dev-bin libudev-dev
  gobject-introspection libgirepository1.0-dev python3-gi dh-exec
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dbus-daemon dbus-bin util-linux umockdev systemd man-db reuse
  build-essential debhelper dpkg-dev file lintian clang-format git
  qemu-system-x86 mmdebstrap debian-archive-keyring mount e2fsprogs"
# The arm64 build: the cross toolchain; the arm64 machine and its device
# tree (dtc); arch-test, with which mmdebstrap sees that binfmt runs arm64.
arm64=no
if [ "${1:-}" = arm64 ]; then
    arm64=yes
    packages="$packages crossbuild-essential-arm64 qemu-system-arm device-tree-compiler arch-test"
fi

# Debian 12's qemu-user (7.2) answers clone(CLONE_PIDFD), which QProcess
# uses, with EINVAL; Debian 13's runs it. On Debian 12 it comes from trixie,
# pinned so that nothing else does.
qemu_from_trixie() {
    [ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = bookworm ]
}
qemu_ok() {
    version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null) || return 1
    dpkg --compare-versions "$version" ge 1:8.0
}

export DEBIAN_FRONTEND=noninteractive
updated=no
update() {
    [ $updated = yes ] && return 0
    echo "install-deps: updating the package lists"
    apt-get update -qq
    updated=yes
}
need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing: $* (run as root to install)" >&2
        exit 1
    fi
}

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    need_root "$missing"
    update
    echo "install-deps: installing$missing"
    # shellcheck disable=SC2086
    apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends $missing
fi
[ $arm64 = yes ] || exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    need_root "the architecture arm64"
    dpkg --add-architecture arm64
    updated=no
fi
if ! qemu_ok; then
    need_root "a qemu-user that runs Qt's processes"
    if qemu_from_trixie; then
        cat >/etc/apt/sources.list.d/velto-trixie.sources <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        cat >/etc/apt/preferences.d/velto-trixie <<'PREFERENCES'
Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: qemu-user qemu-user-binfmt
Pin: release n=trixie
Pin-Priority: 990
PREFERENCES
        updated=no
    fi
    update
    apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends qemu-user qemu-user-binfmt
fi
# The build dependencies of debian/control, as a cross build takes them:
# without GObject-Introspection, whose scanner runs what it scans.
if ! (cd "$root" && dpkg-checkbuilddeps -a arm64 -P cross,nocheck,nogir) >/dev/null 2>&1; then
    need_root "the arm64 build dependencies"
    update
    (cd "$root" && apt-get build-dep -y -qq -o DPkg::Lock::Timeout=900 -a arm64 -P cross,nocheck,nogir ./)
fi
# Registered with binfmt where nothing did it (no systemd-binfmt runs in
# a container): the interpreter is opened at registration (F), so chroots
# of another architecture use it too.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    need_root "binfmt_misc"
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    need_root "qemu-aarch64 registered with binfmt"
    grep -h '^:qemu-aarch64:' /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
fi
