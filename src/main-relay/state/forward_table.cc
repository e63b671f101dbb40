#include "main-relay/state/forward_table.h"

#include <sys/mman.h>

#include <cerrno>
#include <ctime>

namespace velto::state {

namespace {

constexpr size_t kTableBytes = kForwardTableSlots * sizeof(Session);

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
  // first touch, so the 64 MiB cost address space, not memory, until sessions
  // arrive. It is page-aligned, hence every Session is cache-line aligned.
  void* mem =
      mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return Error::FromErrno("mmap forward table", errno);
  // Session is an implicit-lifetime aggregate whose initial state is all
  // zero bytes, so the fresh mapping already holds the table's slots.
  auto* sessions = static_cast<Session*>(mem);
  return std::unique_ptr<ForwardTable>(new ForwardTable(sessions, nowFunc));
}

ForwardTable::~ForwardTable() { munmap(sessions_, kTableBytes); }

Session* ForwardTable::Lookup(uint64_t cid) {
  if (cid == 0) return nullptr;
  const uint64_t home = mix(cid);
  for (int i = 0; i < kProbeLength; i++) {
    Session& s = sessions_[(home + i) & kForwardTableMask];
    if (s.CID == cid) {
      s.LastActive = nowFunc_();
      return &s;
    }
    if (s.CID == 0) return nullptr;
  }
  return nullptr;
}

Session* ForwardTable::Insert(uint64_t cid) {
  if (cid == 0) return nullptr;
  const uint32_t now = nowFunc_();
  const uint64_t home = mix(cid);
  Session* candidate = nullptr;
  for (int i = 0; i < kProbeLength; i++) {
    Session& s = sessions_[(home + i) & kForwardTableMask];
    if (s.CID == cid) {
      // Restart the existing session in place: a CID never holds two slots.
      reset(s, cid, now);
      return &s;
    }
    if (candidate == nullptr && (s.CID == 0 || isStale(s, now))) candidate = &s;
    if (s.CID == 0) break;
  }
  if (candidate == nullptr) return nullptr;
  reset(*candidate, cid, now);
  return candidate;
}

}  // namespace velto::state
