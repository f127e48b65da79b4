#!/usr/bin/env bash
# The program as `cmake --install` lays it out in a fresh prefix (run by CTest with BUILD_DIR naming the
# build): the command finds its language module, the desktop entry is valid and opens launch files with
# --kvd=<file>, the launch-file type is known by its name, and the icons are there in their sizes.
set -euo pipefail
build=${BUILD_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-install-test.XXXXXX")
# A window session of its own (a short path: socket names are limited): no other test's program is found.
ULVO_WINDOW_SESSION=$(mktemp -d /tmp/ulvo-windows-XXXXXX)
export ULVO_WINDOW_SESSION
trap 'rm -rf "$work" "$ULVO_WINDOW_SESSION"' EXIT
prefix=$work/prefix

fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

for size in 48 32 16; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/ulvooxbrae.png
    file "$icon" | grep -q "PNG image data, $size x $size," || fail "icon $icon: $(file "$icon")"
done

entry=$prefix/share/applications/ulvooxbrae.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
grep -qx "Exec=$prefix/bin/UlvoOxbrae --kvd=%f" "$entry" || fail "the entry's command: $(grep ^Exec "$entry")"
grep -qx "MimeType=application/x-ulvooxbrae-launch;" "$entry" || fail "the entry's type"

# The type and its handler as a desktop sees them, with the prefix as the only data folder.
export XDG_DATA_HOME=$prefix/share XDG_DATA_DIRS=$prefix/share XDG_CONFIG_HOME=$work/config
update-mime-database "$prefix/share/mime"
update-desktop-database "$prefix/share/applications"
echo '{"rid": "1", "auth": "eA=="}' > "$work/restore.kvd"
type=$(XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$work/restore.kvd")
[ "$type" = application/x-ulvooxbrae-launch ] || fail "xdg-mime filetype: $type"
handler=$(xdg-mime query default application/x-ulvooxbrae-launch)
[ "$handler" = ulvooxbrae.desktop ] || fail "xdg-mime default: $handler"

# The installed command finds its module (the title comes from it) and winds down on SIGTERM.
unset DISPLAY WAYLAND_DISPLAY
XDG_DATA_HOME=$work/data "$prefix/bin/UlvoOxbrae" --language=ja /resume > "$work/program.log" 2>&1 &
pid=$!
log="$work/data/Ulvo Oxbrae/Ulvo Oxbrae.log"
for _ in $(seq 600); do
    grep -q "Starting from directory: $prefix/lib.*/ulvooxbrae/UlvoOxbrae" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "Starting up Ulvo Oxbrae, version: 2.3.1.631" "$log" || fail "the installed program's start: $(cat "$log" "$work/program.log")"
kill -0 "$pid" 2>/dev/null || fail "the installed program ended by itself: $(cat "$log" "$work/program.log")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "the installed program's exit code after SIGTERM: $status"
echo "install OK"
