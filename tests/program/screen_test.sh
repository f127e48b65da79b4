#!/usr/bin/env bash
# The program on a real X server (Xvfb; run by CTest with BUILD_DIR naming the build): started as a user
# starts it, its main window and the wizard's first page appear as GTK windows. Each window's picture is
# taken with xwd and checked by its size and a few pixels, not byte for byte (fonts and themes differ).
set -euo pipefail
build=${BUILD_DIR:?}
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-screen-test.XXXXXX")
# A window session of its own (a short path: socket names are limited): no other test's program is found.
ULVO_WINDOW_SESSION=$(mktemp -d /tmp/ulvo-windows-XXXXXX)
export ULVO_WINDOW_SESSION
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work" "$ULVO_WINDOW_SESSION"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; cat "$work/data/Ulvo Oxbrae/Ulvo Oxbrae.log" "$work/program.log" 2>/dev/null >&2 || true; exit 1; }

# A display of its own: Xvfb picks a free number and writes it to the descriptor.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")
unset WAYLAND_DISPLAY

export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
# First as at log-in (no wizard), so that the main window is seen alone.
"$build/UlvoOxbrae" --language=ja /resume > "$work/program.log" 2>&1 &
program=$!
pids+=($program)

# window TITLE N: the N-th shown window of the program with that title (in the order they were made).
window() {
    local id
    for _ in $(seq 300); do
        id=$(xdotool search --onlyvisible --pid "$program" --name "^$1\$" 2>/dev/null | sed -n "$2p" || true)
        [ -n "$id" ] && { echo "$id"; return; }
        kill -0 "$program" 2>/dev/null || fail "the program ended"
        sleep 0.1
    done
    fail "no window $1 ($2)"
}
# check ID NAME MIN_WIDTH MIN_HEIGHT: the picture of the window is at least that size, has a light
# background near its top right and more than a handful of colours (something is drawn on it).
check() {
    xwd -silent -id "$1" > "$work/$2.xwd" || fail "xwd of $2"
    python3 "$repo/tests/program/xwd_check.py" "$work/$2.xwd" "$3" "$4" || fail "the picture of $2"
}

main=$(window "Ulvo Oxbrae" 1)
check "$main" main 200 100
# A second start asks the running one for its wizard, which opens on its sign-in page.
"$build/UlvoOxbrae" --language=ja > "$work/second.log" 2>&1 || fail "the second start: $(cat "$work/second.log")"
wizard=$(window "Ulvo Oxbrae" 2)
[ "$wizard" != "$main" ] || fail "the wizard is the main window"
check "$wizard" wizard 400 200
echo "screen OK"
