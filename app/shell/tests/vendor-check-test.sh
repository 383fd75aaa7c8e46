#!/usr/bin/env bash
# The check of the page's vendored files: a complete folder passes, a missing or changed file
# stops the configuration with its reason.
#   vendor-check-test.sh CMAKE VENDOR_CMAKE SCRATCH
set -uo pipefail
cmake=$1 script=$2 dir=$3
rm -rf "$dir"
mkdir -p "$dir/npm/pkg/dist"
printf 'qrcode' >"$dir/npm/pkg/dist/qrcode.js"
printf 'font' >"$dir/npm/pkg/dist/a font.woff2"
sum() { sha256sum "$1" | cut -d' ' -f1; }
entries="assets/qrcode.js|pkg/dist/qrcode.js|$(sum "$dir/npm/pkg/dist/qrcode.js");assets/font.woff2|pkg/dist/a font.woff2|$(sum "$dir/npm/pkg/dist/a font.woff2")"
failed=0
run() {  # WANT_STATUS PATTERN WHAT
  local out status
  out=$("$cmake" -DNPM="$dir/npm" -DENTRIES="$entries" -P "$script" 2>&1)
  status=$?
  out=$(tr -s ' \n' ' ' <<<"$out")  # (the message comes wrapped)
  if { [ "$1" = 0 ] && [ $status -ne 0 ]; } || { [ "$1" != 0 ] && [ $status -eq 0 ]; } || ! grep -q -- "$2" <<<"$out"; then
    echo "FAIL $3 (status $status): $out"
    failed=$((failed + 1))
  else
    echo "ok   $3"
  fi
}
run 0 "assets/font.woff2=$dir/npm/pkg/dist/a font.woff2" "every file there, as pinned"
rm "$dir/npm/pkg/dist/qrcode.js"
run 1 "qrcode.js is missing: the page needs it as assets/qrcode.js" "a missing file stops the configuration"
printf 'qrcode, changed' >"$dir/npm/pkg/dist/qrcode.js"
run 1 "qrcode.js: SHA-256 .*, pinned" "a changed file stops the configuration"
[ $failed -eq 0 ] && echo "3 passed, 0 failed" || echo "$((3 - failed)) passed, $failed failed"
exit $failed
