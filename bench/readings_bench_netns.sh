#!/bin/sh
# Runs readings_bench in a private network namespace that holds 10,000 extra
# ifb interfaces (no traffic, gone when the run ends), so that its "net/dev"
# rows measure the kernel writing a 10,000-interface /proc/net/dev. Needs root,
# unshare (util-linux), ip (iproute2) and the ifb module.
#
#   bench/readings_bench_netns.sh BUILD_DIR/bench/readings_bench [--benchmark_* options]
#
# QORVA_NETNS_INTERFACES=N makes N interfaces instead (the test build's brief
# run uses 100). Where the namespace cannot be made, it says why and exits 77
# (CTest counts that as skipped).
set -eu
bench=$1
shift
count=${QORVA_NETNS_INTERFACES:-10000}
skip() {
  echo "readings_bench_netns skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
unshare -n true 2>/dev/null || skip "cannot make a network namespace here"
unshare -n ip link add qorva-probe type ifb 2>/dev/null || skip "cannot make ifb interfaces here"
exec unshare -n sh -c '
  count=$1
  shift
  batch=$(mktemp)
  i=0
  while [ "$i" -lt "$count" ]; do echo "link add ifb$i type ifb"; i=$((i + 1)); done > "$batch"
  ip -batch "$batch"
  rm -f "$batch"
  exec "$@"' sh "$count" "$bench" "$@"
