#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree BUILD (configured for PREFIX) as a porter does:
# under another prefix it must stop before any file, saying how to configure;
# staged with DESTDIR, the units and activation files name PREFIX's programs.
set -u
build=$1 prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

other=$work/other
if cmake --install "$build" --prefix "$other" >"$work/other.log" 2>&1; then
    fail "cmake --install --prefix $other succeeded"
elif ! grep -qF -- "-DCMAKE_INSTALL_PREFIX=$other" "$work/other.log"; then
    cat "$work/other.log"
    fail "the message does not say to configure with -DCMAKE_INSTALL_PREFIX=$other"
fi
[ -e "$other" ] && fail "files were installed under $other: $(find "$other" -type f | head -3)"

# The configured prefix, spelt with a trailing slash, is the same prefix.
for spelling in "" "$prefix/"; do
    stage=$work/stage$([ -n "$spelling" ] && echo -slash)
    if [ -n "$spelling" ]; then set -- --prefix "$spelling"; else set --; fi
    if ! DESTDIR=$stage cmake --install "$build" "$@" >"$work/stage.log" 2>&1; then
        cat "$work/stage.log"
        fail "DESTDIR=$stage cmake --install $* failed"
        continue
    fi
    for file in "$stage$prefix"/share/dbus-1/services/*.service "$stage$prefix"/lib/systemd/user/*.service; do
        program=$(sed -n 's/^\(Exec\|ExecStart\)=\(.*\/usr\/bin\/env [^ ]* \)\{0,1\}\([^ ]*\).*/\3/p' "$file")
        case $program in
            "$prefix"/libexec/*) [ -x "$stage$program" ] || fail "$file names $program, which was not installed" ;;
            *) fail "$file starts '$program', not a program under $prefix/libexec" ;;
        esac
    done
done
[ "$failed" -eq 0 ] && echo "installs under $prefix only"
exit "$failed"
