#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# libraries.sh BUILD... : installs the resource policy library of each build
# folder, with its development files, into one DESTDIR, and fails if two of
# them install the same path. Then builds a program against each through its
# CMake package and its pkg-config file, and runs it: it must run on the Qt
# of its build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/resourceqt-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
destdir=$work/root
fail() { echo "libraries: $*" >&2; exit 1; }

: >"$work/all"
for build; do
    major=$(sed -n 's/^QT_MAJOR_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    [ -n "$major" ] || fail "$build: no QT_MAJOR_VERSION in its cache"
    for component in resourceqt$major resourceqt$major-dev; do
        DESTDIR=$destdir cmake --install "$build" --component "$component" >"$work/$component.log" \
            || fail "installing $component of $build: $(cat "$work/$component.log")"
        sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/$component.log" | sed "s|^$destdir||" >>"$work/all"
    done
done
clashes=$(sort "$work/all" | uniq -d)
[ -z "$clashes" ] || fail "installed by more than one build: $clashes"

for build; do
    major=$(sed -n 's/^QT_MAJOR_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    libdir=$(sed -n 's|^-- Installing: \(.*\)/libresourceqt[0-9]*\.so\.[0-9]*$|\1|p' "$work/resourceqt$major.log")
    [ -d "$libdir" ] || fail "no libresourceqt$major installed by $build"
    consumer=$work/consumer$major
    # A sanitized library needs its runtime loaded first, by the program.
    flags=
    if grep -q '^FLASHLIGHT_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
        flags=-fsanitize=address,undefined
    fi
    # A cross build's consumer is built with its toolchain, and runs as the
    # build's tests do (binfmt).
    # A relative toolchain file is the build's, or else its source's, as
    # CMake looks for it.
    toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
    case $toolchain in
    "" | /*) ;;
    *)
        source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")
        [ -e "$build/$toolchain" ] && toolchain=$build/$toolchain || toolchain=$source/$toolchain
        ;;
    esac
    PKG_CONFIG_PATH=$libdir/pkgconfig \
        cmake -S "$here/consumer" -B "$consumer" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
        -DQT_MAJOR_VERSION="$major" -DCMAKE_CXX_FLAGS="$flags" \
        -DResourceQt"$major"_DIR="$libdir/cmake/ResourceQt$major" >"$consumer.log" 2>&1 \
        && cmake --build "$consumer" >>"$consumer.log" 2>&1 \
        || { cat "$consumer.log" >&2; fail "cannot build against libresourceqt$major"; }
    for program in consumer-cmake consumer-pkgconfig; do
        out=$("$consumer/$program") || fail "$program against Qt $major failed"
        case $out in
            "$major."*" ResourcePolicy::ResourceSet") echo "libresourceqt$major, $program: $out" ;;
            *) fail "$program against libresourceqt$major says: $out" ;;
        esac
    done
done
