// Packing leaf pages: records moved into the leaf before them, emptied leaves dropped.
//
// Why this order is safe with the cache: a clean page may be trimmed by any page read, dirty
// pages never are. The parent is made dirty before its children are read, and a leaf is made
// dirty before the next one is read; a page that is still clean is only ever used right after
// its own read. A dropped leaf loses its index entry before its slot is released: releasing
// moves another page into that number and finds the moved page's parent by a descent from the
// root, which must not pass through the entry of a leaf that is gone.
#include "engine/page_merge.h"

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/page.h"
#include "engine/page_block.h"
#include "engine/page_cache.h"
#include "engine/qvl_assert.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

// Replaces the parent's entry `old` by one holding the new first key of `child`.
Record* Reenter(Page& parent, Record* old, Page& child) {
    Record*& root = parent.tree;
    TreeRemove(root, old, parent.file->nil);
    parent.sizeEstimate -= RecordEstimate(old->length, parent.level);
    FreeRecord(old);
    Record* entry = CopyKey(*TreeFirst(child.tree));
    entry->child = child.number;
    TreeInsert(root, entry, parent.file->nil);
    parent.sizeEstimate += RecordEstimate(entry->length, parent.level);
    return entry;
}

// A run of consecutive records of one leaf.
struct Run {
    const Record* first = nullptr;
    uint32_t count = 0;
};

// The units of the leaf block that would hold run x and then run y (with that size estimate).
uint32_t LeafUnits(Run x, Run y, uint32_t estimate) {
    BlockBuilder builder(0, x.count + y.count, estimate);
    for (const Run run : {x, y}) {
        const Record* r = run.first;
        for (uint32_t i = 0; i < run.count; ++i, r = TreeSuccessor(const_cast<Record*>(r)))
            builder.Add(r->Bytes(), r->length, r->keyLength);
    }
    return builder.Finish().length / kUnitSize;
}

// The units leaf p takes as it is now: its slot's class while it is as stored, else those of
// its block built anew.
uint32_t UnitsNow(StoreFile& file, const Page& p) {
    if (!p.dirty && p.number >= 0) return static_cast<uint32_t>(RegionOfPage(file, p.number));
    return LeafUnits({TreeFirst(p.tree), TreeCount(p.tree)}, {}, p.sizeEstimate);
}

// Packs the leaves under one parent (a dirty level-1 page). Records move only where that gives
// space back: the two leaves would take fewer 256-byte units afterwards. Pages are stored in
// whole units of their own size, so two half-full leaves usually take no more than the full
// one they would make, and rewriting them (and the pages the regions move to close the slots)
// would cost writes for nothing.
void PackChildren(StoreFile& file, Page& parent) {
    Record* nil = file.nil;
    DetachCursors(parent);
    Record* current = TreeFirst(parent.tree);
    while (current != nullptr) {
        Record* nextEntry = TreeSuccessor(current);
        if (nextEntry == nullptr) return;
        // Does the next leaf's first record fit into this one at all?
        Page* a = ChildPage(file, parent, current->child);
        const uint32_t aEstimate = a->sizeEstimate;
        const uint32_t aRecords = TreeCount(a->tree);
        Page* b = ChildPage(file, parent, nextEntry->child);
        const Record* bFirst = TreeFirst(b->tree);
        if (bFirst == nullptr ||
            WouldSplit(aEstimate + RecordEstimate(bFirst->length, 0), aRecords + 1)) {
            current = nextEntry;
            continue;
        }
        // What this leaf would take, and whether the two leaves then take fewer units. Both
        // pages were read last, so neither is trimmed by the other's read; should the cache
        // have let one go after all, nothing moves.
        a = ChildPage(file, parent, current->child);
        if (FindCachedPage(file, nextEntry->child) != b) {
            current = nextEntry;
            continue;
        }
        uint32_t taken = 0, takenEstimate = 0;
        const uint32_t bRecords = TreeCount(b->tree);
        const Record* rest = bFirst;
        for (; taken < bRecords; rest = TreeSuccessor(const_cast<Record*>(rest))) {
            const uint32_t e = RecordEstimate(rest->length, 0);
            if (WouldSplit(aEstimate + takenEstimate + e, aRecords + taken + 1)) break;
            takenEstimate += e;
            ++taken;
        }
        const uint32_t before = UnitsNow(file, *a) + UnitsNow(file, *b);
        const uint32_t after =
            LeafUnits({TreeFirst(a->tree), aRecords}, {bFirst, taken}, aEstimate + takenEstimate) +
            (taken < bRecords
                 ? LeafUnits({rest, bRecords - taken}, {}, b->sizeEstimate - takenEstimate)
                 : 0);
        // Equal units still pay when the next leaf empties and this one keeps room for more:
        // the leaves after it may then go too.
        const bool emptied = taken == bRecords;
        const Record* bLast = TreeLast(b->tree);
        const bool room =
            emptied && !WouldSplit(aEstimate + takenEstimate + RecordEstimate(bLast->length, 0),
                                   aRecords + taken + 1);
        if (after > before || (after == before && !room)) {
            current = nextEntry;
            continue;
        }
        MarkDirty(*a);
        b = ChildPage(file, parent, nextEntry->child);
        MarkDirty(*b);
        DetachCursors(*a);
        DetachCursors(*b);
        for (; taken != 0; --taken) {
            Record* r = TreeFirst(b->tree);
            const uint32_t e = RecordEstimate(r->length, 0);
            TreeRemove(b->tree, r, nil);
            b->sizeEstimate -= e;
            // Every key of the next leaf is above every key of this one.
            TreeInsert(a->tree, r, nil);
            a->sizeEstimate += e;
        }
        if (!TreeEmpty(b->tree)) {
            current = Reenter(parent, nextEntry, *b);
            continue;
        }
        const int32_t n = b->number;
        TreeRemove(parent.tree, nextEntry, nil);
        parent.sizeEstimate -= RecordEstimate(nextEntry->length, parent.level);
        FreeRecord(nextEntry);
        DestroyPage(b);
        ReleaseSlot(file, n);
        // The same leaf goes on taking records from the one after.
    }
}

}  // namespace

bool MergeSparseLeaves(StoreFile& file, std::vector<uint8_t>* resume, uint32_t dirtyLimit) {
    for (;;) {
        Page* page = RootPage(file);
        if (page->level == 0) return false;
        MarkDirty(*page);
        while (page->level > 1) {
            Record* entry = TreeFloor(page->tree, resume->data(), uint32_t(resume->size()));
            if (entry == nullptr) entry = TreeFirst(page->tree);
            page = ChildPage(file, *page, entry->child);
            MarkDirty(*page);
        }
        Page& parent = *page;
        PackChildren(file, parent);

        // Where the next parent begins: the record after this parent's last leaf.
        Page* last = ChildPage(file, parent, TreeLast(parent.tree)->child);
        OwnedRecord lastKey(CopyKey(*TreeLast(last->tree)));
        SplitCheck(file, parent);  // new first keys may have made its entries longer
        const Record* next = NextRecord(file, *lastKey);
        if (next == nullptr) return false;
        resume->assign(next->Bytes(), next->Bytes() + next->keyLength);
        if (file.dirtyCount >= dirtyLimit) return true;
    }
}

}  // namespace qvl
