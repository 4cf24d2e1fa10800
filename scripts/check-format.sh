#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks that the lines of C++ files changed since BASE (the working tree
# included) are formatted as .clang-format says. Untouched lines are not
# looked at. The C plug-ins follow GStreamer's gst-indent, whose "Type * name"
# in parameter lists clang-format cannot express: camera/.clang-format comes
# close, for editors, and is not enforced.
# BASE: the first argument or FORMAT_BASE; by default the tree before
# .clang-format came in, so that every line written under the rules is
# checked, on any branch and in a fresh clone alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "check-format: not a git checkout with commits; nothing to compare with"
    exit 0
fi

base=${1:-${FORMAT_BASE:-}}
if [ -z "$base" ]; then
    introduced=$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)
    base=${introduced:+$introduced^}
fi
base=${base:-HEAD}

status=0
checked=0
while IFS= read -r -d '' file; do
    # The new side of each hunk: +start,count (count 0: lines removed only).
    lines=()
    while read -r start count; do
        [ "$count" -gt 0 ] && lines+=("--lines=$start:$((start + count - 1))")
    done < <(git diff -U0 "$base" -- "$file" |
        sed -n 's/^@@ -[0-9,]* +\([0-9]*\)\(,\([0-9]*\)\)\{0,1\} @@.*/\1 \3/p' |
        awk '{ print $1, ($2 == "" ? 1 : $2) }')
    [ ${#lines[@]} -gt 0 ] || continue
    checked=$((checked + 1))
    clang-format --dry-run -Werror "${lines[@]}" "$file" || status=1
done < <(git diff -z --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' ':!camera/' ':!torchled/' ':!guard/' ':!clients/gobject/')

if [ "$status" -ne 0 ]; then
    echo "check-format: the lines above are not formatted; 'git clang-format $(git rev-parse --short "$base")' formats them" >&2
else
    echo "check-format: $checked changed C++ file(s) since $(git rev-parse --short "$base") formatted"
fi
exit "$status"
