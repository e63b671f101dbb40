#include "main-relay/state/forward_table.h"

#include <sys/mman.h>

#include <cerrno>
#include <ctime>

namespace velto::state {

namespace {

// The pool has one entry per slot plus entry 0, which stays zero; the index
// follows it on a page boundary.
constexpr size_t kPageBytes = 4096;
constexpr size_t kPoolBytes = (kForwardTableSlots + 1) * sizeof(Session);
constexpr size_t kIndexOffset = (kPoolBytes + kPageBytes - 1) / kPageBytes * kPageBytes;
constexpr size_t kMappingBytes = kIndexOffset + (kForwardTableSlots + kProbeLength - 1) * 8;
constexpr size_t kNone = ~size_t{0};

// An index entry: the high 32 bits of the CID's mix (the home slot takes
// only the low 20), and the pool index of the slot's session (0: none).
constexpr uint64_t entry(uint32_t tag, uint32_t poolIndex) {
  return uint64_t{tag} << 32 | poolIndex;
}
constexpr uint32_t tag(uint64_t mixOrEntry) { return static_cast<uint32_t>(mixOrEntry >> 32); }
constexpr uint32_t poolIndex(uint64_t e) { return static_cast<uint32_t>(e); }

uint32_t wallSeconds(const void*) { return static_cast<uint32_t>(std::time(nullptr)); }

uint32_t clockSeconds(const void* ctx) {
  return static_cast<uint32_t>(UnixSeconds(static_cast<const Clock*>(ctx)->WallNow()));
}

// Stale: idle for kStaleSeconds or more. The difference is taken modulo 2^32
// so it stays right across the wrap of the truncated seconds; a LastActive
// ahead of now (the wall clock stepped back) comes out huge, hence stale.
bool isStale(const Session& s, uint32_t now) {
  return static_cast<uint32_t>(now - s.LastActive) >= kStaleSeconds;
}

void reset(Session& s, uint64_t cid, uint32_t now) {
  s = Session{};
  s.CID = cid;
  s.LastActive = now;
}

}  // namespace

NowFunc WallNowFunc() { return {wallSeconds, nullptr}; }

NowFunc ClockNowFunc(const Clock& clock) { return {clockSeconds, &clock}; }

Result<std::unique_ptr<ForwardTable>> NewForwardTable(NowFunc nowFunc) {
  // An anonymous private mapping is zero-filled by the kernel page by page on
  // first touch, so the table costs address space, not memory, until
  // sessions arrive. It is page-aligned, hence every Session is cache-line
  // aligned.
  void* mem =
      mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return Error::FromErrno("mmap forward table", errno);
  return std::unique_ptr<ForwardTable>(new ForwardTable(static_cast<std::byte*>(mem), nowFunc));
}

// Session is an implicit-lifetime aggregate whose initial state is all zero
// bytes, and so are the index entries: the fresh mapping already holds an
// empty table.
ForwardTable::ForwardTable(std::byte* mem, NowFunc nowFunc)
    : mem_(mem),
      pool_(reinterpret_cast<Session*>(mem)),
      index_(reinterpret_cast<uint64_t*>(mem + kIndexOffset)),
      nowFunc_(nowFunc) {}

ForwardTable::~ForwardTable() { munmap(mem_, kMappingBytes); }

const Session* ForwardTable::Slot(size_t i) const {
  const uint64_t e = index_[i & kForwardTableMask];
  return e == 0 ? nullptr : &pool_[poolIndex(e)];
}

std::span<const std::byte> ForwardTable::Memory() const { return {mem_, kMappingBytes}; }

void ForwardTable::setEntry(size_t i, uint64_t entry) {
  index_[i] = entry;
  if (i < kProbeLength - 1) index_[kForwardTableSlots + i] = entry;
}

Session* ForwardTable::Lookup(uint64_t cid) {
  if (cid == 0) return nullptr;
  const uint64_t x = mix(cid);
  const uint32_t t = tag(x);
  const uint64_t* e = &index_[x & kForwardTableMask];  // never wraps: see setEntry
  for (int i = 0; i < kProbeLength; i++) {
    if (e[i] == 0) return nullptr;  // never used: the CID can't lie further on
    if (tag(e[i]) != t) continue;   // another CID, without touching its session
    Session& s = pool_[poolIndex(e[i])];
    if (s.CID == cid) {
      s.LastActive = nowFunc_();
      return &s;
    }
  }
  return nullptr;
}

Session* ForwardTable::Insert(uint64_t cid) {
  if (cid == 0) return nullptr;
  const uint32_t now = nowFunc_();
  const uint64_t x = mix(cid);
  const uint32_t t = tag(x);
  const size_t home = x & kForwardTableMask;
  size_t candidate = kNone;
  for (size_t i = 0; i < kProbeLength; i++) {
    const size_t slot = (home + i) & kForwardTableMask;
    const uint64_t e = index_[slot];
    if (e == 0) {
      if (candidate == kNone) candidate = slot;
      break;  // the CID can't lie further on
    }
    Session& s = pool_[poolIndex(e)];
    if (tag(e) == t && s.CID == cid) {
      // Restart the existing session in place: a CID never holds two slots.
      reset(s, cid, now);
      return &s;
    }
    if (candidate == kNone && isStale(s, now)) candidate = slot;
  }
  if (candidate == kNone) return nullptr;
  // A slot keeps the pool entry it got when first used; each slot takes at
  // most one, so the pool never runs out.
  uint32_t p = poolIndex(index_[candidate]);
  if (p == 0) p = ++poolUsed_;
  setEntry(candidate, entry(t, p));
  reset(pool_[p], cid, now);
  return &pool_[p];
}

}  // namespace velto::state
