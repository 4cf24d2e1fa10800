#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks that the lines of C and C++ files changed since BASE (the working
# tree included) are formatted as .clang-format says; C files as
# camera/.clang-format says, wherever they are. Untouched lines are not
# looked at.
# BASE: the first argument or FORMAT_BASE; by default the last landed
# commit, where the branch left main (on main itself: HEAD, so that only
# uncommitted changes count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "check-format: not a git checkout with commits; nothing to compare with"
    exit 0
fi

base=${1:-${FORMAT_BASE:-}}
if [ -z "$base" ]; then
    for branch in origin/main main; do
        if git rev-parse --verify -q "$branch" >/dev/null; then
            base=$(git merge-base HEAD "$branch")
            break
        fi
    done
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
    style=()
    [[ $file == *.c ]] && style=(--style=file:"$root/camera/.clang-format")
    checked=$((checked + 1))
    clang-format --dry-run -Werror "${style[@]}" "${lines[@]}" "$file" || status=1
done < <(git diff -z --name-only --diff-filter=ACMR "$base" -- '*.c' '*.h' '*.cpp')

if [ "$status" -ne 0 ]; then
    echo "check-format: the lines above are not formatted; 'git clang-format $(git rev-parse --short "$base")' formats them" >&2
    echo "(for C files outside camera/ add --style=file:camera/.clang-format)" >&2
else
    echo "check-format: $checked changed C/C++ file(s) since $(git rev-parse --short "$base") formatted"
fi
exit "$status"
