#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds everything and runs every test (the Debian packages booted in a
# QEMU machine too), then does both again against Qt 6, and again with
# AddressSanitizer and UndefinedBehaviorSanitizer. BUILD_DIR, QT6_BUILD_DIR
# and ASAN_BUILD_DIR override the build folders.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
qt6_build=${QT6_BUILD_DIR:-$root/build-qt6}
asan_build=${ASAN_BUILD_DIR:-$root/build-asan}

"$root/scripts/install-deps.sh"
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
# The packages just built, booted on Debian 13 under QEMU: the two machines
# side by side, with nothing else competing for the cores.
ctest --test-dir "$build" --output-on-failure -j 2 -L '^vm$'

cmake -S "$root" -B "$qt6_build" -DBUILD_TESTING=ON -DQT_MAJOR_VERSION=6
cmake --build "$qt6_build" -j "$(nproc)"
DEB_BUILD_PROFILES=pkg.velto-flashlight.qt6 BUILD_DIR=$qt6_build "$root/scripts/package.sh" >/dev/null
ctest --test-dir "$qt6_build" --output-on-failure -j 2 --timeout 600 -LE '^vm$'
# libresourceqt5 and libresourceqt6 install side by side.
"$root/tests/install/libraries.sh" "$build" "$qt6_build"

cmake -S "$root" -B "$asan_build" -DBUILD_TESTING=ON -DFLASHLIGHT_SANITIZE=ON
cmake --build "$asan_build" -j "$(nproc)"
ctest --test-dir "$asan_build" --output-on-failure -j 2 --timeout 600 -LE '^vm$'
