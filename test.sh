#!/usr/bin/env bash
# Checks the layout of the C and C++ files (.clang-format), builds the probe,
# the tests and the benchmarks, and runs every test (unit, black-box and one
# brief run of each benchmark) with CTest.
#   ./test.sh              release build with warnings as errors and Debian's
#                          hardening flags, in build/
#   ./test.sh --sanitize   the same under AddressSanitizer and UBSan (without the
#                          hardening flags), in build-asan/
# Every cache option the test run depends on is stated here, so a tree
# configured otherwise by hand is put back; ./run.sh builds in build-run/.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages test

# The layout of every C and C++ file is the one .clang-format gives.
scripts/format.sh --check
# Every #include keeps to the layering (scripts/check-layers' table).
scripts/check-layers

dir=build
sanitize=OFF
harden=ON
case "${1:-}" in
  "") ;;
  --sanitize)
    dir=build-asan
    sanitize=ON
    harden=OFF
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  *) echo "usage: ./test.sh [--sanitize]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVA_WERROR=ON \
  -DQORVA_SANITIZE="$sanitize" -DQORVA_HARDEN="$harden" -DQORVA_BUILD_TESTS=ON -DQORVA_TEST_BINARY=ON \
  -DQORVA_BUILD_BENCH=ON -DQORVA_BUILD_FUZZ=OFF
cmake --build "$dir"
# A run that executed no test fails.
status=0
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)" || status=$?
# A benchmark that cannot run on this machine says why; CTest lists it as skipped.
grep -h ' skipped: ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
exit "$status"
