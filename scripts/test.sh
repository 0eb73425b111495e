#!/usr/bin/env bash
# Builds the library and runs every test: the default build (warnings as
# errors), then the same suites under AddressSanitizer and UBSan (each with
# the CI part of the mutation sweep, label sweep; under ASan each suite runs
# once more with every unlocked block moving before its next lock, label
# relocation), and the concurrency test under ThreadSanitizer (only what it
# needs is built). The ThreadSanitizer stage runs beside the ASan one: the
# ASan suites end in a few long programs that leave most cores idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)
echo "== default"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

mkdir -p build
tsan_log=build/tsan-stage.log
(
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target concurrency_test
  ctest --preset tsan -R '^concurrency_test$'
) >"$tsan_log" 2>&1 &
tsan=$!
trap 'kill "$tsan" 2>/dev/null || true' EXIT

echo "== asan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
asan_status=0
ctest --preset asan -j "$jobs" || asan_status=$?

tsan_status=0
wait "$tsan" || tsan_status=$?
echo "== tsan"
cat "$tsan_log"
[ "$asan_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
