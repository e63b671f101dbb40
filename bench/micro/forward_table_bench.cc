// ForwardTable Lookup and Insert at several loads. Lookups hit sessions in a
// random order; "hot" lookups cycle over a small working set, as a relay with
// a few busy sessions sees. Inserts add new CIDs; the table is refilled for
// every repetition and each run adds at most kInsertRun sessions (1.6 % of
// the table), so the load stays close to the nominal one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "main-relay/state/forward_table.h"
#include "main-relay/udp_loop.h"

namespace velto::state {
namespace {

constexpr int kInsertRun = 16384;

// The relay's table clock: the second of the batch being handled, set by the
// packet loop once per batch.
relay::BatchSeconds batchSeconds;

struct Filled {
  std::unique_ptr<ForwardTable> table;
  std::vector<uint64_t> held;  // the CIDs in the table, shuffled
};

// A table with percent % of its slots taken by random CIDs, all fresh.
Filled fill(int percent, uint64_t seed) {
  Filled f;
  f.table = NewForwardTable(batchSeconds.NowFunc()).value();
  std::mt19937_64 rng(seed);
  const size_t want = kForwardTableSlots * percent / 100;
  while (f.held.size() < want) {
    const uint64_t cid = rng();
    if (cid == 0 || f.table->Lookup(cid) != nullptr) continue;
    if (f.table->Insert(cid) != nullptr) f.held.push_back(cid);
  }
  std::shuffle(f.held.begin(), f.held.end(), rng);
  return f;
}

void BM_Lookup(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const Filled f = fill(percent, 1);
  // At 0 % there is nothing to hit: look up absent CIDs.
  std::vector<uint64_t> cids = f.held;
  if (cids.empty()) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 1 << 16; i++) cids.push_back(rng() | 1);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.table->Lookup(cids[i]));
    if (++i == cids.size()) i = 0;
  }
  state.counters["load%"] = percent;
}
BENCHMARK(BM_Lookup)->Arg(0)->Arg(50)->Arg(90);

// The packet loop's pattern: a batch of 32 CIDs is prefetched, then looked up.
void BM_LookupPrefetched(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const Filled f = fill(percent, 1);
  constexpr size_t kBatch = 32;
  const size_t batches = f.held.size() / kBatch;
  size_t b = 0;
  for (auto _ : state) {
    const uint64_t* cids = &f.held[b * kBatch];
    for (size_t i = 0; i < kBatch; i++) f.table->Prefetch(cids[i]);
    for (size_t i = 0; i < kBatch; i++) benchmark::DoNotOptimize(f.table->Lookup(cids[i]));
    if (++b == batches) b = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["load%"] = percent;
}
BENCHMARK(BM_LookupPrefetched)->Arg(50)->Arg(90);

void BM_LookupHot(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const Filled f = fill(percent, 1);
  const std::vector<uint64_t> hot(f.held.begin(), f.held.begin() + 1024);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.table->Lookup(hot[i]));
    i = (i + 1) & 1023;
  }
  state.counters["load%"] = percent;
}
BENCHMARK(BM_LookupHot)->Arg(50)->Arg(90);

void BM_Insert(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  const Filled f = fill(percent, 3);
  std::mt19937_64 rng(4);
  std::vector<uint64_t> fresh(kInsertRun);
  for (uint64_t& cid : fresh) cid = rng() | 1;
  size_t i = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    Session* s = f.table->Insert(fresh[i++]);
    failed += s == nullptr;
    benchmark::DoNotOptimize(s);
  }
  state.counters["load%"] = percent;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_Insert)->Arg(0)->Arg(50)->Arg(90)->Iterations(kInsertRun)->Repetitions(5);

}  // namespace
}  // namespace velto::state
