// ForwardTable: the fixed-size, open-addressed map from CID to the Session
// that pairs a client's Endpoint with a host's Endpoint. One lookup per
// relayed datagram; it never grows, never rehashes and never deletes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/error.h"

namespace velto::state {

// The session of one slot of the table, exactly one cache line.
struct alignas(64) Session {
  uint64_t CID = 0;     // 0: the slot has never been used
  Endpoint ClientAddr;  // unset until the client registers
  Endpoint HostAddr;    // unset until the host registers
  // Unix seconds truncated to 32 bits of the last Insert or Lookup hit.
  uint32_t LastActive = 0;
};
static_assert(sizeof(Session) == 64, "a Session must fill exactly one cache line");
static_assert(alignof(Session) == 64);

// 2^20 slots. Their sessions take 64 MiB of address space (and 8 MiB for
// the index), made resident page by page as sessions arrive.
inline constexpr size_t kForwardTableSlots = size_t{1} << 20;
inline constexpr uint64_t kForwardTableMask = kForwardTableSlots - 1;
// A CID lives in one of the 16 consecutive slots starting at its home slot
// (wrapping at the end of the table); nothing outside them is examined.
inline constexpr int kProbeLength = 16;
// A slot whose LastActive lies this many seconds or more in the past may be
// taken over by another CID.
inline constexpr uint32_t kStaleSeconds = 30;

// SplitMix64's finaliser: spreads CIDs, whose halves are chosen by peers,
// evenly over the table. Exposed so tests can construct collisions.
constexpr uint64_t mix(uint64_t cid) {
  uint64_t x = cid ^ (cid >> 30);
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The first slot of cid's probe sequence.
constexpr size_t HomeSlot(uint64_t cid) { return mix(cid) & kForwardTableMask; }

// The table's clock: Unix seconds truncated to 32 bits. A plain function
// pointer with a context, so reading it costs one indirect call and nothing
// is allocated.
struct NowFunc {
  uint32_t (*fn)(const void* ctx);
  const void* ctx;
  uint32_t operator()() const { return fn(ctx); }
};

// The default: the system's wall clock.
NowFunc WallNowFunc();
// The wall clock of clock, which must outlive every table using it.
NowFunc ClockNowFunc(const Clock& clock);

// Not thread-safe: one task (the packet loop) owns the table and every
// Session in it. Slots never move, so a Session* stays valid for the life of
// the table.
//
// Layout: the 2^20 slots are an index of 8-byte entries, each naming its
// session in a pool (0: never used). A slot gets its pool entry when it is
// first used and keeps it for good; a take-over reuses it. The pool is dense,
// so resident memory follows the number of sessions, not where their CIDs
// land, and the 16 entries of a probe sequence span two cache lines instead
// of sixteen. An entry also holds 32 bits of mix(cid) that the home slot
// does not use, so a probe touches the session only on a likely match.
class ForwardTable {
 public:
  ~ForwardTable();
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;

  // The session holding cid, or nullptr. A hit sets its LastActive to now,
  // however long it was idle; the clock is read only on a hit.
  Session* Lookup(uint64_t cid);

  // A freshly reset session (both Endpoints unset, LastActive = now) holding
  // cid: the slot already holding cid if there is one, otherwise the first
  // empty or stale slot in probe order. nullptr when cid is 0 (the clock is
  // then not read) or when all 16 slots hold other, fresh CIDs; nothing is
  // changed in either case. Callers Lookup first and Insert only on a miss.
  Session* Insert(uint64_t cid);

  // Starts loading cid's probe sequence into the cache without waiting for
  // it. Changes nothing; a caller holding several CIDs (a received batch)
  // can prefetch them all before looking them up, so the cache misses of a
  // large table overlap instead of adding up.
  void Prefetch(uint64_t cid) const {
    const uint64_t* e = &index_[HomeSlot(cid)];
    __builtin_prefetch(e);
    __builtin_prefetch(e + kProbeLength - 1);
  }

  // The session in slot i (0 ≤ i < 2^20), or nullptr while the slot has
  // never been used. For inspection.
  const Session* Slot(size_t i) const;

  // The table's whole mapping, for residency checks.
  std::span<const std::byte> Memory() const;

 private:
  friend Result<std::unique_ptr<ForwardTable>> NewForwardTable(NowFunc nowFunc);
  ForwardTable(std::byte* mem, NowFunc nowFunc);

  // Writes slot i's entry, and its copy past the end when i is one of the
  // first kProbeLength - 1 slots.
  void setEntry(size_t i, uint64_t entry);

  std::byte* const mem_;   // one mapping: the pool, then the index
  Session* const pool_;    // entry 0 stays zero, so it matches no CID
  uint64_t* const index_;  // 2^20 entries, then copies of the first 15 so
                           // that a probe sequence never wraps
  uint32_t poolUsed_ = 0;  // pool entries handed out, 1 … poolUsed_
  const NowFunc nowFunc_;
};

// Creates the table with every slot zero. The memory is reserved at once but
// pages become resident only when first written. Fails only when the address
// space can't be mapped.
Result<std::unique_ptr<ForwardTable>> NewForwardTable(NowFunc nowFunc = WallNowFunc());

}  // namespace velto::state
