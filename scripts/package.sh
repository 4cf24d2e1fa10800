#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from debian/ with dpkg-buildpackage, as a phone
# distribution does, and checks them: each package's files against
# debian/contents/<package>.txt, the dependencies, lintian (errors and
# warnings that no override explains fail) and that apt can install them.
# Everything lands in $BUILD_DIR/deb (build/deb): the source is copied to
# src/ there first, since dpkg-buildpackage writes its results next to the
# source folder. Prints the packages' paths last. With
# DEB_BUILD_PROFILES=pkg.velto-flashlight.qt6 the packages are built against
# Qt 6 and checked as such.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_DIR:-$root/build}/deb
qt=5
qt_libraries=(libqt5core5a/libqt5core5t64 libqt5dbus5/libqt5dbus5t64)
# The QML module's package, the Qt QML modules its page imports, and Qt's
# QML library.
qml_package=qml-module-velto-flashlight
qml_needs=(qml-module-qtquick2 qml-module-qtquick-controls2 libqt5qml5/libqt5qml5t64)
if [[ " ${DEB_BUILD_PROFILES:-} " == *" pkg.velto-flashlight.qt6 "* ]]; then
    qt=6
    qt_libraries=(libqt6core6/libqt6core6t64 libqt6dbus6/libqt6dbus6t64)
    qml_package=qml6-module-velto-flashlight
    qml_needs=(qml6-module-qtquick qml6-module-qtquick-controls libqt6qml6/libqt6qml6t64)
fi

fail() { echo "package: $*" >&2; exit 1; }

"$root/scripts/install-deps.sh"

name=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
project_version=$(sed -n 's/^project([^ ]* VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$version" = "$project_version" ] \
    || fail "debian/changelog is at $version, the project at $project_version: add a changelog entry"

rm -rf "$out"
src=$out/src/$name-$version
mkdir -p "$src"
# The checkout's files without its build folders; outside git, all of it
# but those.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard \
        | (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' -) \
        | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
    tar -C "$root" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . \
        | tar -C "$src" -xf -
fi

# Two jobs: CI builds the project twice more beside this.
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j2) >"$out/build.log" 2>&1; then
    tail -n 60 "$out/build.log" >&2
    fail "dpkg-buildpackage failed; the whole log is $out/build.log"
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
mv "$out/src/${name}_${version}_$arch".{changes,buildinfo} "$out"/src/*.deb "$out"
changes=$out/${name}_${version}_$arch.changes

deb() { echo "$out/${1}_${version}_$arch.deb"; }
# Those of the build profiles at hand.
packages=$(cd "$src" && dh_listpackages)
for p in $packages; do
    [ -f "$(deb "$p")" ] || fail "no package $p"
    dpkg-deb -c "$(deb "$p-dbgsym")" | grep '/usr/lib/debug/.build-id/.*\.debug$' >/dev/null \
        || fail "$p-dbgsym holds no debug symbols"
    # Every entry but the folders: the path, and where a link points.
    expected=$(sed -e '/^#/d' -e '/^$/d' -e "s/@MULTIARCH@/$multiarch/" -e "s/libresourceqt5/libresourceqt$qt/g" \
        "$root/debian/contents/$p.txt" | sort)
    actual=$(dpkg-deb -c "$(deb "$p")" \
        | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort)
    if [ "$actual" != "$expected" ]; then
        diff -u <(echo "$expected") <(echo "$actual") >&2 || true
        fail "the files of $p differ from debian/contents/$p.txt (- expected, + packaged)"
    fi
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# Each need is one entry of the field: a package name, with or without a
# version, or a whole alternative ("a | b"). A need "a/b" takes either name:
# Debian 13's 64-bit time transition renamed libraries (libqt5core5a became
# libqt5core5t64), and dpkg-shlibdeps names them as the building release does.
needs() {
    local package=$1 fieldname=$2; shift 2
    local value; value=$(field "$package" "$fieldname")
    local entries; entries=$(tr ',' '\n' <<<"$value" | sed -e 's/^ *//' -e 's/ *$//')
    local need name entry found
    for need; do
        found=no
        while read -r name; do
            while read -r entry; do
                case $entry in "$name" | "$name ("*) found=yes ;; esac
            done <<<"$entries"
        done < <(tr '/' '\n' <<<"$need")
        [ $found = yes ] || fail "$package: $fieldname lacks $need: $value"
    done
}
needs velto-flashlight Depends libc6 "${qt_libraries[@]}" libgstreamer1.0-0 libudev1 \
    "default-dbus-session-bus | dbus-session-bus"
needs velto-flashlight Recommends dbus-user-session velto-flashlight-platform
needs velto-flashlight-platform Depends "velto-flashlight (= $version)" libgstreamer1.0-0 \
    libglib2.0-0/libglib2.0-0t64 "${qt_libraries[0]}" libudev1
needs "$qml_package" Depends "${qml_needs[@]}" "${qt_libraries[@]}" libudev1 libglib2.0-0/libglib2.0-0t64
needs "$qml_package" Recommends velto-flashlight
for p in $packages; do
    if field "$p" Depends | grep -q resourceqt; then
        fail "$p: Depends names the private libresourceqt$qt"
    fi
done

if ! report=$(lintian --fail-on error,warning --tag-display-limit 0 "$changes" 2>&1); then
    echo "$report" >&2
    fail "lintian reports errors or warnings without an override"
fi

# The service alone suits a phone with its own platform; both suit the rest.
apt-get install --simulate --no-install-recommends "$(deb velto-flashlight)" >/dev/null \
    || fail "apt cannot install velto-flashlight alone"
apt-get install --simulate "$(deb velto-flashlight)" "$(deb velto-flashlight-platform)" >/dev/null \
    || fail "apt cannot install the two packages"
apt-get install --simulate --no-install-recommends "$(deb "$qml_package")" >/dev/null \
    || fail "apt cannot install $qml_package"

for p in $packages; do deb "$p"; done
