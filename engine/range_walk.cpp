#include "engine/range_walk.h"

#include <array>
#include <cstring>
#include <vector>

#include "engine/btree.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

class RangeWalk {
  public:
    RangeWalk(StoreFile& file, const uint8_t* from, uint32_t fromLength, uint32_t prefixLength,
              RangeVisitor& visitor)
        : file_(file),
          from_(from),
          fromLength_(fromLength),
          prefixLength_(prefixLength),
          visitor_(visitor) {}

    void Run() {
        Page* leaf = Descend();
        if (leaf == nullptr) return;
        bool first = true;
        while (leaf != nullptr) {
            const bool on =
                leaf->compact != nullptr ? CompactLeaf(*leaf, first) : TreeLeaf(*leaf, first);
            if (!on) return;
            first = false;
            leaf = NextLeaf();
        }
    }

  private:
    // A page on the way from the root to the leaf and the position of the entry taken in it.
    struct Step {
        int32_t page;
        uint32_t at;
    };

    // The leaf whose range holds `from`, with the path to it; null when an index page has no
    // entry for it (never in a sound file, whose leftmost entries have the empty key).
    Page* Descend() {
        Page* page = RootPage(file_);
        while (page->level > 0) {
            const uint32_t b = PageBound(*page, from_, fromLength_, false);
            if (b == 0) return nullptr;
            path_[depth_++] = {page->number, b - 1};
            page = SearchChildPage(file_, *page, IndexChildAt(*page, b - 1));
        }
        return page;
    }

    // The leaf after the one the path leads to, the path moved to it; null at the end of the
    // file, or when the range ends before it: an index entry's key is at or below every key
    // of its child's subtree, so an entry out of the range (above it, as every entry after
    // the one `from` descended by is above `from`) ends the walk without reading its child.
    // The pages on the path are fetched again by number: a read may have trimmed them.
    Page* NextLeaf() {
        uint32_t level = depth_;
        while (level > 0) {
            Step& step = path_[level - 1];
            Page* page = GetSearchPage(file_, step.page);
            if (step.at + 1 < PageRecordCount(*page)) {
                ++step.at;
                uint32_t keyLength = 0;
                const uint8_t* key = PageKeyAt(*page, step.at, &keyLength);
                if (!InRange(key, keyLength)) return nullptr;
                break;
            }
            --level;
        }
        if (level == 0) return nullptr;
        Page* page = GetSearchPage(file_, path_[level - 1].page);
        for (uint32_t l = level;; ++l) {
            Page* child = SearchChildPage(file_, *page, IndexChildAt(*page, path_[l - 1].at));
            if (l == depth_) return child;
            if (PageRecordCount(*child) == 0) return nullptr;  // an empty index page ends the walk
            path_[l] = {child->number, 0};
            page = child;
        }
    }

    bool InRange(const uint8_t* key, uint32_t keyLength) const {
        return keyLength >= prefixLength_ && std::memcmp(key, from_, prefixLength_) == 0;
    }

    // Visits the records of a compact leaf from `from` on (or from its first); false when the
    // range or the walk ended in it.
    bool CompactLeaf(Page& leaf, bool first) {
        const uint32_t count = PageRecordCount(leaf);
        for (uint32_t i = first ? PageBound(leaf, from_, fromLength_, true) : 0; i < count; ++i) {
            const LeafEntryPieces e = CompactLeafEntry(leaf, i);
            if (e.keyLength == 0) continue;  // the empty-key record is no record to its readers
            if (!InRange(e.head, e.keyLength)) return false;
            // The data follows the key: in the block, or partly in the head when the record
            // shares more than its key with the one before.
            const uint8_t* data;
            if (e.headLength == e.keyLength) {
                data = e.tail;
            } else if (e.headLength == e.length) {
                data = e.head + e.keyLength;
            } else {
                scratch_.resize(e.length - e.keyLength);
                const uint32_t inHead = e.headLength - e.keyLength;
                std::memcpy(scratch_.data(), e.head + e.keyLength, inHead);
                std::memcpy(scratch_.data() + inHead, e.tail, e.length - e.headLength);
                data = scratch_.data();
            }
            if (!visitor_.Visit(e.head, e.keyLength, data, e.length - e.keyLength)) return false;
        }
        return true;
    }

    // The same for a leaf that is a tree.
    bool TreeLeaf(Page& leaf, bool first) {
        Record* r = TreeFirst(leaf.tree);
        if (first) {
            r = TreeFloor(leaf.tree, from_, fromLength_);
            if (r == nullptr)
                r = TreeFirst(leaf.tree);
            else if (CompareKeys(r->Bytes(), r->keyLength, from_, fromLength_) < 0)
                r = TreeSuccessor(r);
        }
        for (; r != nullptr; r = TreeSuccessor(r)) {
            if (r->keyLength == 0) continue;
            if (!InRange(r->Bytes(), r->keyLength)) return false;
            if (!visitor_.Visit(r->Bytes(), r->keyLength, r->Data(), r->DataLength())) return false;
        }
        return true;
    }

    StoreFile& file_;
    const uint8_t* from_;
    const uint32_t fromLength_;
    const uint32_t prefixLength_;
    RangeVisitor& visitor_;
    // Levels are below 128 (a block's level byte above 127 is damage), and each step down
    // goes one level lower.
    std::array<Step, 128> path_;
    uint32_t depth_ = 0;
    std::vector<uint8_t> scratch_;  // a record's data that lies in two pieces
};

}  // namespace

void WalkRange(StoreFile& file, const uint8_t* from, uint32_t fromLength, uint32_t prefixLength,
               RangeVisitor& visitor) {
    RangeWalk(file, from, fromLength, prefixLength, visitor).Run();
}

}  // namespace qvl
