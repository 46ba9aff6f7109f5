#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# while. Fails when any target finds a crash, a sanitizer report or a broken
# check; the input is kept in build-fuzz/fuzz-artifacts/.
#
# Usage: fuzz/run.sh [seconds-per-target (default 30)] [target...]
# Without target names it runs every target the build defines: the list is
# written by fuzz/CMakeLists.txt to fuzz-targets.txt beside the binaries.
# Environment:
#   FUZZ_JOBS        targets run side by side (default: 2, at most the CPU count)
#   FUZZ_BUILD_DIR   build directory (default: <source>/build-fuzz)
#   FUZZ_SKIP_BUILD  1: run the binaries already in FUZZ_BIN_DIR
#   FUZZ_BIN_DIR     where the fuzz_* binaries are (default: $FUZZ_BUILD_DIR/fuzz)
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="${FUZZ_BUILD_DIR:-$src/build-fuzz}"
bin="${FUZZ_BIN_DIR:-$build/fuzz}"
targets=("$@")

cpus="$(nproc 2>/dev/null || echo 1)"
jobs="${FUZZ_JOBS:-2}"
[ "$jobs" -le "$cpus" ] || jobs="$cpus"
[ "$jobs" -ge 1 ] || jobs=1

if [ "${FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  # The compiler of a tree is fixed when it is first configured.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    export CC=clang CXX=clang++
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVA_WERROR=OFF \
    -DQORVA_SANITIZE=OFF -DQORVA_HARDEN=OFF -DQORVA_BUILD_FUZZ=ON -DQORVA_BUILD_TESTS=OFF -DQORVA_TEST_BINARY=OFF \
    -DQORVA_BUILD_BENCH=OFF >/dev/null
fi
if [ ${#targets[@]} -eq 0 ]; then
  list="$bin/fuzz-targets.txt"
  [ -s "$list" ] || { echo "no list of fuzz targets at $list" >&2; exit 2; }
  mapfile -t targets < "$list"
fi
if [ "${FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  ninja -C "$build" $(printf 'fuzz/fuzz_%s ' "${targets[@]}")
fi

work="$build/fuzz-work"
logs="$build/fuzz-logs"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$logs" "$artifacts"

# One target: new inputs go to the work corpus; the seeds in the source
# tree are read, never written.
run_one() {
  local t="$1"
  mkdir -p "$work/$t"
  local rc=0
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" "$src/fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || rc=$?
  local execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    printf '%-14s ok     %4ss  %12s runs\n' "$t" "$seconds" "${execs:-?}"
  else
    printf '%-14s FAILED (exit %s), log: %s\n' "$t" "$rc" "$logs/$t.log"
    grep -E 'check failed|ERROR:|runtime error|SUMMARY|Test unit written' "$logs/$t.log" | head -8 | sed 's/^/    /'
  fi
  return "$rc"
}

pids=()
names=()
failed=0
reap_one() {
  # Waits for the oldest running target.
  local pid="${pids[0]}" name="${names[0]}"
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  wait "$pid" || failed=1
  : "$name"
}
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no fuzz target $t in $bin" >&2; exit 2; }
  if [ ${#pids[@]} -ge "$jobs" ]; then reap_one; fi
  run_one "$t" &
  pids+=("$!")
  names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do reap_one; done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found failures; inputs in $artifacts" >&2
  exit 1
fi
