#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds everything and runs every test (the Debian packages booted in a
# QEMU machine too), then builds and runs the tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer. BUILD_DIR and
# ASAN_BUILD_DIR override the build folders.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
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

cmake -S "$root" -B "$asan_build" -DBUILD_TESTING=ON -DFLASHLIGHT_SANITIZE=ON
cmake --build "$asan_build" -j "$(nproc)"
ctest --test-dir "$asan_build" --output-on-failure -j 2 --timeout 600
