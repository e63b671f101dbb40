#!/usr/bin/env bash
# Installs what is missing, builds the release binary build/velto-relay and
# runs it.
#
#   ./scripts/run.sh                    a local demo: the development backend on
#                                       loopback, the relay pointed at it with a
#                                       generated key, and a demo host/client pair
#                                       relaying through it. Ctrl-C stops it all.
#   ./scripts/run.sh <relay flags>      the relay alone, with exactly these flags,
#                                       e.g. -key=<key> -ws-host=wss://<backend>/relay
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velto-relay

if (($# > 0)); then
  exec ./build/velto-relay "$@"
fi

# The demo. Everything listens on loopback only.
workdir=$(mktemp -d)
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup INT TERM EXIT

key="demo_$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
udp_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')

echo "== development backend on loopback, demo pair through the relay on UDP port $udp_port (Ctrl-C stops everything)"
# Process substitution keeps $! the program itself, so cleanup stops it.
VELTO_DEV_KEY=$key /usr/bin/python3 tools/dev_backend.py --port-file "$workdir/port" \
  --demo "127.0.0.1:$udp_port" </dev/null > >(sed -u 's/^/[backend] /') 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$workdir/port" ]] && break; sleep 0.1; done
ws_port=$(cat "$workdir/port")

./build/velto-relay -key="$key" -ws-host="ws://127.0.0.1:$ws_port/relay" -udp-port="$udp_port" \
  > >(sed -u 's/^/[relay]   /') &
pids+=($!)
wait "${pids[@]}"
