#!/bin/sh
# Runs a command with python3-dbusmock's notification daemon on the session bus (inside the
# private session of run-smoke.sh): the desktop notifications of the window are then shown.
#   notification-daemon.sh COMMAND...
set -eu
log=$(mktemp)
trap 'rm -f "$log"' EXIT
/usr/bin/python3 -m dbusmock --session --template notification_daemon >"$log" 2>&1 &
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "the notification daemon did not start" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
"$@"
