/*
 * Keeps one failure plan for the whole process: constructing a FailAllocations resets and arms it,
 * checked allocations advance its count, and destruction disarms it.
 */
#include "platform/alloc_faults.h"

#include <new>

namespace qvl::platform {

namespace {
struct AllocationFaults {
    uint32_t nth = 0;
    bool sticky = false;
    uint32_t seen = 0;
    bool fired = false;
};
AllocationFaults g_faults;
}  // namespace

namespace detail {
bool g_allocationFaultsArmed = false;

void CheckArmedAllocation() {
    ++g_faults.seen;
    // The count goes up before this test, so the first allocation is number 1 and nth 3 lets two
    // pass.
    if (g_faults.seen == g_faults.nth || (g_faults.sticky && g_faults.seen > g_faults.nth)) {
        g_faults.fired = true;
        throw std::bad_alloc();
    }
}
}  // namespace detail

FailAllocations::FailAllocations(uint32_t nth, bool sticky) {
    g_faults = AllocationFaults{nth, sticky, 0, false};
    detail::g_allocationFaultsArmed = true;
}

FailAllocations::~FailAllocations() {
    detail::g_allocationFaultsArmed = false;
}

uint32_t FailAllocations::Seen() const {
    return g_faults.seen;
}
bool FailAllocations::Fired() const {
    return g_faults.fired;
}

}  // namespace qvl::platform
