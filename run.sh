#!/usr/bin/env bash
# Builds the probe and the collector and runs them.
#   ./run.sh          the collector on 127.0.0.1 (SQLite under build-run/collector-data/)
#                     and the probe reporting to it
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
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target qorva-agent >/dev/null
else
  cmake --build "$dir" --target qorva-agent qorva-collector qorva-web >/dev/null
fi

if [ $# -gt 0 ]; then
  # In the environment, not on the command line: ps shows a command line to
  # every local user, password included.
  QORVA_SERVER_URL=$1
  export QORVA_SERVER_URL
  shift
  exec "./$dir/qorva-agent" "$@"
fi

# The database's directory. Started as root, the collector serves as its own
# system account (qorva-collector, else nobody), which must be able to write
# there: the directory is given to that account, or, where the account cannot
# reach build-run/ (a checkout under a private home), made under /var/tmp.
data=$dir/collector-data
mkdir -p "$data"
if [ "$(id -u)" -eq 0 ]; then
  account=nobody
  if id -u qorva-collector >/dev/null 2>&1; then account=qorva-collector; fi
  chown "$account:" "$data"
  if ! runuser -u "$account" -- test -w "$data" 2>/dev/null; then
    data=$(mktemp -d /var/tmp/qorva-collector-run.XXXXXX)
    chown "$account:" "$data"
  fi
fi
echo "run.sh: database $data/collector.db"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"./$dir/qorva-collector" --listen "127.0.0.1:$port" --db "sqlite:$data/collector.db" &
collector=$!
probe=
trap 'kill $collector $probe 2>/dev/null; wait' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"./$dir/qorva-agent" -server "http://127.0.0.1:$port/report" &
probe=$!
# Once this machine shows in the API, say where to look.
python3 - "$port" "$collector" <<'PY'
import json, sys, time, urllib.request
url = "http://127.0.0.1:%s/api/nodes" % sys.argv[1]
for _ in range(600):
    try:
        with open("/proc/%s/stat" % sys.argv[2]) as f:
            running = f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        running = False
    if not running:
        sys.exit("run.sh: the collector has stopped")
    try:
        nodes = json.load(urllib.request.urlopen(url, timeout=2))
    except OSError:
        nodes = []
    if nodes:
        print("run.sh: node %s is reporting" % nodes[0]["node_id"], flush=True)
        break
    time.sleep(0.5)
else:
    sys.exit("run.sh: no node reported within 5 minutes")
PY
echo "run.sh: API  http://127.0.0.1:$port/api/nodes"
echo "run.sh: page http://127.0.0.1:$port/"
wait $probe
