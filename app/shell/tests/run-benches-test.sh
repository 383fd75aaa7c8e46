#!/usr/bin/env bash
# scripts/run-benches over a stand-in Release tree: the shell benchmark runs on a display of its
# own (Xvfb, else offscreen) and in a data folder and home of its own, and every other benchmark
# in a temporary data folder, never in the person's. Run without a display and again from the
# person's display: the private session bus (and the keyring it starts, whose password prompt
# would wait there for an answer) never gets the person's display.
#   run-benches-test.sh RUN_BENCHES
set -euo pipefail
run_benches=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/app/shell" "$tree/lib/bench" "$work/home"
export RECORD="$work/record"

# Stand-ins: each notes where it ran, writes into its data folder as the real one does, and
# answers the lines the real one prints.
stand_in() {  # PATH LINES...
  local path=$1
  shift
  {
    cat <<'EOF'
#!/bin/sh
# The display of the session bus's own process, which the services it starts inherit.
bus=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus 2>/dev/null | awk '/uint32/ {print $2}')
bus_display=$([ -n "$bus" ] && tr '\0' '\n' <"/proc/$bus/environ" | sed -n 's/^DISPLAY=//p')
echo "$(basename "$0")|${XDG_DATA_HOME:-}|${HOME:-}|${DISPLAY:-}|${QT_QPA_PLATFORM:-}|${bus:+bus $bus_display}|$*" >>"$RECORD"
folder="${XDG_DATA_HOME:-$HOME/.local/share}/zolt"; mkdir -p "$folder" && : >"$folder/vault.key"
EOF
    for line in "$@"; do printf 'echo "%s"\n' "$line"; done
  } >"$path"
  chmod +x "$path"
}
stand_in "$tree/app/shell/zolt_shell_smoke" "timing: start to the sign-in screen 900 ms" "memory: process tree PSS 300 MiB"
shell_bench_lines=("timing: start to the list of 50 conversations 1200 ms" "timing: start to the list of 1 conversation 700 ms"
  "timing: opening a chat of 1000 messages, shown 38.0 ms" "timing: opening a chat of 1000 messages, its newest page in the list 70.0 ms"
  "timing: opening a chat of 1000 messages, read mark and list done 74.0 ms"
  "timing: the chat's commands alone: messages 16.5 ms, mark_read 1.6 ms, conversations 2.1 ms"
  "memory: process tree PSS 400 MiB, RSS 500 MiB, own pages 300 MiB" "timing: send to the bubble in the other window, p50 10.7 ms"
  "timing: 100 messages by id of 1000000, in the process through the dispatcher: median 2.70 ms, p95 3.10 ms"
  "timing: 100 messages by id of 1000000, from the page through the bridge: median 4.10 ms, p95 5.00 ms"
  "timing: status from the page through the bridge: median 0.30 ms"
  "timing: the answer of 100 messages, 21.8 KB as JSON, parsed in the page alone: median 0.10 ms")
stand_in "$tree/app/shell/zolt_shell_bench" "${shell_bench_lines[@]}"
stand_in "$tree/app/shell/zolt_bare_view_bench" "timing: start to the static page 350 ms" "memory: process tree PSS 260 MiB, RSS 330 MiB, own pages 270 MiB"
start_lines=("timing: settled sign-in screen median 1100 ms, bare view median 800 ms, over 10 interleaved starts"
  "timing: the sign-in screen against the bare view x1.38" "layout: starts whose screen changed after its first paint: 2 of 10 (the bare view: 0)"
  "memory: idle sign-in screen, process tree's own pages median 290.0 MiB (PSS 280.0 MiB); bare view 260.0 MiB (PSS 250.0 MiB); difference +30.0 MiB own pages, +30.0 MiB PSS")
stand_in "$tree/app/shell/zolt_start_bench" "${start_lines[@]}"
stand_in "$tree/app/shell/zolt_shell_share" "timing: a second start handing 10 files until they are staged 120 ms"
stand_in "$tree/app/shell/zolt" "never started by the stand-ins"
stand_in "$tree/lib/bench/zolt_other_bench" "other bench ran"

# The person's display: a name no X server answers, so nothing can be drawn on it.
for person_display in "" ":4242"; do
  : >"$RECORD"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_DATA_HOME HOME="$work/home" \
    ${person_display:+DISPLAY="$person_display"} "$run_benches" "$tree" 2>&1) || {
    echo "run-benches failed: $out"
    exit 1
  }

  fail() {
    echo "FAIL (person's display '$person_display'): $*"
    echo "--- output"; echo "$out"; echo "--- record"; cat "$RECORD" 2>/dev/null; exit 1
  }
  grep -q '^zolt_other_bench|.*|--benchmark_repetitions=5' "$RECORD" || fail "the other benchmark did not run with its flags"
  grep -q "other bench ran" <<<"$out" || fail "the other benchmark's output is missing"
  grep -q '^zolt_shell_bench|' "$RECORD" || fail "the shell benchmark did not run"
  grep -q "start to the list of 50 restored conversations: median 1200 ms" <<<"$out" || fail "the shell benchmark's figures are missing"
  grep -q "opening a chat of 1000 messages, shown: median 38.0 ms" <<<"$out" || fail "the chat's opening figure is missing"
  grep -q "the mark_read command alone: median 1.6 ms" <<<"$out" || fail "the chat's command figures are missing"
  grep -q "send to the bubble in the other window, p50 10.7 ms" <<<"$out" || fail "the bubble's figures are missing"
  grep -q "100 messages by id of 1000000, from the page through the bridge: median 4.10 ms" <<<"$out" &&
    grep -q "in the process through the dispatcher: median 2.70 ms" <<<"$out" || fail "the reads by id are missing"
  grep -q "a second start handing 10 files until they are staged: median 120 ms" <<<"$out" || fail "the hand-over benchmark's figure is missing"
  grep -q '^zolt_bare_view_bench|' "$RECORD" || fail "the bare web view did not run"
  ! grep -q '^zolt_bare_view_bench|.*--benchmark' "$RECORD" || fail "the bare web view ran as a Google benchmark"
  grep -q "the sign-in screen against it: x2.57" <<<"$out" || fail "the sign-in start is not set beside the bare view"
  grep -q "against the bare web view: start x2.00, memory +140.0 MiB PSS, +30.0 MiB own pages" <<<"$out" || fail "the small account's figures are not set beside the bare view"
  grep -q '^zolt_start_bench|.*|.*/zolt_bare_view_bench 10$' "$RECORD" || fail "the starts seen on the screen did not run beside the bare view"
  grep -q "the sign-in screen against the bare view x1.38" <<<"$out" || fail "the screen-seen ratio is missing"
  grep -q "changed after its first paint: 2 of 10" <<<"$out" || fail "the starts that changed after their first paint are not counted"
  grep -q "difference +30.0 MiB own pages" <<<"$out" || fail "the screen-seen memory difference is missing"
  while IFS='|' read -r name data home display platform bus _; do
    if [ -z "$data" ]; then
      fail "$name ran in the person's data folder (XDG_DATA_HOME '$data', HOME '$home')"
    fi
    case "$data" in "$work/home"*) fail "$name ran in the person's data folder ($data)" ;; esac
    case "$name" in zolt_shell_bench | zolt_shell_smoke | zolt_shell_share | zolt_bare_view_bench | zolt_start_bench) ;; *) continue ;; esac
    [ "$home" != "$work/home" ] || fail "$name ran with the person's home"
    [ -n "$display" ] || [ "$platform" = offscreen ] || fail "$name had no display"
    [ "$platform" = offscreen ] || [ "$display" != "$person_display" ] || fail "$name drew on the person's display"
    case "$bus" in "bus ") ;; "bus "*) fail "$name's session bus had the display '${bus#bus }'" ;;
      *) fail "$name ran without a session bus of its own" ;; esac
  done <"$RECORD"
  left=$(find "$work/home" -mindepth 1)
  [ -z "$left" ] || fail "files were written into the person's home: $left"
done
# A benchmark that fails, or one that leaves a figure empty, fails the run after the others ran.
run_quiet() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_DATA_HOME HOME="$work/home" "$run_benches" "$tree" 2>&1; }
printf '#!/bin/sh\necho "broken bench ran"\nexit 3\n' >"$tree/lib/bench/zolt_broken_bench"
chmod +x "$tree/lib/bench/zolt_broken_bench"
if out=$(run_quiet); then echo "FAIL: a benchmark that exits 3 left run-benches green"; echo "$out"; exit 1; fi
grep -q "failed: lib/bench/zolt_broken_bench" <<<"$out" || { echo "FAIL: the failed benchmark is not named"; echo "$out"; exit 1; }
grep -q "other bench ran" <<<"$out" || { echo "FAIL: a failed benchmark stopped the others"; echo "$out"; exit 1; }
rm "$tree/lib/bench/zolt_broken_bench"
stand_in "$tree/app/shell/zolt_shell_bench" "${shell_bench_lines[@]:0:2}" "memory: process tree PSS 400 MiB, RSS 500 MiB"
if out=$(run_quiet); then echo "FAIL: the chat's figures left empty left run-benches green"; echo "$out"; exit 1; fi
grep -q "no figure for messages, shown" <<<"$out" || { echo "FAIL: the empty figure is not named"; echo "$out"; exit 1; }
# The starts seen on the screen: one that fails, or leaves its ratio out, fails the run.
stand_in "$tree/app/shell/zolt_shell_bench" "${shell_bench_lines[@]}"
stand_in "$tree/app/shell/zolt_start_bench" "${start_lines[0]}" "${start_lines[2]}" "${start_lines[3]}"
if out=$(run_quiet); then echo "FAIL: the screen-seen ratio left empty left run-benches green"; echo "$out"; exit 1; fi
grep -q "no figure for 'against the bare view x'" <<<"$out" || { echo "FAIL: the empty ratio is not named"; echo "$out"; exit 1; }
printf '#!/bin/sh\necho "bench: the program did not settle" >&2\nexit 1\n' >"$tree/app/shell/zolt_start_bench"
if out=$(run_quiet); then echo "FAIL: a failed start left run-benches green"; echo "$out"; exit 1; fi
grep -q "the starts seen on the screen did not finish" <<<"$out" || { echo "FAIL: the failed starts are not named"; echo "$out"; exit 1; }
echo "ok"
