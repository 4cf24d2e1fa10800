#!/bin/bash
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, builds the service, flashlightctl and the
# platform stand-ins, then runs them together (scripts/demo/run.sh): in a
# terminal interactively, otherwise as a scripted scenario. BUILD_DIR
# overrides the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

step() { printf '==> %s\n' "$*"; }

# Shows a build's progress on one line after a label: cmake's percentages
# (make) or step counts (ninja), with the current step while in a terminal.
progress() {
    local line percent shown=-1 tty=false
    [ -t 1 ] && tty=true
    $tty || printf '    %s:' "$1"
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$build_log"
        if [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*) ]]; then
            percent=${BASH_REMATCH[1]}
        elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]]; then
            percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
        else
            continue
        fi
        if $tty; then
            printf '\r    %s %3d%%  %.50s\033[K' "$1" "$percent" "${line#*] }"
        elif [ "$percent" -ne "$shown" ]; then
            printf ' %d%%' "$percent"
        fi
        shown=$percent
    done
    if $tty; then printf '\r\033[K'; else printf '\n'; fi
}

step "Checking the Debian packages it needs (scripts/install-deps.sh)"
"$root/scripts/install-deps.sh"

mkdir -p "$build"
build_log=$build/demo-build.log
: >"$build_log"
step "Configuring $build"
if ! cmake -S "$root" -B "$build" >>"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    echo "demo: configuring failed; the whole log is $build_log" >&2
    exit 1
fi

step "Building the service, flashlightctl and the stand-ins (log: $build_log)"
targets=(velto-settings-system-flashlight flashlightctl resource-policy-manager resource-policy-client
    gstdroidcamsrc gstdroideglsink torch-led-guard flashlight-pageshot)
started=$SECONDS
for i in "${!targets[@]}"; do
    set +e
    cmake --build "$build" -j "$(nproc)" --target "${targets[$i]}" 2>&1 |
        progress "[$((i + 1))/${#targets[@]}] ${targets[$i]}"
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ]; then
        grep -B 2 -A 12 -m 1 -E 'error|Error' "$build_log" >&2 || tail -n 30 "$build_log" >&2
        echo "demo: the build failed; the whole log is $build_log" >&2
        exit 1
    fi
done
echo "    built in $((SECONDS - started)) s"

exec "$root/scripts/demo/run.sh" "$build"
