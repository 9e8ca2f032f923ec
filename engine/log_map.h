// The commit log map of one StoreFile: where the logged image of a block lies.
//
// Recovery walks an unfinished commit's log (the blocks between the header's
// log start and log end) and records, for every block, its home offset and
// the offset of its image in the log. While a process reads a file whose
// commit is pending (reader mode, rolled forward), every page load and the
// header read look their home offset up here: a logged block is read from
// its log image, anything else from its home. A home offset that appears
// twice maps to the later image, which is the one the commit wrote last.
//
// Ownership: the StoreFile owns its LogMap by value. Discarding the page
// cache empties it (a map is only valid for the header it was built from).
//
// Thread-safety: none; one operation at a time per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace qvl {

class LogMap {
  public:
    LogMap() = default;
    LogMap(const LogMap&) = delete;
    LogMap& operator=(const LogMap&) = delete;

    void Add(uint32_t homeOffset, uint32_t logOffset) { map_[homeOffset] = logOffset; }

    // The offset to read the block of `homeOffset` from: its log image when
    // it has one, else the home offset itself.
    uint32_t Lookup(uint32_t homeOffset) const {
        auto it = map_.find(homeOffset);
        return it == map_.end() ? homeOffset : it->second;
    }
    bool Contains(uint32_t homeOffset) const { return map_.count(homeOffset) != 0; }

    bool Empty() const { return map_.empty(); }
    size_t Size() const { return map_.size(); }
    void Clear() { map_.clear(); }

  private:
    std::unordered_map<uint32_t, uint32_t> map_;
};

}  // namespace qvl
