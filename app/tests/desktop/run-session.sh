#!/bin/sh
# Runs a test command inside a private session bus with a private HOME, so the desktop services it
# talks to are its own and the user's keyring is never touched.
#   run-session.sh keyring COMMAND...        an unlocked gnome-keyring serves the Secret Service
#   run-session.sh notifications COMMAND...  python3-dbusmock's notification daemon serves notifications
#   run-session.sh locked-keyring COMMAND... a python3-dbusmock Secret Service refuses every call
set -eu
what=$1
shift
ZOLT_DESKTOP_TESTS=$(cd "$(dirname "$0")" && pwd)
export ZOLT_DESKTOP_TESTS
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" ZOLT_TEST_SESSION="$what"
unset DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- sh -c '
  set -eu
  what=$1; shift
  case "$what" in
    keyring)
      printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ;;
    notifications|locked-keyring)
      if [ "$what" = notifications ]; then
        template=notification_daemon name=org.freedesktop.Notifications
      else
        template=$ZOLT_DESKTOP_TESTS/locked_secrets.py name=org.freedesktop.secrets
      fi
      /usr/bin/python3 -m dbusmock --session --template "$template" >"$HOME/dbusmock.log" 2>&1 &
      i=0
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:$name 2>/dev/null | grep -q true; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "$name did not start" >&2; cat "$HOME/dbusmock.log" >&2; exit 1; }
        sleep 0.1
      done ;;
    *) echo "unknown session kind $what" >&2; exit 2 ;;
  esac
  "$@"
' sh "$what" "$@" || status=$?
exit $status
