// Allocation-failure injection for out-of-memory tests, beside the fault platform.
//
// The engine calls CheckAllocation before each allocation of its own memory (record chunks,
// page objects, block buffers, compact index entries, the recovery buffer). While a
// FailAllocations is alive those calls are counted from its start, and the nth one (and, when
// sticky, every later one) raises std::bad_alloc as a failed allocation would. Without one the
// check is a single test of a flag.
//
// Typical use:
//     for (uint32_t nth = 1;; ++nth) {
//         platform::FailAllocations fail(nth);
//         ... run the operation, catching std::bad_alloc ...
//         if (!fail.Fired()) break;  // it ran to its end without meeting the failure
//     }
//
// Thread-safety: none; installed by single-threaded tests, one at a time.
#pragma once

#include <cstdint>

namespace qvl::platform {

namespace detail {
extern bool g_allocationFaultsArmed;
void CheckArmedAllocation();
}  // namespace detail

// Raises std::bad_alloc when an armed FailAllocations says this allocation fails.
inline void CheckAllocation() {
    if (detail::g_allocationFaultsArmed) detail::CheckArmedAllocation();
}

class FailAllocations {
  public:
    explicit FailAllocations(uint32_t nth, bool sticky = false);
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;

    // Allocations checked since the start, and whether one was made to fail.
    uint32_t Seen() const;
    bool Fired() const;
};

}  // namespace qvl::platform
