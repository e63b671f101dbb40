#!/usr/bin/env bash
# The relay's benchmark: installs what is missing, builds release, runs the
# load matrix (velto-loadgen: relay against the baseline forwarder, payloads
# of 64, 512 and 1200 bytes x 1, 100 and 10,000 pairs, at maximal load and
# at half of it), the micro-benchmarks of bench/micro when they build, and
# the in-memory replay of the relay's per-batch work (allocations, and
# instructions under callgrind); writes bench/results/latest.md and
# bench/results/latest.png.
#
#   ./scripts/bench.sh                 the whole run (about 4 minutes)
#   ./scripts/bench.sh --quick         a short matrix (64 B, 1 and 100 pairs)
#
# Environment: VELTO_BENCH_BUILD (build directory, default build),
# VELTO_BENCH_CMAKE_ARGS (extra cmake arguments), VELTO_BENCH_ARGS (extra
# velto-loadgen flags, e.g. -mode=dataplane), VELTO_BENCH_PIN (1, the
# default on two or more CPUs: forwarder on CPU 1, generator on CPU 0; 0:
# let the scheduler place them).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [[ "${1:-}" == "--quick" ]]; then quick=1; fi

build="${VELTO_BENCH_BUILD:-build}"
results=bench/results
work="$build/bench-work"
started=$(date +%s)

./scripts/deps.sh --bench
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${VELTO_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target velto_bench_all
micro_built=0
if grep -q 'velto_micro_bench' "$build/build.ninja" 2>/dev/null; then
  if cmake --build "$build" -j "$(nproc)" --target velto_micro_bench; then
    micro_built=1
  else
    echo "bench.sh: bench/micro did not build; its figures are left out" >&2
  fi
fi

rm -rf "$work"
mkdir -p "$work" "$results"

sizes=64,512,1200
pairs=1,100,10000
if ((quick)); then
  sizes=64
  pairs=1,100
fi

pin=""
if [[ "${VELTO_BENCH_PIN:-1}" == 1 ]] && (($(nproc) >= 2)); then pin=-pin; fi

echo "== load matrix (sizes $sizes, pairs $pairs${pin:+, pinned})"
# A hard limit, so a wedged child can't hold the run: the matrix takes about
# three minutes.
matrix_ok=1
# shellcheck disable=SC2086
timeout --signal=TERM --kill-after=10 330 "$build/bench/velto-loadgen" \
  -relay="$build/velto-relay" -backend=tools/dev_backend.py -python=/usr/bin/python3 \
  -baseline="$build/bench/velto-baseline-forwarder" \
  -dataplane="$build/bench/velto-bench-dataplane" -fallback \
  -sizes="$sizes" -pairs="$pairs" -out="$work/loadgen.json" -logs="$work" $pin \
  ${VELTO_BENCH_ARGS:-} || matrix_ok=0
if ((!matrix_ok)); then
  echo "bench.sh: the load matrix reported a failure (see $work/*.log); the report shows what ran" >&2
fi

if ((micro_built)); then
  echo "== micro-benchmarks"
  "$build/bench/micro/velto_micro_bench" --benchmark_filter='BM_Lookup|BM_ParsePacketCID' \
    --benchmark_min_time=0.2 --benchmark_format=json --benchmark_out="$work/micro.json" \
    --benchmark_out_format=json >/dev/null || echo "bench.sh: micro-benchmarks failed" >&2
fi

echo "== per-batch replay: allocations and CPU time"
for n in 1 10000; do
  "$build/bench/velto-batch-replay" -pairs=$n -batches=20000 | tee "$work/replay-$n.json"
done

echo "== per-batch replay under callgrind: instructions"
for n in 1 10000; do
  batches=2000
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind-$n.out" \
    --toggle-collect='velto::relay::PacketLoop::ProcessBatch*' \
    "$build/bench/velto-batch-replay" -pairs=$n -batches=$batches >/dev/null 2>"$work/callgrind-$n.log"
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/callgrind-$n.out")
  echo "{\"pairs\": $n, \"datagrams\": $((batches * 32)), \"ir\": ${ir:-0}}" |
    tee "$work/callgrind-$n.json"
done

elapsed=$(($(date +%s) - started))
/usr/bin/python3 bench/report.py --work "$work" --md "$results/latest.md" \
  --dat "$work/throughput.dat" --png latest.png --elapsed "$elapsed"
pairlist=$(echo "$pairs" | tr ',' ' ')
gnuplot -e "datafile='$work/throughput.dat'; outfile='$results/latest.png'; pairlist='$pairlist'" \
  bench/throughput.gp
echo "== wrote $results/latest.md and $results/latest.png"
sed -n '/^## Targets/,/^## Micro/p' "$results/latest.md" | head -n 12
