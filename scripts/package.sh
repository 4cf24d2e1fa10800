#!/bin/bash
# Builds the Debian package with Debian's own compiler flags into
# $BUILD_DIR/deb and checks it: its files against packaging/contents.txt,
# its dependencies, lintian (no errors) and that apt can resolve it.
# Prints the package's path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}/deb

fail() { echo "package: $*" >&2; exit 1; }

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; the fortify define lives there.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 2 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=$(sed "s/@MULTIARCH@/$multiarch/" "$root/packaging/contents.txt" | sort)
# Every entry but the folders: the path, and where a link points.
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort)
if [ "$actual" != "$expected" ]; then
    diff -u <(echo "$expected") <(echo "$actual") >&2 || true
    fail "the package's files differ from packaging/contents.txt (- expected, + packaged)"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for need in libc6 libqt5core5a libqt5dbus5 libgstreamer1.0-0 "default-dbus-session-bus | dbus-session-bus"; do
    grep -qF "$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done
if grep -q resourceqt5 <<<"$depends"; then
    fail "Depends names the private libresourceqt5: $depends"
fi

lintian --fail-on error --tag-display-limit 0 "$deb" >&2 || fail "lintian reports errors"
apt-get install --simulate --no-install-recommends "$deb" >/dev/null \
    || fail "apt cannot resolve the package's dependencies"
echo "$deb"
