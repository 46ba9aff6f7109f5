#!/usr/bin/env bash
# Builds the probe and runs every test (unit and black-box) with CTest.
#   ./test.sh              release build with warnings as errors, in build/
#   ./test.sh --sanitize   the same under AddressSanitizer and UBSan, in build-asan/
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages test

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVA_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DQORVA_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
