#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# emulated-tools.sh ARCH DIR: the programs and preloaded libraries of other
# packages that the tests run inside their processes, of ARCH, unpacked into
# DIR: gst-inspect-1.0 (gstreamer1.0-tools) and umockdev's preload library.
# They cannot be installed beside the machine's own (neither package is
# Multi-Arch), and a test of ARCH's build needs them of ARCH. Then:
#   PATH=DIR/usr/bin:$PATH LD_LIBRARY_PATH=DIR/usr/lib/<triplet> ctest ...
# Prints the two folders, PATH's first, LD_LIBRARY_PATH's second.
set -eu
arch=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
packages="gstreamer1.0-tools umockdev libumockdev0 libpcap0.8"
stamp=$dir/.unpacked
# The same versions as the machine's own, or a fresh unpack.
want=$(for p in $packages; do apt-cache policy "$p:$arch" | sed -n 's/^ *Candidate: //p'; done)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    rm -rf "$dir" && mkdir -p "$dir/debs"
    # shellcheck disable=SC2046
    (cd "$dir/debs" && apt-get download -q $(for p in $packages; do echo "$p:$arch"; done)) >&2
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
    rm -rf "$dir/debs"
    echo "$want" >"$stamp"
fi
echo "$dir/usr/bin"
echo "$dir/usr/lib/$multiarch"
