#include "engine/regions.h"

#include "engine/corruption.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {

int RegionAllocator::RegionOf(int32_t n) const {
    if (n < 0) return 0;
    for (int k = 1; k <= kMaxPageUnits; ++k) {
        if (Start(k) <= n && n < End(k)) return k;
    }
    RaiseCorruption(Site::kPageNoRegion);
}

int32_t RegionAllocator::Allocate(int k) {
    if (MakeRoomDown(k - 1, k)) {
        h_.regionStart[k] -= k;
        return static_cast<int32_t>(h_.regionStart[k]);
    }
    MakeRoomUp(k, k);
    const int32_t n = static_cast<int32_t>(h_.regionEnd[k]);
    h_.regionEnd[k] += k;
    return n;
}

bool RegionAllocator::MakeRoomDown(int j, uint32_t need) {
    if (j == 0) return false;
    const int64_t gap = Start(j + 1) - End(j);
    if (gap >= need) return true;
    const uint32_t deficit = static_cast<uint32_t>(need - gap);
    const uint32_t m = (deficit + j - 1) / j * j;
    if (!MakeRoomDown(j - 1, m)) return false;
    while (Start(j + 1) - End(j) < need) {
        // The last page of region j goes just below its first one; an empty
        // region only shifts.
        if (End(j) != Start(j)) {
            Move(static_cast<int32_t>(End(j) - j), static_cast<int32_t>(Start(j) - j));
        }
        h_.regionStart[j] -= j;
        h_.regionEnd[j] -= j;
    }
    return true;
}

void RegionAllocator::MakeRoomUp(int k, uint32_t need) {
    if (need > static_cast<uint32_t>(k)) RaiseCorruption(Site::kRegionRoom);
    if (k >= kMaxPageUnits) return;
    const int64_t gap = Start(k + 1) - End(k);
    if (gap >= need) return;
    const int j = k + 1;
    const uint32_t d = static_cast<uint32_t>(need - gap);
    if (End(j) - Start(j) <= j) {
        // At most one page: shift the whole region by the deficit.
        MakeRoomUp(j, d);
        if (End(j) != Start(j)) {
            Move(static_cast<int32_t>(Start(j)), static_cast<int32_t>(Start(j) + d));
        }
        h_.regionStart[j] += d;
        h_.regionEnd[j] += d;
    } else {
        // Rotate: the first page of region j moves past its last one.
        MakeRoomUp(j, j);
        Move(static_cast<int32_t>(Start(j)), static_cast<int32_t>(End(j)));
        h_.regionStart[j] += j;
        h_.regionEnd[j] += j;
    }
}

void RegionAllocator::ReleaseSlot(int32_t n) {
    const int k = RegionOf(n);
    if (k == 0) return;
    Move(static_cast<int32_t>(End(k) - k), n);
    h_.regionEnd[k] -= k;
}

void RegionAllocator::Relocate(int32_t n, int c) {
    const int k = RegionOf(n);
    if (k == c) return;
    if (k != 0) {
        const int32_t t = mover_.NewTemporaryNumber();
        Move(n, t);
        ReleaseSlot(n);
        n = t;
    }
    if (c != 0) Move(n, Allocate(c));
}

void RegionAllocator::Compact() {
    for (int i = 2; i <= kMaxPageUnits; ++i) {
        const int64_t size = End(i) - Start(i);
        if (size <= i) {
            if (size != 0) Move(static_cast<int32_t>(Start(i)), static_cast<int32_t>(End(i - 1)));
            h_.regionStart[i] = h_.regionEnd[i - 1];
            h_.regionEnd[i] = static_cast<uint32_t>(h_.regionStart[i] + size);
        } else {
            while (Start(i) - End(i - 1) >= i) {
                Move(static_cast<int32_t>(End(i) - i), static_cast<int32_t>(Start(i) - i));
                h_.regionStart[i] -= i;
                h_.regionEnd[i] -= i;
            }
        }
    }
}

bool RegionsOrdered(const FileHeader& h) {
    if (h.regionStart[0] != 0 || h.regionEnd[0] != 0) return false;
    for (int k = 1; k <= kMaxPageUnits; ++k) {
        if (h.regionStart[k] > h.regionEnd[k]) return false;
        if ((h.regionEnd[k] - h.regionStart[k]) % k != 0) return false;
        if (h.regionEnd[k - 1] > h.regionStart[k]) return false;
    }
    // Every page must lie below the lock area (beyond it its 32-bit offset
    // would wrap around to some other page).
    return h.regionEnd[kMaxPageUnits] <= kMaxRegionEnd;
}

// ---- The allocator on a StoreFile ----

namespace {

class StoreMover final : public PageMover {
  public:
    explicit StoreMover(StoreFile& file) : file_(file) {}
    void MovePage(int32_t from, int32_t to) override { qvl::MovePage(file_, from, to); }
    int32_t NewTemporaryNumber() override { return NewTemporaryPageNumber(file_); }

  private:
    StoreFile& file_;
};

}  // namespace

// The region found last is tried first (most pages of a file are of a few
// sizes), then the regions are searched binary: they lie in increasing order
// along the file and never overlap, so the region of n is the last one that
// starts at or below it, when n lies below its end. A number in no region
// goes the linear way, which raises.
int RegionOfPage(StoreFile& file, int32_t n) {
    const FileHeader& h = file.header;
    const auto holds = [&](int k) {
        return h.regionStart[k] <= static_cast<uint32_t>(n) &&
               static_cast<uint32_t>(n) < h.regionEnd[k];
    };
    if (n >= 0) {
        if (file.regionHint != 0 && holds(file.regionHint)) return file.regionHint;
        int lo = 1, hi = kMaxPageUnits;
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (h.regionStart[mid] <= static_cast<uint32_t>(n))
                lo = mid;
            else
                hi = mid - 1;
        }
        if (holds(lo)) {
            file.regionHint = lo;
            return lo;
        }
    }
    StoreMover mover(file);
    return RegionAllocator(file.header, mover).RegionOf(n);
}

int32_t AllocatePage(StoreFile& file, int k) {
    StoreMover mover(file);
    return RegionAllocator(file.header, mover).Allocate(k);
}

void ReleaseSlot(StoreFile& file, int32_t n) {
    StoreMover mover(file);
    RegionAllocator(file.header, mover).ReleaseSlot(n);
}

void RelocatePage(StoreFile& file, int32_t n, int c) {
    StoreMover mover(file);
    RegionAllocator(file.header, mover).Relocate(n, c);
}

void CompactRegions(StoreFile& file) {
    StoreMover mover(file);
    RegionAllocator(file.header, mover).Compact();
}

void MovePage(StoreFile& file, int32_t from, int32_t to) {
    if (from == to) return;
    Page* page = GetPage(file, from);
    MarkDirty(*page);
    RenumberPage(*page, to);
    if (from == file.header.rootPage) {
        file.header.rootPage = to;
        return;
    }
    // The parent is the index page whose floor entry for the moved page's
    // first key leads to it.
    Record* first = TreeFirst(page->tree);
    if (first == nullptr) RaiseCorruption(Site::kMovePageEmpty);
    const Record* key = first;
    int32_t n = file.header.rootPage;
    int level = 0x7FFF;
    for (;;) {
        Page* p = GetPage(file, n);
        // Levels fall by one per step down; a damaged tree must not loop.
        if (p->level == 0 || p->level >= level) RaiseCorruption(Site::kMoveParentLeaf);
        level = p->level;
        Record* entry = TreeFloor(p->tree, key->Bytes(), key->keyLength);
        if (entry == nullptr) RaiseCorruption(Site::kMoveParentLeaf);
        if (entry->child == from) {
            entry->child = to;
            MarkDirty(*p);
            return;
        }
        n = entry->child;
        CheckChildNumber(file, n);
    }
}

int32_t NewTemporaryPageNumber(StoreFile& file) {
    return --file.nextTemporaryPage;
}

}  // namespace qvl
