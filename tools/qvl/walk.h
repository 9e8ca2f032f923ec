// The walk over a whole file that info and check share: the header's regions, every page of
// the tree from the root down (read raw from its slot, or its logged image), and every leaf
// record in key order, with a finding for each broken invariant of the layout and the tree.
//
// Invariants checked here: the header's own fields; regions ordered, of whole pages, packed
// (no free gap below a region as large as one of its pages); the page area inside the file;
// each page in a region, reached once, its block at its home offset, its stored size filling
// its size class, compression used only when it saves a unit, padding of 0xB0, records
// decoding to the stored sizes and count; levels descending by one to the leaves; index
// entries key-only and equal to their child's first key; keys strictly ascending within and
// across pages; the empty-key record first; records below the length limit; and every region
// slot holding a reachable page.
//
// Thread-safety: one thread; works on one Snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/qvl/snapshot.h"

namespace qvl::tool {

struct Finding {
    int32_t page = -1;  // -1 when no page applies
    std::string key;    // hex, empty when no key applies
    std::string text;
    uint32_t site = 0;  // the engine's site code, 0 when none applies
};

std::string FormatFinding(const Finding& f);

struct WalkStats {
    uint32_t height = 0;                   // levels of the tree
    std::map<int, uint32_t> pagesAtLevel;  // level -> pages reached
    uint32_t compressedPages = 0;
    uint64_t bytesSaved = 0;   // page bytes compression saves (whole units)
    uint64_t recordBytes = 0;  // unabridged bytes of the pages reached
    uint32_t pagesReached = 0;
    uint32_t slotsUnreached = 0;  // region slots no page of the tree occupies
};

class LayoutWalk {
  public:
    using Sink = std::function<void(Finding)>;
    // Called for each leaf record in key order, with the page it is in.
    using RecordVisitor = std::function<void(const Rec&, int32_t page)>;

    LayoutWalk(Snapshot& s, Sink sink) : s_(s), sink_(std::move(sink)) {}
    void Run(const RecordVisitor& visit);
    const WalkStats& Stats() const { return stats_; }
    // True when part of the tree could not be read, so its records were not visited.
    bool Incomplete() const { return unreadable_; }

  private:
    void CheckHeader();
    void Descend(int32_t n, int expectedLevel, const Rec* entry, const RecordVisitor& visit,
                 int depth);
    void CheckSlots();
    void Report(int32_t page, const uint8_t* key, uint32_t keyLength, std::string text,
                uint32_t site = 0);

    Snapshot& s_;
    Sink sink_;
    WalkStats stats_;
    std::map<int32_t, bool> reached_;
    Bytes lastKey_;
    bool anyRecord_ = false;
    bool unreadable_ =
        false;  // some page could not be read: what follows from that is not reported
};

}  // namespace qvl::tool
