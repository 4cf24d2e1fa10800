#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what building, running, testing and packaging the project needs
# (Debian 12 or 13).
set -eu

# The QML module: Qt Quick and its controls, QtQuickTest, qmlscene and qml
# (Qt 6) to show the settings page on its own, Xvfb for its window test
# and the demo's pictures of it. gstreamer1.0-plugins-base and -good: the
# bench's cold start with a registry of a phone's size. The booted-system tests (tests/vm): QEMU, and mmdebstrap
# with the archive's keys, mount (its root mode mounts /proc in the new root)
# and e2fsprogs for the image.
packages="cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools qt6-base-dev qt6-base-dev-tools libdbus-1-dev
  qtdeclarative5-dev qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qttest qmlscene
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qttest qml-qt6 xvfb xauth
  libgstreamer1.0-dev gstreamer1.0-tools libglib2.0-dev libglib2.0-bin libudev-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dbus-daemon dbus-bin util-linux umockdev systemd man-db reuse
  build-essential debhelper dpkg-dev file lintian clang-format git
  qemu-system-x86 mmdebstrap debian-archive-keyring mount e2fsprogs"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: updating the package lists"
apt-get update -qq
echo "install-deps: installing$missing"
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
