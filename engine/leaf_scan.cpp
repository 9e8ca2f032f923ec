/*
 * Walks a file's records in key order: Seek descends from the root and saves its place in each
 * index page, and NextLeaf climbs that path to find the following leaf. Both hand the leaf to
 * Settle, which loads an entry or moves on when none is left. Index pages are fetched again by
 * number on each climb, so the path holds no page pointers.
 */
#include "engine/leaf_scan.h"

#include <cstring>

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {

LeafScan::LeafScan(StoreFile& file) : file_(file), copy_(kRecordLimit) {}

LeafScan::~LeafScan() {
    LeaveLeaf();
}

void LeafScan::Pause() {
    LeaveLeaf();
    path_.clear();
}

void LeafScan::LeaveLeaf() {
    // The page object may be gone (a read after the walk's last call trimmed it, a damaged
    // entry destroyed it): only the walk's own leaf, still cached under its number, leaves.
    if (leaf_ != nullptr && ownLeaf_) {
        Page* cached = FindCachedPage(file_, leafNumber_);
        // A page that has become dirty or has cursors on it stays cached.
        if (cached == leaf_ && !cached->dirty && cached->cursors == nullptr) DestroyPage(cached);
    }
    leaf_ = nullptr;
    ownLeaf_ = false;
    treeRecord_ = nullptr;
}

Page* LeafScan::Child(Page& parent, uint32_t at, bool* fresh) {
    const int expected = parent.level - 1;
    const int32_t n = IndexChildAt(parent, at);
    // The cache is asked before the page is fetched, as only then does the answer tell whether the
    // walk brought it in.
    CheckChildNumber(file_, n);
    *fresh = FindCachedPage(file_, n) == nullptr;
    Page* page = GetSearchPage(file_, n);
    if (page->level != expected) RaiseCorruption(Site::kChildLevel);
    return page;
}

bool LeafScan::Seek(const uint8_t* key, uint32_t keyLength) {
    Pause();
    Page* page = RootPage(file_);
    bool fresh = false;
    while (page->level > 0) {
        // The entry whose range holds the key: the last one at or below it.
        const uint32_t above = PageBound(*page, key, keyLength, false);
        // A bound of 3 means entry 2; a bound of 0, with the key below every entry, still descends
        // through entry 0.
        const uint32_t at = above != 0 ? above - 1 : 0;
        path_.push_back({page->number, at});
        page = Child(*page, at, &fresh);
    }
    return Settle(page, fresh, PageBound(*page, key, keyLength, false));
}

bool LeafScan::Settle(Page* leaf, bool fresh, uint32_t at) {
    leaf_ = leaf;
    leafNumber_ = leaf->number;
    ownLeaf_ = fresh;
    count_ = PageRecordCount(*leaf);
    at_ = at;
    // Tree records are reached by stepping from the first one; for a compact leaf treeRecord_
    // stays null, which Next relies on.
    if (leaf->compact == nullptr && at < count_) {
        treeRecord_ = TreeFirst(leaf->tree);
        for (uint32_t i = 0; i < at; ++i) treeRecord_ = TreeSuccessor(treeRecord_);
    }
    return at_ < count_ ? Load() : NextLeaf();
}

bool LeafScan::Load() {
    if (leaf_->compact != nullptr) {
        const LeafEntryPieces e = CompactLeafEntry(*leaf_, at_);
        // The entry may lie in two pieces: with length 10 and headLength 3, the tail's 7 bytes go
        // to offset 3.
        if (e.headLength != 0) std::memcpy(copy_.data(), e.head, e.headLength);
        if (e.headLength < e.length)
            std::memcpy(copy_.data() + e.headLength, e.tail, e.length - e.headLength);
        length_ = e.length;
        keyLength_ = e.keyLength;
        bytes_ = copy_.data();
    } else {
        bytes_ = treeRecord_->Bytes();
        length_ = treeRecord_->length;
        keyLength_ = treeRecord_->keyLength;
    }
    return true;
}

bool LeafScan::Next() {
    if (leaf_ == nullptr) return false;
    ++at_;
    if (at_ >= count_) return NextLeaf();
    if (treeRecord_ != nullptr) treeRecord_ = TreeSuccessor(treeRecord_);
    return Load();
}

bool LeafScan::NextLeaf() {
    // This clears leaf_, so after the last leaf further calls to Next keep returning false.
    LeaveLeaf();
    for (size_t level = path_.size(); level-- > 0;) {
        Page* page = GetSearchPage(file_, path_[level].page);
        if (path_[level].at + 1 >= PageRecordCount(*page)) continue;
        ++path_[level].at;
        // Down the first entries to the leaf.
        for (size_t down = level;; ++down) {
            bool fresh = false;
            Page* child = Child(*page, path_[down].at, &fresh);
            if (child->level == 0) {
                path_.resize(down + 1);
                return Settle(child, fresh, 0);
            }
            // Below the index page that advanced, every level restarts at entry 0.
            const Step step{child->number, 0};
            if (down + 1 < path_.size())
                path_[down + 1] = step;
            else
                path_.push_back(step);
            page = child;
        }
    }
    path_.clear();
    return false;
}

}  // namespace qvl
