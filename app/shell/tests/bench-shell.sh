#!/usr/bin/env bash
# Start-up time and memory of the real window, medians of several runs: the smoke test for the
# sign-in screen, and (when given) the shell bench for a restored device of 50 conversations; then
# the shell bench's texts from a second device to the window's bubbles (percentiles over its
# texts, and each stage's share), once with a notification daemon and once without:
# and (when given) the share binary's second start handing 10 files over until they are staged:
#   bench-shell.sh SMOKE_BINARY ZOLT_PROGRAM [RUNS] [SHELL_BENCH_BINARY] [SHARE_BINARY]
set -euo pipefail
here=$(dirname "$0")
runs=${3:-5}
bench=${4:-}
share=${5:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
: >"$out/lines"
: >"$out/restored"
: >"$out/handover"
for _ in $(seq "$runs"); do
  "$here/run-smoke.sh" "$1" "$2" "$out/run" 2>"$out/err" | grep -E '^(timing|memory):' >>"$out/lines" || true
  if [ -n "$bench" ]; then
    "$here/run-smoke.sh" "$bench" "$2" "$out/run" 2>"$out/err-restored" | grep -E '^(timing|memory):' >>"$out/restored" || true
  fi
  if [ -n "$share" ]; then
    "$here/run-smoke.sh" "$share" "$2" "$out/run" handover 2>"$out/err-handover" | grep -E '^timing:' >>"$out/handover" || true
  fi
done
# A benchmark whose every run failed says why, instead of printing empty medians.
for pair in "lines:err:$1" "restored:err-restored:$bench" "handover:err-handover:$share"; do
  IFS=: read -r lines err bin <<<"$pair"
  if [ -n "$bin" ] && [ ! -s "$out/$lines" ]; then
    echo "bench-shell: no run of $bin finished; the last one said:" >&2
    tail -n 20 "$out/$err" >&2
    exit 1
  fi
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
value() { grep -F "$2" "$1" | awk '{print $(NF-1)}' | median; }
echo "start to the sign-in screen: median $(value "$out/lines" 'timing: start to the sign-in') ms over $runs runs"
echo "process tree PSS (idle, sign-in screen): median $(value "$out/lines" 'memory:') MiB"
if [ -n "$share" ]; then
  echo "a second start handing 10 files until they are staged: median $(value "$out/handover" 'until they are staged') ms over $runs runs"
fi
if [ -n "$bench" ]; then
  echo "start to the list of 50 restored conversations: median $(value "$out/restored" 'timing: start to the list') ms"
  echo "opening a chat of 1000 messages, shown: median $(value "$out/restored" 'messages, shown') ms"
  echo "opening a chat of 1000 messages, its newest page in the list: median $(value "$out/restored" 'newest page in the list') ms"
  echo "opening a chat of 1000 messages, read mark and list done: median $(value "$out/restored" 'list done') ms"
  for part in messages mark_read conversations; do
    echo "  of it, the $part command alone: median $(grep -F 'commands alone' "$out/restored" |
      sed -E "s/.*$part ([0-9.]+) ms.*/\1/" | median) ms"
  done
  echo "process tree PSS (restored, chat open): median $(grep -F memory: "$out/restored" | awk '{print $5}' | median) MiB"
fi
if [ -n "$bench" ]; then
  # The texts to the bubble twice: with a notification daemon that shows each one, and with none
  # on the bus (each notification then fails); the page never waits for either.
  for daemon in 1 ""; do
    if [ -n "$daemon" ]; then echo "with a notification daemon:"; else echo "without a notification daemon:"; fi
    ZOLT_SMOKE_NOTIFICATIONS=$daemon "$here/run-smoke.sh" "$bench" "$2" "$out/run" send 2>/dev/null |
      grep -E '^(timing|stage):' | sed -E 's/^(timing|stage): /  /' ||
      echo "  the send to the other window's bubble did not finish"
  done
fi
