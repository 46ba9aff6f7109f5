#!/usr/bin/env bash
# Builds the probe and runs it.
#   ./run.sh          the bundled collector on 127.0.0.1 and the probe reporting to it
#   ./run.sh URL      the probe reporting to URL
# Extra arguments after URL go to the probe (for example -id web-01).
# The release build lives in build-run/, a tree of its own: ./test.sh and
# ./run.sh never share a cache, so either can run first.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages run
need_packages harden

dir=build-run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORVA_WERROR=OFF -DQORVA_SANITIZE=OFF \
  -DQORVA_HARDEN=ON -DQORVA_BUILD_TESTS=OFF -DQORVA_TEST_BINARY=OFF -DQORVA_BUILD_BENCH=OFF \
  -DQORVA_BUILD_FUZZ=OFF >/dev/null
cmake --build "$dir" --target qorva-agent >/dev/null

if [ $# -gt 0 ]; then
  # In the environment, not on the command line: ps shows a command line to
  # every local user, password included.
  QORVA_SERVER_URL=$1
  export QORVA_SERVER_URL
  shift
  exec "./$dir/qorva-agent" "$@"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 tools/collector.py --port "$port" &
collector=$!
trap 'kill $collector 2>/dev/null' EXIT INT TERM
sleep 0.5
"./$dir/qorva-agent" -server "http://127.0.0.1:$port/report"
