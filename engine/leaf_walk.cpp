#include "engine/leaf_walk.h"

#include <cstring>

#include "engine/btree.h"
#include "engine/page.h"
#include "engine/page_block.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

// The position of a record in its page tree: the records before it, counted from the subtree
// sizes on its way up to the root (the sentinel's count is 0).
uint32_t RankOf(const Record* r) {
    uint32_t rank = r->left->count;
    for (const Record* c = r; c->parent != nullptr; c = c->parent)
        if (c == c->parent->right) rank += c->parent->left->count + 1;
    return rank;
}

// Record i of a page tree, found down the subtree sizes. REQUIRES: i < TreeCount(root).
Record* RecordAt(Record* root, uint32_t i) {
    Record* n = root;
    for (;;) {
        const uint32_t before = n->left->count;
        if (i == before) return n;
        if (i < before) {
            n = n->left;
        } else {
            i -= before + 1;
            n = n->right;
        }
    }
}

// The first entry of a page above the key (or equal to it too, with equalToo). A page cached as
// a tree is searched, not walked: the root page, which every walk passes, is one.
uint32_t Bound(Page& page, const uint8_t* key, uint32_t keyLength, bool equalToo) {
    if (page.compact != nullptr) return PageBound(page, key, keyLength, equalToo);
    const Record* r =
        equalToo ? TreeBelow(page.tree, key, keyLength) : TreeFloor(page.tree, key, keyLength);
    return r != nullptr ? RankOf(r) + 1 : 0;
}

int32_t ChildAt(Page& page, uint32_t i) {
    return page.compact != nullptr ? IndexChildAt(page, i) : RecordAt(page.tree, i)->child;
}

const uint8_t* KeyAt(Page& page, uint32_t i, uint32_t* keyLength) {
    if (page.compact != nullptr) return PageKeyAt(page, i, keyLength);
    const Record* r = RecordAt(page.tree, i);
    *keyLength = r->keyLength;
    return r->Bytes();
}

}  // namespace

LeafWalk::LeafWalk(StoreFile& file, Passed passed) : file_(file), passed_(passed) {}

LeafWalk::~LeafWalk() {
    LeaveLeaf();
}

void LeafWalk::Pause() {
    End();
}

bool LeafWalk::End() {
    LeaveLeaf();
    depth_ = 0;
    return false;
}

void LeafWalk::LeaveLeaf() {
    // The page object may be gone (a read after the walk's last call trimmed it, a damaged
    // entry destroyed it): only the walk's own leaf, still cached under its number, leaves.
    if (leaf_ != nullptr && ownLeaf_) {
        Page* cached = FindCachedPage(file_, leafNumber_);
        if (cached == leaf_ && !cached->dirty && cached->cursors == nullptr) DestroyPage(cached);
    }
    leaf_ = nullptr;
    ownLeaf_ = false;
    treeRecord_ = nullptr;
    scanning_ = loaded_ = lastInRange_ = false;
}

Page* LeafWalk::Child(Page& parent, uint32_t at, bool* fresh) {
    const int32_t n = ChildAt(parent, at);
    *fresh = passed_ == Passed::kLeave && parent.level == 1 && FindCachedPage(file_, n) == nullptr;
    return SearchChildPage(file_, parent, n);
}

bool LeafWalk::InRange(const uint8_t* key, uint32_t keyLength) const {
    return keyLength >= prefix_.size() && std::memcmp(key, prefix_.data(), prefix_.size()) == 0;
}

bool LeafWalk::Seek(const uint8_t* key, uint32_t keyLength, bool orEqual, uint32_t prefixLength) {
    End();
    prefix_.assign(reinterpret_cast<const char*>(key), prefixLength);
    Page* page = RootPage(file_);
    bool fresh = false;
    while (page->level > 0) {
        if (PageRecordCount(*page) == 0) return End();  // no entry leads anywhere
        // The entry whose range holds the key: the last one at or below it (the first in a
        // sound file's leftmost pages, whose first entries have the empty key).
        const uint32_t above = Bound(*page, key, keyLength, false);
        const uint32_t at = above != 0 ? above - 1 : 0;
        path_[depth_++] = {page->number, at};
        page = Child(*page, at, &fresh);
    }
    Enter(page, fresh);
    if (scanning_) {
        // The entries come in order: those below the key are passed. Each new key is weighed
        // by where it parts from the key before: before the bytes that one shares with the key
        // it is above the key, after them as the one before; only there are bytes compared.
        uint32_t match = 0;
        for (; at_ < count_; ++at_) {
            const bool before = scanning_ && at_ != 0;
            Load();
            bool past;
            if (!before || !scanning_) {
                match = 0;
                past = Past(key, keyLength, orEqual, &match);
            } else if (scan_.diverges != match) {
                past = scan_.diverges < match;
            } else {
                past = Past(key, keyLength, orEqual, &match);
            }
            if (past) {
                loaded_ = true;
                break;
            }
        }
    } else {
        at_ = Bound(*page, key, keyLength, orEqual);
        if (page->compact == nullptr)
            treeRecord_ = at_ < count_ ? RecordAt(page->tree, at_) : nullptr;
    }
    return Settle();
}

bool LeafWalk::Next() {
    if (leaf_ == nullptr) return false;
    ++at_;
    if (treeRecord_ != nullptr) treeRecord_ = TreeSuccessor(treeRecord_);
    return Settle();
}

void LeafWalk::Enter(Page* leaf, bool fresh) {
    leaf_ = leaf;
    leafNumber_ = leaf->number;
    ownLeaf_ = fresh;
    count_ = PageRecordCount(*leaf);
    at_ = 0;
    treeRecord_ = leaf->compact == nullptr ? TreeFirst(leaf->tree) : nullptr;
    loaded_ = lastInRange_ = false;
    const Block* block = CompactLeafBlock(*leaf);
    scanning_ = block != nullptr;
    if (scanning_) {
        scan_.next = block->bytes.get() + BlockHeaderLength(0, count_);
        scan_.end = block->bytes.get() + block->length;
        scan_.length = scan_.keyLength = 0;
    }
}

bool LeafWalk::Past(const uint8_t* key, uint32_t keyLength, bool orEqual, uint32_t* match) const {
    const uint32_t n = keyLength_ < keyLength ? keyLength_ : keyLength;
    uint32_t j = *match;
    while (j < n && key_[j] == key[j]) ++j;
    *match = j;
    if (j < n) return key_[j] > key[j];
    return keyLength_ > keyLength || (keyLength_ == keyLength && orEqual);
}

bool LeafWalk::Settle() {
    for (;;) {
        for (; at_ < count_; ++at_) {
            if (!loaded_) Load();
            loaded_ = false;
            if (keyLength_ != 0) {
                // A record that shares the range's prefix with the record before, which was in
                // the range, is in it too.
                lastInRange_ = (lastInRange_ && scanning_ && scan_.shared >= prefix_.size()) ||
                               InRange(key_, keyLength_);
                return lastInRange_ || End();
            }
            if (treeRecord_ != nullptr) treeRecord_ = TreeSuccessor(treeRecord_);
        }
        if (!NextLeaf()) return false;
    }
}

void LeafWalk::Load() {
    if (scanning_) {
        if (ScanEntry()) return;
        // The page's decoding takes over, from its first entry on.
        scanning_ = false;
    }
    if (treeRecord_ != nullptr) {
        key_ = treeRecord_->Bytes();
        keyLength_ = treeRecord_->keyLength;
        data_ = treeRecord_->Data();
        dataLength_ = treeRecord_->DataLength();
        return;
    }
    const LeafEntryPieces e = CompactLeafEntry(*leaf_, at_);
    key_ = e.head;
    keyLength_ = e.keyLength;
    dataLength_ = e.length - e.keyLength;
    // The data follows the key: in the block, or partly in the head when the record shares
    // more than its key with the one before.
    if (e.headLength == e.keyLength) {
        data_ = e.tail;
    } else if (e.headLength == e.length) {
        data_ = e.head + e.keyLength;
    } else {
        scratch_.resize(dataLength_);
        const uint32_t inHead = e.headLength - e.keyLength;
        std::memcpy(scratch_.data(), e.head + e.keyLength, inHead);
        std::memcpy(scratch_.data() + inHead, e.tail, e.length - e.headLength);
        data_ = scratch_.data();
    }
}

bool LeafWalk::ScanEntry() {
    Scan& s = scan_;
    const uint8_t* p = s.next;
    const uint8_t* const end = s.end;
    if (p >= end) return false;
    const uint32_t flags = *p++;
    const uint32_t shared = flags & kEntrySharedMask;
    const uint32_t before = s.keyLength;  // 0 before the first entry
    uint32_t length = s.length, keyLength = s.keyLength;
    // The first entry carries both words; a missing word repeats the one before.
    if (at_ == 0 &&
        (flags & (kEntryHasLength | kEntryHasKeyLength)) != (kEntryHasLength | kEntryHasKeyLength))
        return false;
    if (!ReadEntryWords(p, end, flags, length, keyLength)) return false;
    // A prefix within both keys (so none before the first entry), the bytes after it in the
    // block.
    if (keyLength > length || length >= kRecordLimit || keyLength > Scan::kKeyMax ||
        shared > keyLength || shared > before || static_cast<uint32_t>(end - p) < length - shared)
        return false;
    // Keys rise strictly: compared after the prefix, which is equal by construction.
    uint32_t d = shared;
    if (at_ != 0) {
        const uint32_t common = keyLength < before ? keyLength : before;
        while (d < common && p[d - shared] == s.key[d]) ++d;
        if (d < common ? p[d - shared] < s.key[d] : keyLength <= before) return false;
    }
    const uint32_t rest = keyLength - shared;
    if (rest <= 16 && end - p >= 16)
        Copy16(s.key + shared, p);
    else
        std::memcpy(s.key + shared, p, rest);
    s.next = p + (length - shared);
    // The last entry ends where the block ends.
    if (at_ + 1 == count_ && s.next != end) return false;
    s.length = length;
    s.keyLength = keyLength;
    s.shared = shared;
    s.diverges = d;
    key_ = s.key;
    keyLength_ = keyLength;
    data_ = p + rest;
    dataLength_ = length - keyLength;
    return true;
}

bool LeafWalk::NextLeaf() {
    LeaveLeaf();
    // The pages on the path are fetched again by number: a read may have trimmed them.
    uint32_t level = depth_;
    Page* page = nullptr;
    for (; level > 0; --level) {
        Step& step = path_[level - 1];
        page = GetSearchPage(file_, step.page);
        if (step.at + 1 < PageRecordCount(*page)) {
            ++step.at;
            // Every entry after the one the walk descended by is above the key it sought, so
            // one out of the range ends the walk without reading its child.
            if (!prefix_.empty()) {
                uint32_t keyLength = 0;
                const uint8_t* key = KeyAt(*page, step.at, &keyLength);
                if (!InRange(key, keyLength)) return End();
            }
            break;
        }
    }
    if (level == 0) return End();
    // Down the first entries to the leaf.
    for (uint32_t l = level;; ++l) {
        bool fresh = false;
        Page* child = Child(*page, path_[l - 1].at, &fresh);
        if (l == depth_) {
            Enter(child, fresh);
            return true;
        }
        if (PageRecordCount(*child) == 0) return End();  // an empty index page ends the walk
        path_[l] = {child->number, 0};
        page = child;
    }
}

}  // namespace qvl
