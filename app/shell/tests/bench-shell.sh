#!/usr/bin/env bash
# Start-up time and memory of the real window, medians of several runs: the smoke test for the
# sign-in screen, and (when given) the shell bench for a restored device of 50 conversations; then
# the shell bench's texts from a second device to the window's bubbles (percentiles over its
# texts, and each stage's share), once with a notification daemon and once without, and its reads
# of 100 messages by id in a history of a million:
# and (when given) the share binary's second start handing 10 files over until they are staged;
# and (when given) a bare web view of the same engine showing a static page, in the same runs, as
# the anchor of the sign-in screen's and a small account's start and of their idle memory;
# and (when given with the bare view) the program and the bare view started in turns, 10 times each,
# timed from the exec to the screen settled by screen grabs (the start binary):
#   bench-shell.sh SMOKE_BINARY ZOLT_PROGRAM [RUNS] [SHELL_BENCH_BINARY] [SHARE_BINARY] [BARE_VIEW_BINARY]
#                  [START_BINARY]
set -euo pipefail
here=$(dirname "$0")
runs=${3:-5}
bench=${4:-}
share=${5:-}
bare=${6:-}
start=${7:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
: >"$out/lines"
: >"$out/restored"
: >"$out/handover"
: >"$out/bare"
: >"$out/small"
for _ in $(seq "$runs"); do
  # The anchor first in each run, so both see the same load.
  if [ -n "$bare" ]; then
    "$here/run-smoke.sh" "$bare" "-" "$out/run" 2>"$out/err-bare" | grep -E '^(timing|memory):' >>"$out/bare" || true
  fi
  "$here/run-smoke.sh" "$1" "$2" "$out/run" 2>"$out/err" | grep -E '^(timing|memory):' >>"$out/lines" || true
  if [ -n "$bench" ]; then
    "$here/run-smoke.sh" "$bench" "$2" "$out/run" small 2>"$out/err-small" | grep -E '^(timing|memory):' >>"$out/small" || true
    "$here/run-smoke.sh" "$bench" "$2" "$out/run" 2>"$out/err-restored" | grep -E '^(timing|memory):' >>"$out/restored" || true
  fi
  if [ -n "$share" ]; then
    "$here/run-smoke.sh" "$share" "$2" "$out/run" handover 2>"$out/err-handover" | grep -E '^timing:' >>"$out/handover" || true
  fi
done
# A benchmark whose every run failed says why, instead of printing empty medians.
for pair in "lines:err:$1" "restored:err-restored:$bench" "small:err-small:$bench" "handover:err-handover:$share" \
  "bare:err-bare:$bare"; do
  IFS=: read -r lines err bin <<<"$pair"
  if [ -n "$bin" ] && [ ! -s "$out/$lines" ]; then
    echo "bench-shell: no run of $bin finished; the last one said:" >&2
    tail -n 20 "$out/$err" >&2
    exit 1
  fi
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# A figure no run printed fails the benchmark at the end, after every other figure is out (noted
# in a file: the figures are read in subshells).
figure() {
  if [ -z "$1" ]; then
    echo "bench-shell: no figure for $2" >&2
    echo "$2" >>"$out/missing"
  fi
  printf '%s' "$1"
}
value() { figure "$(grep -F "$2" "$1" | awk '{print $(NF-1)}' | median)" "$2"; }
# The figure before "MiB" of a memory line's part named $3 ("PSS 300.1 MiB, RSS 420.0 MiB, own
# pages 250.0 MiB"): PSS, RSS, or the process tree's own pages (private to one of its processes).
mib() { figure "$(grep -F "$2" "$1" | sed -nE "s/.*$3 ([0-9.]+) MiB.*/\1/p" | median)" "$2 $3"; }
pss() { mib "$1" "$2" PSS; }
rss() { mib "$1" "$2" RSS; }
own() { mib "$1" "$2" "own pages"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
signin=$(value "$out/lines" 'timing: start to the sign-in')
echo "start to the sign-in screen: median $signin ms over $runs runs"
echo "process tree PSS (idle, sign-in screen): median $(pss "$out/lines" 'memory:') MiB"
if [ -n "$bare" ]; then
  anchor=$(value "$out/bare" 'timing: start to the static page')
  echo "the bare web view (the same engine, a static page) in the same runs: start median $anchor ms," \
    "process tree PSS median $(pss "$out/bare" 'memory:') MiB, RSS $(rss "$out/bare" 'memory:') MiB," \
    "own pages $(own "$out/bare" 'memory:') MiB"
  echo "  the sign-in screen against it: x$(ratio "$signin" "$anchor")"
fi
if [ -n "$start" ] && [ -n "$bare" ]; then
  # Seen on the screen: the program's real start beside the bare view's, from the exec on.
  echo "as seen on the screen (exec to settled, 10 interleaved starts):"
  if ! "$here/run-smoke.sh" "$start" "$2" "$out/run" "$bare" 10 >"$out/start" 2>"$out/err-start"; then
    echo "bench-shell: the starts seen on the screen did not finish; they said:" >&2
    tail -n 20 "$out/err-start" >&2
    echo "the starts seen on the screen" >>"$out/missing"
  fi
  sed -E 's/^/  /' "$out/start"
  for line in 'against the bare view x' 'after its first paint: ' 'difference +'; do
    grep -qF "$line" "$out/start" || { echo "bench-shell: no figure for '$line'" >&2; echo "$line" >>"$out/missing"; }
  done
fi
if [ -n "$bench" ]; then
  listed=$(value "$out/small" 'timing: start to the list of 1 conversation')
  echo "start to a small account's list (1 conversation of 20 messages): median $listed ms"
  echo "process tree PSS (idle, one conversation): median $(pss "$out/small" 'memory:') MiB, RSS $(rss "$out/small" 'memory:') MiB," \
    "own pages $(own "$out/small" 'memory:') MiB"
  if [ -n "$bare" ]; then
    echo "  against the bare web view: start x$(ratio "$listed" "$anchor"), memory" \
      "+$(minus "$(pss "$out/small" 'memory:')" "$(pss "$out/bare" 'memory:')") MiB PSS," \
      "+$(minus "$(own "$out/small" 'memory:')" "$(own "$out/bare" 'memory:')") MiB own pages"
  fi
fi
if [ -n "$share" ]; then
  echo "a second start handing 10 files until they are staged: median $(value "$out/handover" 'until they are staged') ms over $runs runs"
fi
if [ -n "$bench" ]; then
  echo "start to the list of 50 restored conversations: median $(value "$out/restored" 'timing: start to the list of 50 conversations') ms"
  echo "opening a chat of 1000 messages, shown: median $(value "$out/restored" 'messages, shown') ms"
  echo "opening a chat of 1000 messages, its newest page in the list: median $(value "$out/restored" 'newest page in the list') ms"
  echo "opening a chat of 1000 messages, read mark and list done: median $(value "$out/restored" 'list done') ms"
  for part in messages mark_read conversations; do
    echo "  of it, the $part command alone: median $(figure "$(grep -F 'commands alone' "$out/restored" |
      sed -nE "s/.*$part ([0-9.]+) ms.*/\1/p" | median)" "the $part command alone") ms"
  done
  echo "process tree PSS (restored, chat open): median $(pss "$out/restored" 'memory:') MiB"
fi
if [ -n "$bench" ]; then
  # The texts to the bubble twice: with a notification daemon that shows each one, and with none
  # on the bus (each notification then fails); the page never waits for either.
  for daemon in 1 ""; do
    if [ -n "$daemon" ]; then echo "with a notification daemon:"; else echo "without a notification daemon:"; fi
    if ! ZOLT_SMOKE_NOTIFICATIONS=$daemon "$here/run-smoke.sh" "$bench" "$2" "$out/run" send >"$out/send" 2>"$out/err-send"; then
      echo "bench-shell: the send to the other window's bubble did not finish; it said:" >&2
      tail -n 20 "$out/err-send" >&2
      echo "the send" >>"$out/missing"
    fi
    grep -E '^(timing|stage):' "$out/send" | sed -E 's/^(timing|stage): /  /' || true
  done
fi
if [ -n "$bench" ]; then
  # 100 messages by id in a history of 1,000,000, from the page through the bridge, beside the
  # same reads in the process and the bridge's own round trip, once (the history takes a while;
  # BENCH_BYID_PER_CHAT makes its four chats smaller).
  if ! "$here/run-smoke.sh" "$bench" "$2" "$out/run" byid ${BENCH_BYID_PER_CHAT:-} >"$out/byid" 2>"$out/err-byid"; then
    echo "bench-shell: the reads by id did not finish; they said:" >&2
    tail -n 20 "$out/err-byid" >&2
  fi
  for line in ', from the page through the bridge:' ', in the process through the dispatcher:' \
    'status from the page through the bridge' 'as JSON, parsed in the page alone'; do
    echo "$(figure "$(grep -F "$line" "$out/byid" | sed -E 's/^timing: //')" "$line")"
  done
fi
[ ! -s "$out/missing" ]
