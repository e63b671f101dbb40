/*
 * Routes every global new and delete through malloc and free, counting the calling thread's
 * allocations while an AllocationCounter is alive. The constructor zeroes the count and turns
 * counting on, Count() reads it and the destructor turns it off. Because both flags are
 * thread-local, other threads' allocations never appear in the count.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

void* allocate(std::size_t size) noexcept {
  if (tCounting) tAllocations++;
  // Asking for at least one byte keeps a zero-size new from getting a possible null from malloc,
  // which operator new would turn into bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// The replacement set: every form of new and delete, so that no pair mixes
// this allocator with the library's.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velto::testing {

// Zeroing here is why scopes may not nest: an inner counter would reset the outer one's count.
AllocationCounter::AllocationCounter() {
  tAllocations = 0;
  tCounting = true;
}

AllocationCounter::~AllocationCounter() { tCounting = false; }

uint64_t AllocationCounter::Count() const { return tAllocations; }

}  // namespace velto::testing
