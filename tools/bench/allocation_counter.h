// Counts the heap allocations of this process: the bench replaces the global operator new with
// one that counts, so that a figure can say how many allocations a stretch of work made.
#pragma once

#include <cstdint>

namespace bench {

// Allocations made by every thread of the process since it started.
std::uint64_t AllocationCount();

}  // namespace bench
