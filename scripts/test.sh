#!/usr/bin/env bash
# Builds the library and runs every test: the default build (warnings as
# errors), then the same suites under AddressSanitizer and UBSan (each with
# the CI part of the mutation sweep, label sweep; under ASan each suite runs
# once more with every unlocked block moving before its next lock, label
# relocation), then the concurrency test under ThreadSanitizer (only what it
# needs is built).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_test
ctest --preset tsan -R '^concurrency_test$'
