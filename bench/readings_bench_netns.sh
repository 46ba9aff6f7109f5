#!/bin/sh
# Runs readings_bench in a private network namespace that holds 10,000 extra
# ifb interfaces (no traffic, gone when the run ends), so that its "net/dev"
# rows measure the kernel writing a 10,000-interface /proc/net/dev. Needs root.
#
#   bench/readings_bench_netns.sh BUILD_DIR/bench/readings_bench [--benchmark_* options]
set -eu
bench=$1
shift
exec unshare -n sh -c '
  batch=$(mktemp)
  i=0
  while [ "$i" -lt 10000 ]; do echo "link add ifb$i type ifb"; i=$((i + 1)); done > "$batch"
  ip -batch "$batch"
  rm -f "$batch"
  exec "$@"' sh "$bench" "$@"
