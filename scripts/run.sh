#!/usr/bin/env bash
# Installs what is missing, builds the release binary build/velto-relay and
# runs it with the given flags, for example:
#   ./scripts/run.sh -key=<relay key> -ws-host=wss://backend.example/relay
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velto-relay

exec ./build/velto-relay "$@"
