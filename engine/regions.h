// The size-class regions of the page area and the allocator that places and
// moves pages in them.
//
// Region k (1..59) holds pages of exactly k units, packed in the unit range
// [start[k], end[k]) of the header; regions lie in increasing k along the
// file with free space only between them (end[k-1] <= start[k]). Region 0 is
// the fixed, empty lower boundary at unit 0. A page moves whenever its class
// changes or room is made for a neighbour; every move goes through the
// PageMover, which for a StoreFile renumbers the cached page and makes its
// parent's child number (or the header's root) follow it.
//
// Failures are fatal corruption errors: 1735 (page number in no region),
// 1781 (a region asked for more room than one of its pages), and from the
// StoreFile mover 1891 (moved page without records) and 1894 (no parent
// entry above a leaf), 1143 (header refresh failed before truncation).
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

#include "engine/file_header.h"

namespace qvl {

struct StoreFile;

// What the region arithmetic needs from the pages themselves.
class PageMover {
  public:
    virtual ~PageMover() = default;
    // The page numbered `from` is now numbered `to`. Never called with from == to.
    virtual void MovePage(int32_t from, int32_t to) = 0;
    // A fresh temporary (negative) page number.
    virtual int32_t NewTemporaryNumber() = 0;
};

// Region arithmetic on a header's bounds; it moves pages only through the
// mover. REQUIRES: the header's regions are ordered (RegionsOrdered).
class RegionAllocator {
  public:
    RegionAllocator(FileHeader& header, PageMover& mover) : h_(header), mover_(mover) {}

    // The class of page n: 0 for a temporary number, else the k whose
    // region holds n; 1735 when none does.
    int RegionOf(int32_t n) const;

    // A free slot of class k, now counted in region k. REQUIRES: 1 <= k <= 59.
    int32_t Allocate(int k);

    // True when at least `need` free units now lie between regions j and
    // j+1, regions j and below having moved down.
    bool MakeRoomDown(int j, uint32_t need);

    // Afterwards at least `need` free units lie between regions k and k+1,
    // regions above k having moved up. need > k raises 1781.
    void MakeRoomUp(int k, uint32_t need);

    // Closes the hole page n leaves: the region's last page moves into it.
    // Nothing for a temporary number.
    void ReleaseSlot(int32_t n);

    // Moves page n to class c (0: out of every region, to a temporary
    // number). Nothing when it is in class c already.
    void Relocate(int32_t n, int c);

    // Closes gaps: regions 2..59 move down until no gap below one of them is
    // as large as one of its pages. Region 1 never moves.
    void Compact();

  private:
    void Move(int32_t from, int32_t to) {
        if (from != to) mover_.MovePage(from, to);
    }
    // Signed distances: a damaged header must not turn a gap into a huge one.
    int64_t Start(int k) const { return h_.regionStart[k]; }
    int64_t End(int k) const { return h_.regionEnd[k]; }

    FileHeader& h_;
    PageMover& mover_;
};

// The highest region end: the page area's last unit still lies below the
// lock area at 0x80000000 (512 + 256 * end <= 0x7FFFFFFF).
inline constexpr uint32_t kMaxRegionEnd = (0x7FFFFFFFu - kHeaderSize) / kUnitSize;

// True when region 0 is empty at unit 0, every region is no longer than
// start..end, holds whole pages, end[k-1] <= start[k], and the last region
// ends by kMaxRegionEnd. A header that fails this must not be allocated in:
// the header refresh and the private open raise 1736 for one read from the
// file, and the recovery takes a logged one as a broken log.
bool RegionsOrdered(const FileHeader& h);

// The allocator on a StoreFile (pages moved through its cache).
int RegionOfPage(StoreFile& file, int32_t n);
int32_t AllocatePage(StoreFile& file, int k);
void ReleaseSlot(StoreFile& file, int32_t n);
void RelocatePage(StoreFile& file, int32_t n, int c);
void CompactRegions(StoreFile& file);

// Move page: renumbers page `from` (loading it when needed, marking it
// dirty) and makes the header's root or its parent's child number follow.
void MovePage(StoreFile& file, int32_t from, int32_t to);

// The next temporary page number (-1, -2, ... per StoreFile).
int32_t NewTemporaryPageNumber(StoreFile& file);

}  // namespace qvl
