#!/usr/bin/env bash
# Builds the probe and runs it.
#   ./run.sh          the bundled collector on 127.0.0.1 and the probe reporting to it
#   ./run.sh URL      the probe reporting to URL
# Extra arguments after URL go to the probe (for example -id web-01).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages run

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORVA_BUILD_TESTS=OFF >/dev/null
cmake --build build --target qorva-agent >/dev/null

if [ $# -gt 0 ]; then
  url=$1
  shift
  exec ./build/qorva-agent -server "$url" "$@"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 tools/collector.py --port "$port" &
collector=$!
trap 'kill $collector 2>/dev/null' EXIT INT TERM
sleep 0.5
./build/qorva-agent -server "http://127.0.0.1:$port/report"
