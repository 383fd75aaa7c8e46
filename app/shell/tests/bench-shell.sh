#!/usr/bin/env bash
# Start-up time and memory of the real window, medians of several runs of the smoke test:
#   bench-shell.sh SMOKE_BINARY ZOLT_PROGRAM [RUNS]
set -euo pipefail
here=$(dirname "$0")
runs=${3:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in $(seq "$runs"); do
  "$here/run-smoke.sh" "$1" "$2" "$out/run" 2>/dev/null | grep -E '^(timing|memory):' >>"$out/lines" || true
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "start to the sign-in screen: median $(grep timing "$out/lines" | awk '{print $(NF-1)}' | median) ms over $runs runs"
echo "process tree PSS (idle, sign-in screen): median $(grep memory "$out/lines" | awk '{print $(NF-1)}' | median) MiB"
