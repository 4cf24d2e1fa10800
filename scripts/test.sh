#!/bin/sh
# Builds everything and runs every test. BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON
cmake --build "$build" -j "$(nproc)"
# The Debian package, built with Debian's flags: its layout, dependencies and
# lintian. Before the tests, so that their summary closes the output.
"$root/scripts/package.sh" >/dev/null
# Two jobs: the two-minute idle-exit test runs beside the rest.
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 600
