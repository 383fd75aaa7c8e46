#!/usr/bin/env bash
# scripts/run (`make run`) with a stand-in cmake: it configures a build folder of its own, optimised
# and without the sanitizers, builds the program alone with the jobs asked for, and starts that
# program against the loopback test server (the sanitizers' options of the caller left out: the
# script sets none of its own).
#   run-script-test.sh REPOSITORY
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
export RECORD="$work/record"
: >"$RECORD"
# The stand-in records each call; a build leaves a program that records how it was started.
cat >"$work/bin/cmake" <<'STAND_IN'
#!/bin/sh
echo "cmake $*" >>"$RECORD"
if [ "$1" = "--build" ]; then
  mkdir -p "$2/app/shell"
  cat >"$2/app/shell/zolt" <<'PROGRAM'
#!/bin/sh
echo "program ZOLT_API=${ZOLT_API:+set} ASAN_OPTIONS=${ASAN_OPTIONS:-} XDG_DATA_HOME=$XDG_DATA_HOME" >>"$RECORD"
PROGRAM
  chmod +x "$2/app/shell/zolt"
else
  # configured: the build folder holds its build file
  while [ $# -gt 0 ]; do [ "$1" = "-B" ] && mkdir -p "$2" && : >"$2/build.ninja"; shift; done
fi
STAND_IN
chmod +x "$work/bin/cmake"

fail() { echo "FAIL: $*"; echo "--- record"; cat "$RECORD"; exit 1; }
cd "$repo"
out=$(env -u ASAN_OPTIONS PATH="$work/bin:$PATH" JOBS=3 RUN_BUILD="$work/run-build" scripts/run 2>&1) || fail "scripts/run failed: $out"
grep -q "^cmake -S \. -B $work/run-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLT_SANITIZE=OFF" "$RECORD" ||
  fail "the build folder is not configured optimised and without the sanitizers"
grep -q "^cmake --build $work/run-build --target zolt -j 3$" "$RECORD" || fail "the program is not built alone with JOBS jobs"
grep -q "^program ZOLT_API=set ASAN_OPTIONS= XDG_DATA_HOME=$work/run-build/run/first$" "$RECORD" ||
  fail "the program did not start against the test server with its data under the build folder"
# A second run configures nothing again.
: >"$RECORD"
env -u ASAN_OPTIONS PATH="$work/bin:$PATH" JOBS=3 RUN_BUILD="$work/run-build" scripts/run >/dev/null 2>&1 || fail "the second run failed"
! grep -q "^cmake -S" "$RECORD" || fail "the second run configured again"
echo "ok"
