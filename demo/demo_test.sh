#!/usr/bin/env bash
# The demo end to end on a small backup, so that it cannot break unnoticed (run by CTest, after the build,
# with BUILD_DIR naming it): a whole run through the program's wizard; then a slow run stopped by Ctrl-C
# part-way, which must keep the restore; a run in which the program resumes it, stopped by Ctrl-C too (the
# program winds down as at log-out and keeps the restore); a last run in which the program resumes it again
# and completes it; and a run of the headless driver. Each step's output is shown when it fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
DEMO_DIR=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-demo-test.XXXXXX")
export DEMO_DIR
runs=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-demo-runs.XXXXXX")
# A window session of its own (a short path: socket names are limited): the demo's program finds no other
# instance than its own runs'.
ULVO_WINDOW_SESSION=$(mktemp -d /tmp/ulvo-windows-XXXXXX)
export ULVO_WINDOW_SESSION
trap 'rm -rf "$DEMO_DIR" "$runs" "$ULVO_WINDOW_SESSION"' EXIT
demo=("$repo/scripts/demo" --no-setup --files 40 --big 1)

fail() {
    echo "FAILED: $1" >&2
    shift
    for log in "$@"; do echo "--- $log" >&2; cat "$runs/$log" >&2; done
    exit 1
}

# interrupt NAME PATTERN LINES ARGS...: a run stopped by Ctrl-C once its output has that many lines of the
# pattern.
interrupt() {
    local name=$1 pattern=$2 lines=$3
    shift 3
    # Ctrl-C reaches the whole foreground process group, as from a terminal.
    setsid "${demo[@]}" "$@" > "$runs/$name" 2>&1 &
    local group=$! status=0
    for _ in $(seq 600); do
        [ "$(grep -c "$pattern" "$runs/$name")" -ge "$lines" ] && break
        kill -0 "$group" 2>/dev/null || break
        sleep 0.1
    done
    kill -INT -- "-$group" 2>/dev/null || true
    wait "$group" || status=$?
    [ "$status" = 130 ] || fail "Ctrl-C part-way ($name): exit code $status, not 130" "$name"
    grep -q "^demo: interrupted; run scripts/demo again" "$runs/$name" || fail "Ctrl-C part-way ($name)" "$name"
    if pgrep -f "$DEMO_DIR/(account|storage).json" > /dev/null; then fail "services left running" "$name"; fi
    if pgrep -f "$DEMO_DIR/program/UlvoOxbrae" > /dev/null; then fail "the program was left running" "$name"; fi
}

# Without a display the wizard is typed into under Xvfb.
unset DISPLAY WAYLAND_DISPLAY
"${demo[@]}" > "$runs/whole" 2>&1 || fail "a whole run" whole
grep -q "^demo: the wizard on display .*, typed in by xdotool" "$runs/whole" || fail "the wizard was not used" whole
for page in 1-sign-in 2-destination 3-confirm; do
    [ -s "$DEMO_DIR/screens/$page.xwd" ] || fail "no picture of the wizard's page $page" whole
done
grep -q "^files 41/41, " "$runs/whole" || fail "the last count of a whole run" whole
grep -q "^demo: the program completed the restore" "$runs/whole" || fail "the program's whole run" whole
grep -q "^demo: OK" "$runs/whole" || fail "the check of a whole run" whole

# The restore chosen in the wizard and stopped part-way is kept; the program resumes it, is stopped again
# (it winds down as at log-out and keeps the restore), and then resumes it to its end.
interrupt wizard-stopped "^files [1-9][0-9]*/41, " 1 --slow 1
# The first line is what the last run left; the second comes from this run's first commit.
interrupt resumed-stopped "^files " 2 --slow 2
grep -q "^demo: resuming the unfinished restore with .*/UlvoOxbrae --language=ja /resume" "$runs/resumed-stopped" ||
    fail "the program did not resume the restore" resumed-stopped

"${demo[@]}" > "$runs/resumed" 2>&1 || fail "the resumed run" wizard-stopped resumed-stopped resumed
grep -q "^demo: resuming the unfinished restore" "$runs/resumed" || fail "the last run did not resume" resumed
grep -q "^demo: the program completed the restore" "$runs/resumed" || fail "the program's run" resumed
grep -q "^files 41/41, " "$runs/resumed" || fail "the resumed run's last count" resumed
grep -q "^demo: OK" "$runs/resumed" || fail "the check of the resumed run" resumed

# The headless driver still chooses a restore where xdotool or Xvfb is missing.
ULVO_DEMO_DRIVER=1 "${demo[@]}" > "$runs/driver" 2>&1 || fail "a run of the driver" driver
grep -q "^state COMPLETED, files restored 41, failed 0$" "$runs/driver" || fail "the driver's summary" driver
grep -q "^demo: OK" "$runs/driver" || fail "the check of the driver's run" driver
