#!/usr/bin/env bash
# Runs the shell's smoke test on a virtual display inside a private session bus; with
# ZOLT_SMOKE_NOTIFICATIONS=1 a notification daemon serves that bus (none otherwise).
#   run-smoke.sh SMOKE_BINARY ZOLT_PROGRAM OUT_DIR [MORE ARGUMENTS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
smoke=$1 program=$2 out=$3
daemon=()
[ -n "${ZOLT_SMOKE_NOTIFICATIONS:-}" ] && daemon=("$here/notification-daemon.sh")
rm -rf "$out"
mkdir -p "$out/data" "$out/home"
export XDG_DATA_HOME="$out/data" HOME="$out/home" XDG_RUNTIME_DIR="$out/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
unset ZOLT_HOME
# The engine's own sandbox cannot start as root; only then is it switched off.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
# A fake microphone and camera: the page asks for them through the window's permission policy.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking --use-fake-device-for-media-stream"
export QT_QUICK_BACKEND=software
# The engine (not built with the sanitizers) trips the type-mismatch checks on its own objects.
export ASAN_OPTIONS="detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0"
# The private bus starts the keyring when the window signs in, and the keyring asks for a new
# keyring's password on the display the bus was given: on a display of the caller's (a desktop, an
# outer xvfb-run) nobody answers it and the sign-in waits for ever. The bus gets no display; the
# keyring then answers at once that it cannot ask, and the key goes to the data folder.
bus=(env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session --)
if command -v xvfb-run >/dev/null; then
  exec "${bus[@]}" "${daemon[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" "$smoke" "$out" "$program" "${@:4}"
else
  export QT_QPA_PLATFORM=offscreen
  exec "${bus[@]}" "${daemon[@]}" "$smoke" "$out" "$program" "${@:4}"
fi
