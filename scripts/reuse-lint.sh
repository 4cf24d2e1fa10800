#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# reuse-lint.sh [REUSE]: "reuse lint" of the checkout. The licence data of
# files without a header is in REUSE.toml; a reuse older than 3.0 (Debian
# 12's) reads only .reuse/dep5, so for it the checkout's files are linted in
# a copy that has REUSE.toml's annotation as .reuse/dep5 instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
reuse=${1:-reuse}

version=$("$reuse" --version | sed -n 's/^reuse[^0-9]*\([0-9][0-9.]*\).*/\1/p')
case $version in
    "" | [0-2].*) ;;
    *) exec "$reuse" --root "$root" lint ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/reuse-lint.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The checkout's files, as git sees them (build folders and the like left
# out by .gitignore); outside git, all of them.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard \
        | (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' -) \
        | tar -C "$root" --null -T - -cf - | tar -C "$work" -xf -
else
    tar -C "$root" -cf - . | tar -C "$work" -xf -
fi
value() { sed -n "s/^$1 = \"\(.*\)\"$/\1/p" "$root/REUSE.toml"; }
mkdir -p "$work/.reuse"
cat >"$work/.reuse/dep5" <<DEP5
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: $(sed -n 's/^path = \[\(.*\)\]$/\1/p' "$root/REUSE.toml" | tr -d '",')
Copyright: $(value SPDX-FileCopyrightText)
License: $(value SPDX-License-Identifier)
DEP5
rm "$work/REUSE.toml"
"$reuse" --root "$work" lint
