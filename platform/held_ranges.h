// The byte ranges one handle holds locked, so that both platforms give the same answers to a
// second lock of an overlapping range (refused) and to an unlock of a range not held exactly
// as it was locked (refused, the held locks stay). Not thread-safe: the owning File guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qvl::platform {

class HeldRanges {
  public:
    bool Overlaps(uint32_t offset, uint32_t length) const {
        const uint64_t end = uint64_t{offset} + length;
        return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
            return offset < uint64_t{r.offset} + r.length && r.offset < end;
        });
    }
    void Add(uint32_t offset, uint32_t length) { ranges_.push_back({offset, length}); }
    // Removes the range exactly as added; false when it is not held.
    bool Remove(uint32_t offset, uint32_t length) {
        auto it = std::find_if(ranges_.begin(), ranges_.end(), [&](const Range& r) {
            return r.offset == offset && r.length == length;
        });
        if (it == ranges_.end()) return false;
        ranges_.erase(it);
        return true;
    }

  private:
    struct Range {
        uint32_t offset;
        uint32_t length;
    };
    std::vector<Range> ranges_;
};

}  // namespace qvl::platform
