#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from debian/ with dpkg-buildpackage, as a phone
# distribution does, and checks them: each package's files against
# debian/contents/<package>.txt, the dependencies, lintian (errors and
# warnings that no override explains fail) and that apt can install them.
# A program is built against libvelto-flashlight-1-dev through its pkg-config
# file. Everything lands in $BUILD_DIR/deb (build/deb): the source is copied to
# src/ there first, since dpkg-buildpackage writes its results next to the
# source folder. Prints the packages' paths last. With
# DEB_BUILD_PROFILES=pkg.velto-flashlight.qt6 the packages are built against
# Qt 6 and checked as such.
#
# "package.sh arm64" cross-builds the packages of that architecture from the
# same source (the profiles cross and nocheck: its tests run in the arm64
# build folder through qemu-user) and checks them alike; the booted arm64
# system installs them (tests/vm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_DIR:-$root/build}/deb
build_arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
host_arch=${1:-$build_arch}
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

cross=()
if [ "$host_arch" != "$build_arch" ]; then
    cross=(-a "$host_arch")
    export DEB_BUILD_PROFILES="${DEB_BUILD_PROFILES:+$DEB_BUILD_PROFILES }cross nocheck nogir"
    export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
    "$root/scripts/install-deps.sh" "$host_arch"
else
    "$root/scripts/install-deps.sh"
fi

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
if ! (cd "$src" && dpkg-buildpackage "${cross[@]}" -us -uc -b -j2) >"$out/build.log" 2>&1; then
    tail -n 60 "$out/build.log" >&2
    fail "dpkg-buildpackage failed; the whole log is $out/build.log"
fi
arch=$host_arch
multiarch=$(dpkg-architecture -a"$host_arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
mv "$out/src/${name}_${version}_$arch".{changes,buildinfo} "$out"/src/*.deb "$out"
changes=$out/${name}_${version}_$arch.changes

deb() { echo "$out/${1}_${version}_$arch.deb"; }
# Those of the build profiles at hand.
packages=$(cd "$src" && dh_listpackages)
# The development files and the typelib hold no program code.
without_code=" libvelto-flashlight-1-dev gir1.2-velto-1.0 "
for p in $packages; do
    [ -f "$(deb "$p")" ] || fail "no package $p"
    if [[ $without_code != *" $p "* ]]; then
        dpkg-deb -c "$(deb "$p-dbgsym")" | grep '/usr/lib/debug/.build-id/.*\.debug$' >/dev/null \
            || fail "$p-dbgsym holds no debug symbols"
    fi
    # Every entry but the folders: the path, and where a link points.
    expected=$(sed -e '/^#/d' -e '/^$/d' -e "s/@MULTIARCH@/$multiarch/" -e "s/libresourceqt5/libresourceqt$qt/g" \
        "$root/debian/contents/$p.txt" | sort)
    # Without GObject-Introspection (a cross build) there is no GIR.
    if [[ " ${DEB_BUILD_PROFILES:-} " == *" nogir "* ]]; then
        expected=$(grep -v '/gir-1\.0/' <<<"$expected")
    fi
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
needs libvelto-flashlight-1-0 Depends libc6 libglib2.0-0/libglib2.0-0t64 libudev1
needs libvelto-flashlight-1-dev Depends "libvelto-flashlight-1-0 (= $version)" libglib2.0-dev
if [[ " $(echo $packages) " == *" gir1.2-velto-1.0 "* ]]; then
    needs gir1.2-velto-1.0 Depends libvelto-flashlight-1-0 gir1.2-glib-2.0
fi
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
# Another architecture's packages are installed by its booted system.
if [ "$host_arch" = "$build_arch" ]; then
    apt-get install --simulate --no-install-recommends "$(deb velto-flashlight)" >/dev/null \
        || fail "apt cannot install velto-flashlight alone"
    apt-get install --simulate "$(deb velto-flashlight)" "$(deb velto-flashlight-platform)" >/dev/null \
        || fail "apt cannot install the two packages"
    apt-get install --simulate --no-install-recommends "$(deb "$qml_package")" >/dev/null \
        || fail "apt cannot install $qml_package"
fi

# A program built against the installed development files, as another
# project builds one: through the pkg-config file, in the packages' tree.
# The machine's compiler builds for its own architecture only.
[ "$host_arch" = "$build_arch" ] || { for p in $packages; do deb "$p"; done; exit 0; }
tree=$out/libvelto-flashlight-1
for p in libvelto-flashlight-1-0 libvelto-flashlight-1-dev; do
    dpkg-deb -x "$(deb "$p")" "$tree"
done
cat >"$tree/consumer.c" <<'EOF_C'
#include <velto-flashlight.h>

int
main (void)
{
  /* Linked, not called: a new object would look for the session bus. */
  void (*toggle) (VeltoFlashlight *, GCancellable *, GAsyncReadyCallback,
      gpointer) = velto_flashlight_toggle_async;

  g_print ("%s %d\n", g_type_name (VELTO_TYPE_FLASHLIGHT), toggle != NULL);
  return 0;
}
EOF_C
# The file as packaged, its prefix moved into the tree; GLib's are the system's.
mkdir "$tree/pkgconfig"
sed "s|^prefix=|prefix=$tree|" "$tree/usr/lib/$multiarch/pkgconfig/velto-flashlight-1.pc" \
    >"$tree/pkgconfig/velto-flashlight-1.pc"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$tree/consumer" "$tree/consumer.c" \
    $(PKG_CONFIG_PATH=$tree/pkgconfig pkg-config --cflags --libs velto-flashlight-1) \
    || fail "cannot build against libvelto-flashlight-1-dev with pkg-config --cflags --libs velto-flashlight-1"
said=$(LD_LIBRARY_PATH=$tree/usr/lib/$multiarch "$tree/consumer") || fail "the program built against it failed"
[ "$said" = "VeltoFlashlight 1" ] || fail "the program built against libvelto-flashlight-1 says: $said"

gobject=(libvelto-flashlight-1-0 libvelto-flashlight-1-dev)
[[ " $(echo $packages) " == *" gir1.2-velto-1.0 "* ]] && gobject+=(gir1.2-velto-1.0)
# shellcheck disable=SC2046
apt-get install --simulate $(for p in "${gobject[@]}"; do deb "$p"; done) >/dev/null \
    || fail "apt cannot install the GObject library's packages"

for p in $packages; do deb "$p"; done
