#!/usr/bin/env bash
# Cross-builds the probe and its tests for arm64 (Release with debug
# information, warnings as errors, Debian's hardening flags) in build-arm64/,
# then runs every test with CTest under qemu-user: the unit tests, the
# black-box tests on the arm64 binaries, and the package test on the arm64
# package. Tests that cannot hold under emulation say so and are skipped.
# Every cache option is stated here, as in ./test.sh. The benchmarks are not
# built: under an emulator their figures would be the emulator's.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages test
need_packages cross-arm64

dir=build-arm64
cmake -S . -B "$dir" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DQORVA_DEB_ARCH=arm64 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVA_WERROR=ON -DQORVA_SANITIZE=OFF -DQORVA_HARDEN=ON \
  -DQORVA_BUILD_TESTS=ON -DQORVA_TEST_BINARY=ON -DQORVA_BUILD_BENCH=OFF -DQORVA_BUILD_FUZZ=OFF
cmake --build "$dir"
# A run that executed no test fails.
status=0
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)" || status=$?
# What was skipped under emulation, and why (CTest keeps it in its log only):
# unittest's "... skipped 'reason'" lines, and GoogleTest's reason, on the
# line after "file:line: Skipped", with the test's name from the next line.
log=$dir/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  grep -hE "skipped ['\"]" "$log" | sed 's/^[0-9]*: //' | sort -u || true
  awk '/: Skipped$/ { getline why; getline name; sub(/^\[  SKIPPED \] /, "", name)
                      print name " ... skipped: " why }' "$log" | sort -u
fi
exit "$status"
