// The B-tree over pages: root access, lookups, insertion with splits and
// deletion with slot release.
#include "engine/btree.h"

#include <cstring>
#include <vector>

#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/qvl_assert.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

TreeRefreshFn g_refresh = nullptr;

inline uint32_t Estimate(const Record& r, const Page& page) {
    return RecordEstimate(r.length, page.level);
}

inline bool IsRoot(const StoreFile& file, const Page& page) {
    return page.number == file.header.rootPage;
}

// Puts rec into page's tree and accounts for it; no split check.
// The page owns rec once it is in the page's tree; a refused insertion frees it.
void PutIntoPage(Page& page, OwnedRecord rec) {
    TreeInsert(page.tree, rec.get(), page.file->nil);
    Record* r = rec.release();
    MarkDirty(page);
    page.sizeEstimate += Estimate(*r, page);
}

// An index entry for child: a key-only copy of its first key.
OwnedRecord IndexEntryFor(Page& child) {
    Record* first = TreeFirst(child.tree);
    OwnedRecord entry(CopyKey(*first));
    entry->child = child.number;
    return entry;
}

void InsertAtLevel(StoreFile& file, OwnedRecord rec, int level, const Record* previous,
                   bool apart = false, uint32_t runPrefix = 0, uint32_t groupPrefix = 0);

// True when `a` and `b` share their first `prefix` bytes (not 0).
bool SharePrefix(const Record& a, const Record& b, uint32_t prefix) {
    return prefix != 0 && a.keyLength >= prefix && b.keyLength >= prefix &&
           std::memcmp(a.Bytes(), b.Bytes(), prefix) == 0;
}

// True when every record of the page up to `inserted` shares its first
// `prefix` bytes (not 0) with it: the page holds nothing but a run of them.
bool PageHoldsRun(Record& inserted, uint32_t prefix) {
    if (prefix == 0) return false;
    Record* root = &inserted;
    while (root->parent != nullptr) root = root->parent;
    return SharePrefix(*TreeFirst(root), inserted, prefix);
}

// How many records from the page's end should start the new page instead of
// the page's upper half, when the insertion continues a run of ascending
// keys: either the page is the last of its level and `inserted` its last
// record, or the record before `inserted` in the page is the one the caller
// inserted before it (hint.previous), or without one `inserted` ends a run
// of records grouped by a prefix (hint.runPrefix or hint.groupPrefix) that
// the page holds alone up to it: the record after it, in the page or else
// the next page's first (looked up here, which may read pages; the page
// being split is dirty and stays), does not share the prefix. The records
// after `inserted` then move
// (records of the next key range that the run appends in front of, as a
// table's data records do in front of its statistics), when they are fewer
// than the records before it; with none after it, `inserted` itself moves.
// Either way the page keeps the run's records. A record inserted apart moves
// with every record after it, when any precede it. 0: divide at the tree root.
uint32_t AppendSplitCount(StoreFile& file, const SplitHint& hint) {
    Record* inserted = const_cast<Record*>(hint.inserted);
    if (inserted == nullptr || !inserted->InTree()) return 0;
    if (hint.apart && TreePredecessor(inserted) != nullptr) {
        // The record and those after it move.
        uint32_t moving = 1;
        for (Record* r = TreeSuccessor(inserted); r != nullptr; r = TreeSuccessor(r)) ++moving;
        return moving;
    }
    Record* after = TreeSuccessor(inserted);
    if (after == nullptr && hint.rightmost) return 1;
    if (hint.previous == nullptr && hint.runPrefix == 0 && hint.groupPrefix == 0) return 0;
    Record* before = TreePredecessor(inserted);
    if (before == nullptr) return 0;
    if (hint.previous != nullptr) {
        if (CompareKeys(*before, *hint.previous) != 0) return 0;
    } else {
        const Record* next = after;
        bool looked = after != nullptr;
        const auto endsRun = [&](uint32_t prefix) {
            if (!PageHoldsRun(*inserted, prefix)) return false;
            if (!looked) {
                next = NextRecord(file, *inserted);
                looked = true;
            }
            return next == nullptr || !SharePrefix(*next, *inserted, prefix);
        };
        if (!endsRun(hint.runPrefix) && !endsRun(hint.groupPrefix)) return 0;
    }
    if (after == nullptr) return 1;
    // The page's records before `inserted`: walk up its parent links.
    uint32_t preceding = inserted->left->count;
    for (const Record* n = inserted; n->parent != nullptr; n = n->parent) {
        if (n->parent->right == n) preceding += n->parent->left->count + 1;
    }
    uint32_t following = 0;
    for (; after != nullptr; after = TreeSuccessor(after)) {
        if (++following >= preceding) return 0;
    }
    return following;
}

// Divides page between itself and the (empty) page `right`, then files an
// index entry for `right` and checks both halves. An insertion that
// continues an ascending run moves only the records after it, or itself when
// it is the last (AppendSplitCount), so that pages filled by appends stay
// full. Otherwise the page's tree root divides it: the left subtree stays,
// the right subtree moves, and the root record joins the half with fewer
// records.
void SplitInto(StoreFile& file, Page& page, Page& right, const SplitHint& hint) {
    Record* nil = file.nil;
    const uint32_t total = TreeCount(page.tree);
    const uint32_t totalEstimate = page.sizeEstimate;
    const uint32_t moving = AppendSplitCount(file, hint);
    if (moving != 0) {
        uint32_t moved = 0;
        for (uint32_t i = 0; i < moving; ++i) {
            Record* last = TreeTakeLast(page.tree, nil);
            moved += Estimate(*last, right);
            TreeInsert(right.tree, last, nil);
        }
        page.sizeEstimate = totalEstimate - moved;
        right.sizeEstimate = kPageHeaderSize + moved;
    } else {
        Record* mid = page.tree;
        Record* left = mid->left;
        Record* rightTree = mid->right;
        const bool midGoesLeft = left->count < rightTree->count;
        if (left->count != 0) left->parent = nullptr;
        if (rightTree->count != 0) rightTree->parent = nullptr;
        mid->left = nil;
        mid->right = nil;
        mid->parent = nullptr;
        mid->count = 0;
        page.tree = left;
        right.tree = rightTree;
        // The tree root is the greatest key of the left half and the smallest
        // of the right one, so it lands at an end of its new tree.
        TreeInsert(midGoesLeft ? page.tree : right.tree, mid, nil);
        // Only the smaller half is summed: the page's estimate is exact (it
        // is recounted from the records whenever a page is decoded), so the
        // other half's follows from it.
        if (TreeCount(page.tree) <= TreeCount(right.tree)) {
            page.sizeEstimate = TreeSizeEstimate(page.tree, page.level);
            right.sizeEstimate = totalEstimate - (page.sizeEstimate - kPageHeaderSize);
        } else {
            right.sizeEstimate = TreeSizeEstimate(right.tree, right.level);
            page.sizeEstimate = totalEstimate - (right.sizeEstimate - kPageHeaderSize);
        }
    }
    // Every record is in one half, and neither half is empty.
    QVL_ASSERT(TreeCount(page.tree) + TreeCount(right.tree) == total);
    QVL_ASSERT(!TreeEmpty(page.tree) && !TreeEmpty(right.tree));
    // The entry for `right` continues the run at the level above when the
    // split did (it follows the page's own entry there).
    OwnedRecord entry = IndexEntryFor(right);
    OwnedRecord pageKey(CopyKey(*TreeFirst(page.tree)));
    InsertAtLevel(file, std::move(entry), page.level + 1, pageKey.get());
    // After the records behind the run's new record have moved, the page
    // may still be too large with it: it then moves on its own.
    SplitCheck(file, page, moving != 0 && !hint.apart ? &hint : nullptr);
    SplitCheck(file, right);
}

void Split(StoreFile& file, Page& page, const SplitHint& hint) {
    if (TreeCount(page.tree) < 2) RaiseCorruption(Site::kSplitTooFew);
    DetachCursors(page);
    Page* fresh = NewPage(file, NewTemporaryPageNumber(file));
    fresh->level = page.level;
    fresh->tree = file.nil;
    MarkDirty(page);
    MarkDirty(*fresh);
    if (IsRoot(file, page)) {
        // The root keeps its number: its content moves down into the new
        // page, which becomes the root's only child, and is then divided.
        fresh->tree = page.tree;
        fresh->sizeEstimate = page.sizeEstimate;
        page.tree = file.nil;
        page.level = static_cast<int8_t>(page.level + 1);
        page.sizeEstimate = kPageHeaderSize;
        PutIntoPage(page, IndexEntryFor(*fresh));
        Page* right = NewPage(file, NewTemporaryPageNumber(file));
        right->level = fresh->level;
        right->tree = file.nil;
        MarkDirty(*right);
        SplitInto(file, *fresh, *right, hint);
        return;
    }
    SplitInto(file, page, *fresh, hint);
}

// The page at the given level whose range holds key; *rightmost tells
// whether every entry taken on the way down was the last of its page.
Page* PageAtLevel(StoreFile& file, const Record& key, int level, bool* rightmost) {
    Page* page = RootPage(file);
    *rightmost = true;
    while (page->level > level) {
        Record* entry = TreeFloor(page->tree, key);
        // The leftmost entry has the empty key, so a floor always exists in a
        // sound file; a damaged one still descends somewhere.
        if (entry == nullptr) entry = TreeFirst(page->tree);
        if (entry == nullptr) break;
        *rightmost = *rightmost && TreeSuccessor(entry) == nullptr;
        page = ChildPage(file, *page, entry->child);
    }
    return page;
}

void InsertAtLevel(StoreFile& file, OwnedRecord rec, int level, const Record* previous, bool apart,
                   uint32_t runPrefix, uint32_t groupPrefix) {
    SplitHint hint{rec.get(),
                   previous,
                   false,
                   apart,
                   static_cast<uint16_t>(runPrefix),
                   static_cast<uint16_t>(groupPrefix)};
    Page& target = *PageAtLevel(file, *rec, level, &hint.rightmost);
    PutIntoPage(target, std::move(rec));
    SplitCheck(file, target, &hint);
}

// Removes a record from the subtree under page, at the given level, and
// returns it (not freed). `exact` names the very object to remove (an index
// entry of this page); when null, the record with key's key is removed.
Record* DeleteAtLevel(StoreFile& file, const Record& key, Record* exact, Page& page, int level) {
    if (page.level > level) {
        Record* entry = TreeFloor(page.tree, key);
        if (entry == nullptr) RaiseCorruption(Site::kDeleteMissing);
        Page* child = ChildPage(file, page, entry->child);
        Record* removed = DeleteAtLevel(file, key, exact, *child, level);
        if (TreeEmpty(child->tree)) {
            // The child object goes before its slot is released: releasing
            // moves another page into that number, and two cached objects
            // must never carry the same number.
            const int32_t n = child->number;
            DestroyPage(child);
            ReleaseSlot(file, n);
            FreeRecord(DeleteAtLevel(file, *entry, entry, page, page.level));
        } else if (CompareKeys(*TreeFirst(child->tree), *entry) > 0) {
            OwnedRecord replacement = IndexEntryFor(*child);
            const int childLevel = child->level;
            FreeRecord(DeleteAtLevel(file, *entry, entry, page, page.level));
            InsertAtLevel(file, std::move(replacement), childLevel + 1, nullptr);
        }
        return removed;
    }
    Record* victim = exact;
    if (victim == nullptr) {
        victim = TreeFind(page.tree, key);
        if (victim == nullptr) RaiseCorruption(Site::kDeleteMissing);
    }
    const uint32_t before = TreeCount(page.tree);
    TreeRemove(page.tree, victim, file.nil);
    QVL_ASSERT(!victim->InTree() && TreeCount(page.tree) == before - 1);
    MarkDirty(page);
    page.sizeEstimate -= Estimate(*victim, page);
    DetachCursors(page);
    return victim;
}

// The smallest record above key in the subtree under page, or null.
// Steps go on from the record found through its in-page successors, so the
// leaf is read as a tree (the index pages above it as a search reads them).
Record* NextBelow(StoreFile& file, Page& page, const uint8_t* key, uint32_t keyLength) {
    if (page.level == 0) return TreeAbove(page.tree, key, keyLength);
    // Read both entries (and the level) before descending: a page read may
    // trim this page.
    int32_t floorChild = 0, aboveChild = 0;
    const bool floor = IndexFloor(page, key, keyLength, &floorChild);
    const bool above = IndexAbove(page, key, keyLength, &aboveChild);
    const bool leaves = page.level == 1;
    const auto child = [&](int32_t n) -> Page& {
        return leaves ? *ChildPage(file, page, n) : *SearchChildPage(file, page, n);
    };
    if (floor) {
        if (Record* r = NextBelow(file, child(floorChild), key, keyLength)) return r;
    }
    if (!above) return nullptr;
    return NextBelow(file, child(aboveChild), key, keyLength);
}

}  // namespace

namespace {

// The child page read by `get`, checked to lie one level below its parent. The parent's level
// is read first: the child's read may trim the parent from the cache.
Page* CheckedChild(StoreFile& file, const Page& parent, int32_t child,
                   Page* (*get)(StoreFile&, int32_t)) {
    const int expected = parent.level - 1;
    CheckChildNumber(file, child);
    Page* page = get(file, child);
    if (page->level != expected) RaiseCorruption(Site::kChildLevel);
    return page;
}

}  // namespace

Page* ChildPage(StoreFile& file, const Page& parent, int32_t child) {
    return CheckedChild(file, parent, child, GetPage);
}

Page* SearchChildPage(StoreFile& file, const Page& parent, int32_t child) {
    return CheckedChild(file, parent, child, GetSearchPage);
}

bool InWriterMode(const StoreFile& file) {
    return file.presenceKind == kPresenceWriter;
}

TreeRefreshFn SetTreeRefresh(TreeRefreshFn fn) {
    const TreeRefreshFn old = g_refresh;
    g_refresh = fn;
    return old;
}

int TreeRefresh(StoreFile& file) {
    return g_refresh != nullptr ? g_refresh(file) : 0;
}

namespace {

// The root's page number after the header refresh (see RootPage).
int32_t RefreshedRoot(StoreFile& file) {
    if (TreeRefresh(file) != 0) RaiseCorruption(Site::kRootRefresh);
    if (file.header.changeCounter == 0) {
        // A file never committed: its root is the temporary page -1.
        file.header.changeCounter = 1;
        file.header.rootPage = -1;
        if (file.nextTemporaryPage > -1) file.nextTemporaryPage = -1;
    }
    return file.header.rootPage;
}

// The root as a search reads it: an index root may come compact, as the index pages below
// it do; a root that is a leaf comes as a tree when `treeLeaf` asks for one.
Page* SearchRoot(StoreFile& file, bool treeLeaf) {
    const int32_t n = RefreshedRoot(file);
    Page* page = GetSearchPage(file, n);
    if (treeLeaf && page->level == 0 && page->tree == nullptr) page = GetPage(file, n);
    return page;
}

}  // namespace

Page* RootPage(StoreFile& file) {
    return GetPage(file, RefreshedRoot(file));
}

namespace {

// The key bytes a search may use while it reads pages. A key record in no
// tree (the usual case) is the caller's and stays put; a record of a page
// tree may be freed by the first page read (which can trim its page), so its
// key is copied first.
class SearchKey {
  public:
    explicit SearchKey(const Record& key) {
        if (key.InTree()) {
            copy_.assign(key.Bytes(), key.Bytes() + key.keyLength);
            bytes_ = copy_.data();
        } else {
            bytes_ = key.Bytes();
        }
        length_ = key.keyLength;
    }
    const uint8_t* bytes() const { return bytes_; }
    uint32_t length() const { return length_; }

  private:
    std::vector<uint8_t> copy_;
    const uint8_t* bytes_;
    uint32_t length_;
};

}  // namespace

namespace {

// Descends to the leaf that would hold key: by floor, or strictly below
// when `below`; null when an index page has no such entry. The index pages
// come as a search reads them; the leaf too, unless `treeLeaf` asks for it
// as a tree (GetPage).
Page* DescendToLeaf(StoreFile& file, const uint8_t* key, uint32_t keyLength, bool below,
                    bool treeLeaf) {
    Page* page = SearchRoot(file, treeLeaf);
    while (page->level > 0) {
        int32_t child;
        const bool found = below ? IndexBelow(*page, key, keyLength, &child)
                                 : IndexFloor(*page, key, keyLength, &child);
        if (!found) return nullptr;
        page = treeLeaf && page->level == 1 ? ChildPage(file, *page, child)
                                            : SearchChildPage(file, *page, child);
    }
    return page;
}

}  // namespace

Page* TreeLeafFor(StoreFile& file, const uint8_t* key, uint32_t keyLength) {
    return DescendToLeaf(file, key, keyLength, false, true);
}

Record* FindExactInLeaf(StoreFile& file, const Record& keyRecord, Page** leaf) {
    const SearchKey key(keyRecord);
    *leaf = DescendToLeaf(file, key.bytes(), key.length(), false, true);
    return *leaf != nullptr ? TreeFind((*leaf)->tree, key.bytes(), key.length()) : nullptr;
}

// An exact lookup needs no neighbours of the record it finds: the leaf may
// stay compact.
Record* FindExact(StoreFile& file, const Record& keyRecord) {
    const SearchKey key(keyRecord);
    Page* leaf = DescendToLeaf(file, key.bytes(), key.length(), false, false);
    return leaf != nullptr ? LeafFind(*leaf, key.bytes(), key.length()) : nullptr;
}

bool FindExactData(StoreFile& file, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                   uint32_t capacity, uint32_t* dataLength) {
    // The key is the caller's, never a page's record: no copy is needed.
    Page* leaf = DescendToLeaf(file, key, keyLength, false, false);
    return leaf != nullptr && LeafFindData(*leaf, key, keyLength, to, capacity, dataLength);
}

// Steps go on backwards from the record found, so the leaf is a tree.
Record* FindPrevious(StoreFile& file, const Record& keyRecord) {
    const SearchKey key(keyRecord);
    Page* leaf = DescendToLeaf(file, key.bytes(), key.length(), true, true);
    if (leaf == nullptr) return nullptr;
    Record* r = TreeBelow(leaf->tree, key.bytes(), key.length());
    if (r == nullptr || r->keyLength == 0) return nullptr;
    return r;
}

Record* NextRecord(StoreFile& file, const Record& rec) {
    if (rec.InTree()) {
        if (Record* s = TreeSuccessor(const_cast<Record*>(&rec))) return s;
    }
    const SearchKey key(rec);
    return NextBelow(file, *SearchRoot(file, true), key.bytes(), key.length());
}

namespace {

// A page on the way from the root to a leaf and the position of the entry
// taken in it.
struct PathStep {
    int32_t page;
    uint32_t at;
};

// Counts records leaf by leaf for SkipRecords. Pages are held by number
// between reads (a read may trim any page) and fetched again when needed.
class Skipper {
  public:
    Skipper(StoreFile& file, const SearchKey& key, uint32_t prefixLength, bool backward)
        : file_(file), key_(key), prefixLength_(prefixLength), backward_(backward) {}

    Record* Run(uint32_t n, uint32_t* passed) {
        Page* leaf = Descend();
        if (leaf == nullptr) return nullptr;
        // Records on this side of the key: forward [from, count), backward
        // [0, from] (from = -1: none).
        int64_t from =
            backward_
                ? static_cast<int64_t>(PageBound(*leaf, key_.bytes(), key_.length(), true)) - 1
                : PageBound(*leaf, key_.bytes(), key_.length(), false);
        uint32_t left = n;
        for (;;) {
            const uint32_t records = PageRecordCount(*leaf);
            const uint32_t avail =
                backward_ ? static_cast<uint32_t>(from + 1) : records - static_cast<uint32_t>(from);
            if (left <= avail) return Within(leaf, from, left, passed);
            // The rest of this leaf falls short of the target: it is passed
            // over whole when all of it lies in the range, which a key at its
            // far side shows: the next leaf's first key (forward) or its own
            // first key (backward).
            const int32_t number = leaf->number;
            Page* next = nullptr;
            bool whole = false;
            if (backward_) {
                uint32_t length = 0;
                const uint8_t* first = avail != 0 ? PageKeyAt(*leaf, 0, &length) : nullptr;
                whole = avail == 0 || InRange(first, length);
                if (whole) next = Neighbour();
            } else {
                next = Neighbour();
                uint32_t length = 0;
                const uint8_t* first = next != nullptr && PageRecordCount(*next) != 0
                                           ? PageKeyAt(*next, 0, &length)
                                           : nullptr;
                whole = next != nullptr && (first == nullptr || InRange(first, length));
            }
            // The range ends in this leaf, or the file does. The reads since
            // may have trimmed the leaf: it is fetched again.
            if (!whole || next == nullptr)
                return Within(GetSearchPage(file_, number), from, left, passed);
            if (avail != 0) {
                *passed += avail;
                left -= avail;
                lastLeaf_ = number;
                lastAt_ = backward_ ? 0 : records - 1;
            }
            leaf = next;
            from = backward_ ? static_cast<int64_t>(PageRecordCount(*leaf)) - 1 : 0;
        }
    }

  private:
    bool InRange(const uint8_t* key, uint32_t length) const {
        return length != 0 && length >= prefixLength_ &&
               std::memcmp(key, key_.bytes(), prefixLength_) == 0;
    }

    // The leaf that holds the key, with the path to it; null when an index
    // page has no entry for it, as for the lookups.
    Page* Descend() {
        Page* page = RootPage(file_);
        while (page->level > 0) {
            const uint32_t b = PageBound(*page, key_.bytes(), key_.length(), false);
            if (b == 0) return nullptr;
            path_.push_back({page->number, b - 1});
            page = SearchChildPage(file_, *page, IndexChildAt(*page, b - 1));
        }
        return page;
    }

    // The leaf after (before) the one the path leads to, the path moved to it;
    // null at the end of the file.
    Page* Neighbour() {
        size_t level = path_.size();
        while (level > 0) {
            PathStep& step = path_[level - 1];
            Page* page = GetSearchPage(file_, step.page);
            if (backward_ ? step.at > 0 : step.at + 1 < PageRecordCount(*page)) {
                step.at += backward_ ? -1 : 1;
                break;
            }
            --level;
        }
        if (level == 0) return nullptr;
        Page* page = GetSearchPage(file_, path_[level - 1].page);
        for (size_t l = level; l <= path_.size(); ++l) {
            Page* child = SearchChildPage(file_, *page, IndexChildAt(*page, path_[l - 1].at));
            if (l == path_.size()) return child;
            const uint32_t records = PageRecordCount(*child);
            if (records == 0) return nullptr;  // an index page without entries ends the walk
            path_[l] = {child->number, backward_ ? records - 1 : 0};
            page = child;
        }
        return nullptr;  // not reached
    }

    // The target among the records of this leaf on this side of the key
    // (left <= what there are), or the last one in the range before it.
    Record* Within(Page* leaf, int64_t from, uint32_t left, uint32_t* passed) {
        const uint32_t records = PageRecordCount(*leaf);
        const uint32_t avail =
            backward_ ? static_cast<uint32_t>(from + 1) : records - static_cast<uint32_t>(from);
        const uint32_t reach = left < avail ? left : avail;
        const auto at = [&](uint32_t k) {  // the k-th record on from the key, k from 1
            return static_cast<uint32_t>(backward_ ? from - (k - 1) : from + (k - 1));
        };
        // The records in the range are the first m of them: find m.
        uint32_t lo = 0, hi = reach;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            uint32_t length = 0;
            const uint8_t* key = PageKeyAt(*leaf, at(mid), &length);
            if (InRange(key, length))
                lo = mid;
            else
                hi = mid - 1;
        }
        if (lo != 0) {
            *passed += lo;
            return LeafRecordAt(*leaf, at(lo));
        }
        if (*passed == 0) return nullptr;
        return LeafRecordAt(*GetSearchPage(file_, lastLeaf_), lastAt_);
    }

    StoreFile& file_;
    const SearchKey& key_;
    const uint32_t prefixLength_;
    const bool backward_;
    std::vector<PathStep> path_;
    int32_t lastLeaf_ = 0;  // where the last record counted lies, once *passed > 0
    uint32_t lastAt_ = 0;
};

}  // namespace

Record* SkipRecords(StoreFile& file, const Record& keyRecord, uint32_t n, bool backward,
                    uint32_t prefixLength, uint32_t* passed) {
    QVL_ASSERT(prefixLength <= keyRecord.keyLength);
    *passed = 0;
    if (n == 0) return nullptr;
    const SearchKey key(keyRecord);
    return Skipper(file, key, prefixLength, backward).Run(n, passed);
}

void InsertRecord(StoreFile& file, Record* rec) {
    // The file owns rec from here on, also when the insertion is refused
    // before rec reached a page.
    OwnedRecord owned(rec);
    if (!InWriterMode(file)) RaiseCorruption(Site::kInsertReaderMode);
    file.updateInProgress = true;
    InsertAtLevel(file, std::move(owned), 0, nullptr);
}

void InsertRecordAfter(StoreFile& file, Record* rec, const Record* previous, bool apart) {
    OwnedRecord owned(rec);
    if (!InWriterMode(file)) RaiseCorruption(Site::kInsertReaderMode);
    file.updateInProgress = true;
    InsertAtLevel(file, std::move(owned), 0, previous, apart);
}

void InsertRecordInRun(StoreFile& file, Record* rec, uint32_t runPrefix, uint32_t groupPrefix) {
    OwnedRecord owned(rec);
    if (!InWriterMode(file)) RaiseCorruption(Site::kInsertReaderMode);
    file.updateInProgress = true;
    InsertAtLevel(file, std::move(owned), 0, nullptr, false, runPrefix, groupPrefix);
}

bool InsertUnique(StoreFile& file, Record* rec, uint32_t groupPrefix) {
    OwnedRecord owned(rec);
    if (!InWriterMode(file)) RaiseCorruption(Site::kInsertReaderMode);
    SplitHint hint{owned.get(), nullptr, false, false, 0, static_cast<uint16_t>(groupPrefix)};
    Page& leaf = *PageAtLevel(file, *owned, 0, &hint.rightmost);
    // The insertion's own descent of the page finds a taken key, and then
    // nothing has changed.
    if (!TreeInsertIfAbsent(leaf.tree, owned.get(), file.nil)) return false;
    file.updateInProgress = true;
    Record* r = owned.release();
    MarkDirty(leaf);
    leaf.sizeEstimate += Estimate(*r, leaf);
    SplitCheck(file, leaf, &hint);
    return true;
}

void DeleteRecord(StoreFile& file, Record* rec) {
    if (!InWriterMode(file)) RaiseCorruption(Site::kDeleteReaderMode);
    // A record in no tree is in no page.
    if (!rec->InTree()) RaiseCorruption(Site::kDeleteMissing);
    file.updateInProgress = true;
    // rec is valid now, but every page read on the way down may trim clean
    // pages, rec's own among them (a cursor's page, say, that has not been
    // used for a while). So the descent works on a copy of the key and
    // removes the record it finds under that key at the leaf.
    const OwnedRecord key(CopyKey(*rec));
    FreeRecord(DeleteAtLevel(file, *key, nullptr, *RootPage(file), 0));
}

void SplitCheck(StoreFile& file, Page& page, const SplitHint* hint) {
    if (WouldSplit(page.sizeEstimate, TreeCount(page.tree)) ||
        (hint != nullptr && hint->apart && hint->inserted->InTree() &&
         TreePredecessor(const_cast<Record*>(hint->inserted)) != nullptr))
        Split(file, page, hint != nullptr ? *hint : SplitHint{});
}

}  // namespace qvl
