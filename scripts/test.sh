#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build's
# unit, loopback and end-to-end tests; the unit and loopback tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer; and
# each libFuzzer target for a bounded time.
#
# Environment knobs (for quick local runs; CI uses the defaults):
#   VELTO_FUZZ_SECONDS  seconds per fuzz target (default 45; 0 skips fuzzing)
#   VELTO_SANITIZERS    "address thread" (default) or a subset, "" to skip
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/deps.sh

jobs=$(nproc)
fuzz_seconds=${VELTO_FUZZ_SECONDS:-45}
sanitizers=${VELTO_SANITIZERS-address thread}
started=$(date +%s)
failed=()

step() { printf '\n=== %s (%ds) ===\n' "$*" $(($(date +%s) - started)); }

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

step "release build"
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

step "release tests"
ctest --test-dir build --output-on-failure -j "$jobs" || failed+=(release)

for san in $sanitizers; do
  step "$san sanitizer build"
  configure "build-$san" -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE="$san" -DVELTO_BENCH=OFF
  cmake --build "build-$san" -j "$jobs"
  step "$san sanitizer tests"
  # The end-to-end tests drive the release binary; they ran above.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "build-$san" --output-on-failure -j "$jobs" -LE e2e || failed+=("$san")
done

if [[ "$fuzz_seconds" != "0" ]]; then
  step "fuzz build (clang-14, libFuzzer)"
  CC=clang-14 CXX=clang++-14 configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  for target in build-fuzz/fuzz/*_fuzz; do
    [[ -x "$target" ]] || continue
    name=$(basename "$target" _fuzz)
    step "fuzz $name for ${fuzz_seconds}s"
    corpus=$(mktemp -d)
    if [[ -d "fuzz/corpus/$name" ]]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
    if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$corpus/" \
      "$corpus" >"$corpus.log" 2>&1; then
      tail -40 "$corpus.log"
      failed+=("fuzz-$name")
    else
      grep -E 'stat::number_of_executed_units' "$corpus.log" || true
    fi
    rm -rf "$corpus" "$corpus.log"
  done
fi

step "done"
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test passes succeeded"
