// Counts heap allocations made by the calling thread, for tests and
// benchmarks that prove a path allocates nothing. Linking the
// velto_alloc_counter library replaces the global operator new and delete
// of the whole binary.
#pragma once

#include <cstdint>

namespace velto::testing {

// Counts the operator new calls of this thread between construction and
// Count(). Scopes may not nest.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations so far; stops nothing.
  uint64_t Count() const;
};

}  // namespace velto::testing
