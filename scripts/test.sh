#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds everything and runs every test, cheapest and most telling first:
# the build with its Debian packages, then against Qt 6, then with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the arm64 build,
# cross-built, its packages, and its tests on the arm64 code through
# qemu-user; last the packages booted on Debian 13 under QEMU, amd64 and an
# emulated arm64 board. VELTO_TEST_ARM64=0 leaves the arm64 stages out (a
# quicker run on a machine that has run them). BUILD_DIR, QT6_BUILD_DIR,
# ASAN_BUILD_DIR and ARM64_BUILD_DIR override the build folders.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
qt6_build=${QT6_BUILD_DIR:-$root/build-qt6}
asan_build=${ASAN_BUILD_DIR:-$root/build-asan}
arm64_build=${ARM64_BUILD_DIR:-$root/build-arm64}
arm64=${VELTO_TEST_ARM64:-1}

if [ "$arm64" = 1 ]; then
    "$root/scripts/install-deps.sh" arm64
else
    "$root/scripts/install-deps.sh"
fi
# The booted systems' base images take minutes of one core each, mostly
# apt and maintainer scripts; built beside the builds, they are ready when
# the booted tests come. The tests build them themselves, and report,
# where this could not.
if [ "$(id -u)" -eq 0 ]; then
    cache=${VELTO_VM_CACHE:-/var/cache/velto-flashlight-vm}
    mkdir -p "$cache" "$build"
    (
        flock "$cache/.lock" "$root/scripts/vm/base.sh" amd64
        [ "$arm64" != 1 ] || flock "$cache/.lock" "$root/scripts/vm/base.sh" arm64
    ) >"$build/vm-base.log" 2>&1 &
fi
# The C++ lines this branch changed follow .clang-format.
"$root/scripts/check-format.sh"
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON
cmake --build "$build" -j "$(nproc)"
# The Debian packages, built by dpkg-buildpackage with the quick tests: their
# files, dependencies and lintian. Before the tests, so that their summary
# closes the output.
"$root/scripts/package.sh" >/dev/null
# Two jobs: the two-minute idle-exit test runs beside the rest.
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 600 -LE '^vm$'

cmake -S "$root" -B "$qt6_build" -DBUILD_TESTING=ON -DQT_MAJOR_VERSION=6
cmake --build "$qt6_build" -j "$(nproc)"
DEB_BUILD_PROFILES=pkg.velto-flashlight.qt6 BUILD_DIR=$qt6_build "$root/scripts/package.sh" >/dev/null
ctest --test-dir "$qt6_build" --output-on-failure -j 2 --timeout 600 -LE '^vm$'
# libresourceqt5 and libresourceqt6 install side by side.
"$root/tests/install/libraries.sh" "$build" "$qt6_build"

cmake -S "$root" -B "$asan_build" -DBUILD_TESTING=ON -DFLASHLIGHT_SANITIZE=ON
cmake --build "$asan_build" -j "$(nproc)"
ctest --test-dir "$asan_build" --output-on-failure -j 2 --timeout 600 -LE '^vm$'

# arm64: cross-built, and its tests run on the arm64 code through qemu-user
# (binfmt), with arm64 gst-inspect-1.0 and umockdev's preload library, which
# cannot be installed beside the machine's own, unpacked beside the build.
# The bench runs there only to show that it works: emulated times mean
# nothing.
if [ "$arm64" = 1 ]; then
    cmake -S "$root" -B "$arm64_build" -DBUILD_TESTING=ON \
        --toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake"
    cmake --build "$arm64_build" -j "$(nproc)"
    BUILD_DIR=$arm64_build "$root/scripts/package.sh" arm64 >/dev/null
    tools=$("$root/scripts/emulated-tools.sh" arm64 "$arm64_build/emulated-tools")
    PATH=$(echo "$tools" | sed -n 1p):$PATH \
        LD_LIBRARY_PATH=$(echo "$tools" | sed -n 2p)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        ctest --test-dir "$arm64_build" --output-on-failure -j 2 --timeout 900 -LE '^vm$'
fi

# The packages just built, booted on Debian 13 under QEMU: the two amd64
# machines side by side, then the arm64 one, with nothing else competing for
# the cores.
ctest --test-dir "$build" --output-on-failure -j 2 -L '^vm$'
if [ "$arm64" = 1 ]; then
    ctest --test-dir "$arm64_build" --output-on-failure -L '^vm$'
fi
