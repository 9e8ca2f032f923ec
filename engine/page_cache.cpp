#include "engine/page_cache.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "engine/block_writer.h"
#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

// The compact form of an index page: the header, then `count` entries in key
// order, then the record bytes the entries point into, all one allocation.
struct IndexEntries {
    struct Entry {
        uint32_t offset;  // of the record's bytes, from bytes()
        uint16_t length;
        uint16_t keyLength;
        int32_t child;
    };
    uint32_t count;

    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(entries() + count); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(entries() + count); }
};
static_assert(sizeof(IndexEntries) % alignof(IndexEntries::Entry) == 0);

namespace {

uint32_t Bucket(int32_t n) {
    return static_cast<uint32_t>(n) % kHashBuckets;
}

// ---- Rings: circular lists through ringNext / ringPrev. ----

void RingAppend(Page*& head, Page* p) {
    if (head == nullptr) {
        head = p->ringNext = p->ringPrev = p;
        return;
    }
    Page* tail = head->ringPrev;
    p->ringPrev = tail;
    p->ringNext = head;
    tail->ringNext = p;
    head->ringPrev = p;
}

void RingRemove(Page*& head, Page* p) {
    if (p->ringNext == p) {
        head = nullptr;
    } else {
        p->ringPrev->ringNext = p->ringNext;
        p->ringNext->ringPrev = p->ringPrev;
        if (head == p) head = p->ringNext;
    }
    p->ringNext = p->ringPrev = nullptr;
}

// Joining the clean ring is a use: it raises the access clock.
void AddClean(StoreFile& f, Page* p) {
    RingAppend(f.cleanHead, p);
    ++f.cleanCount;
    p->lastUse = ++f.clock;
}

void RemoveFromRing(StoreFile& f, Page* p) {
    if (p->ringNext == nullptr) return;
    if (p->dirty) {
        RingRemove(f.dirtyHead, p);
        --f.dirtyCount;
    } else {
        RingRemove(f.cleanHead, p);
        --f.cleanCount;
    }
}

void HashInsert(StoreFile& f, Page* p) {
    Page*& head = f.hash[Bucket(p->number)];
    p->hashNext = head;
    head = p;
}

void HashRemove(StoreFile& f, Page* p) {
    for (Page** link = &f.hash[Bucket(p->number)]; *link != nullptr; link = &(*link)->hashNext) {
        if (*link == p) {
            *link = p->hashNext;
            p->hashNext = nullptr;
            return;
        }
    }
}

// A new page object in the hash (not yet in a ring), created now.
Page* MakePage(StoreFile& f, int32_t n) {
    Page* p = new Page;
    p->file = &f;
    p->number = n;
    p->sizeEstimate = kPageHeaderSize;
    p->created = f.clock;
    HashInsert(f, p);
    return p;
}

// Destroys the least recently used clean pages as the trim rule says.
void TrimCleanRing(StoreFile& f) {
    while (f.cleanCount >= kCleanKeep) {
        Page* head = f.cleanHead;
        if (f.cleanCount < kCleanMax) {
            // Idle long relative to its age per page of the ring.
            const uint32_t idle = f.clock - head->lastUse;
            const uint32_t share = (f.clock - head->created) / f.cleanCount;
            if (static_cast<int32_t>(idle) < static_cast<int32_t>(4 * share)) break;
        }
        DestroyPage(head);
    }
}

void LoadPage(StoreFile& f, Page& page, bool compactIndex) {
    const int k = RegionOfPage(f, page.number);
    Block raw;
    raw.length = static_cast<uint32_t>(k) * kUnitSize;
    raw.bytes.reset(new uint8_t[raw.length]);
    f.os.ReadExactly(f.logMap.Lookup(PageOffset(page.number)), raw.bytes.get(), raw.length);
    const Block full = UnpackBlock(std::move(raw), static_cast<uint32_t>(k));
    if (compactIndex)
        DecodeIntoPageCompact(page, full);
    else
        DecodeIntoPage(page, full);
}

void FreeCompact(Page& page) {
    std::free(page.compact);
    page.compact = nullptr;
}

// Turns a compact index page into its record tree (the same tree a full
// decode builds). On failure the page stays compact.
void ExpandCompact(Page& page) {
    const IndexEntries& c = *page.compact;
    const IndexEntries::Entry* e = c.entries();
    size_t total = 0;
    for (uint32_t i = 0; i < c.count; ++i) total += RecordFootprint(e[i].length);
    std::vector<Record*> records;
    records.reserve(c.count);
    RecordArena arena(total);
    try {
        for (uint32_t i = 0; i < c.count; ++i) {
            Record* r = arena.New(e[i].keyLength, e[i].length - e[i].keyLength);
            std::memcpy(r->Bytes(), c.bytes() + e[i].offset, e[i].length);
            r->child = e[i].child;
            records.push_back(r);
        }
    } catch (...) {
        for (Record* r : records) FreeRecord(r);
        throw;
    }
    page.tree = TreeBuild(records.data(), c.count, page.file->nil);
    FreeCompact(page);
}

// The first compact entry whose key is above `key` (strictly when `equalToo`
// is false, else also equal ones): a binary search over the sorted entries.
uint32_t CompactBound(const IndexEntries& c, const uint8_t* key, uint32_t keyLength,
                      bool equalToo) {
    const IndexEntries::Entry* e = c.entries();
    const uint8_t* bytes = c.bytes();
    uint32_t lo = 0, hi = c.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int cmp = CompareKeys(bytes + e[mid].offset, e[mid].keyLength, key, keyLength);
        if (cmp < 0 || (cmp == 0 && !equalToo))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Shared by GetPage and GetSearchPage: trim, find or make, mark the use.
Page* FetchPage(StoreFile& f, int32_t n, bool compactIndex) {
    TrimCleanRing(f);
    Page* p = FindCachedPage(f, n);
    if (p == nullptr) {
        p = MakePage(f, n);
    } else if (!p->dirty) {
        RemoveFromRing(f, p);
    }
    if (!p->dirty) AddClean(f, p);

    if (p->tree == nullptr) {
        if (p->compact != nullptr) {
            if (!compactIndex) ExpandCompact(*p);
        } else if (n < 0) {
            // The root of a new file: it starts with the empty-key record,
            // the smallest key, so every descent finds an entry.
            p->tree = f.nil;
            TreeInsert(p->tree, NewRecord(0, 0), f.nil);
            p->sizeEstimate += RecordEstimate(0, 0);
            MarkDirty(*p);
        } else {
            try {
                LoadPage(f, *p, compactIndex);
            } catch (...) {
                DestroyPage(p);
                throw;
            }
        }
    }
    return p;
}

void WriteChildren(Page& page) {
    uint8_t* child = page.block.bytes.get() + kBlockHeaderSize;
    TreeForEach(page.tree, [&](Record* r) {
        std::memcpy(child, &r->child, 4);
        child += 4;
    });
}

void WriteOnePage(StoreFile& f, Page* page, int pass, BlockWriter* writer) {
    if (!page->block.bytes) BuildBlock(*page);
    if (pass == kPassPlace) {
        RelocatePage(f, page->number, static_cast<int>(page->block.length / kUnitSize));
        return;
    }
    // Children may have moved since the block was built.
    if (pass == kPassLog && page->level != 0) WriteChildren(*page);
    page->block.header().homeOffset = PageOffset(page->number);
    if (writer->WriteBlock(f, page->block.bytes.get(), page->block.length, pass)) DestroyPage(page);
}

}  // namespace

Page* FindCachedPage(StoreFile& f, int32_t n) {
    for (Page* p = f.hash[Bucket(n)]; p != nullptr; p = p->hashNext) {
        if (p->number == n) return p;
    }
    return nullptr;
}

Page* GetPage(StoreFile& f, int32_t n) {
    return FetchPage(f, n, false);
}

Page* GetSearchPage(StoreFile& f, int32_t n) {
    return FetchPage(f, n, true);
}

bool IndexFloor(const Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    if (page.compact == nullptr) {
        const Record* r = TreeFloor(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    const uint32_t i = CompactBound(*page.compact, key, keyLength, false);
    if (i == 0) return false;
    *child = page.compact->entries()[i - 1].child;
    return true;
}

bool IndexBelow(const Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    if (page.compact == nullptr) {
        const Record* r = TreeBelow(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    const uint32_t i = CompactBound(*page.compact, key, keyLength, true);
    if (i == 0) return false;
    *child = page.compact->entries()[i - 1].child;
    return true;
}

bool IndexAbove(const Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    if (page.compact == nullptr) {
        const Record* r = TreeAbove(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    const uint32_t i = CompactBound(*page.compact, key, keyLength, false);
    if (i == page.compact->count) return false;
    *child = page.compact->entries()[i].child;
    return true;
}

Page* NewPage(StoreFile& f, int32_t t) {
    Page* p = MakePage(f, t);
    p->tree = f.nil;
    AddClean(f, p);
    return p;
}

void MarkDirty(Page& page) {
    if (page.dirty) return;
    if (page.compact != nullptr) ExpandCompact(page);
    StoreFile& f = *page.file;
    f.updateInProgress = true;
    RemoveFromRing(f, &page);
    page.dirty = true;
    RingAppend(f.dirtyHead, &page);
    ++f.dirtyCount;
}

void RenumberPage(Page& page, int32_t n) {
    StoreFile& f = *page.file;
    HashRemove(f, &page);
    page.number = n;
    HashInsert(f, &page);
}

void WriteDirtyPages(StoreFile& f, int pass, BlockWriter* writer) {
    uint32_t count = f.dirtyCount;
    Page* p = f.dirtyHead;
    while (count-- != 0) {
        Page* next = p->ringNext;
        WriteOnePage(f, p, pass, writer);
        p = next;
    }
}

void DiscardAll(StoreFile& f) {
    while (f.cleanHead != nullptr) DestroyPage(f.cleanHead);
    while (f.dirtyHead != nullptr) DestroyPage(f.dirtyHead);
    f.logMap.Clear();
}

void DestroyPage(Page* page) {
    StoreFile& f = *page->file;
    if (page->cursors != nullptr) DetachCursors(*page);
    if (page->tree != nullptr) TreeFreeAll(page->tree);
    page->tree = nullptr;
    FreeCompact(*page);
    HashRemove(f, page);
    RemoveFromRing(f, page);
    delete page;
}

void BuildBlock(Page& page) {
    const uint32_t count = TreeCount(page.tree);
    BlockBuilder b(page.level, count, page.sizeEstimate);
    uint32_t i = 0;
    TreeForEach(page.tree, [&](Record* r) {
        b.Add(r->Bytes(), r->length, r->keyLength);
        if (page.level != 0) b.SetChild(i, r->child);
        ++i;
    });
    page.block = b.Finish();
}

void DecodeIntoPage(Page& page, const Block& unpacked) {
    StoreFile& f = *page.file;
    const PageBlockHeader& h = unpacked.header();
    // Page levels are small signed numbers; a byte above that is damage.
    if (h.level > 127) RaiseCorruption(Site::kPageDecodeEnd);
    std::vector<Record*> records;
    records.reserve(h.recordCount);
    RecordArena arena(unpacked.length + h.recordCount * sizeof(Record));
    try {
        DecodeEntries(unpacked, [&](uint16_t length, uint16_t keyLength) {
            if (length >= kRecordLimit) RaiseCorruption(Site::kPageDecodeEnd);
            Record* r = arena.New(keyLength, length - keyLength);
            records.push_back(r);
            return r->Bytes();
        });
    } catch (...) {
        for (Record* r : records) FreeRecord(r);
        throw;
    }
    if (h.level != 0) {
        for (uint32_t i = 0; i < records.size(); ++i) records[i]->child = BlockChild(unpacked, i);
    }
    page.level = static_cast<int8_t>(h.level);
    page.tree = TreeBuild(records.data(), static_cast<uint32_t>(records.size()), f.nil);
    page.sizeEstimate = h.sizeEstimate;
}

void DecodeIntoPageCompact(Page& page, const Block& unpacked) {
    const PageBlockHeader& h = unpacked.header();
    if (h.level == 0) return DecodeIntoPage(page, unpacked);
    if (h.level > 127) RaiseCorruption(Site::kPageDecodeEnd);
    // Each record's bytes are its shared prefix (at most 63 bytes) and what
    // its entry stores, so this bounds the decoded bytes. The entries are
    // decoded in place and the block is then cut to the bytes used.
    const uint32_t count = h.recordCount;
    const size_t head = sizeof(IndexEntries) + count * sizeof(IndexEntries::Entry);
    const size_t bound = unpacked.length + static_cast<size_t>(kMaxShared) * count + kDecodeSlack;
    auto* c = static_cast<IndexEntries*>(std::malloc(head + bound));
    if (c == nullptr) throw std::bad_alloc();
    c->count = count;
    IndexEntries::Entry* e = c->entries();
    uint8_t* bytes = c->bytes();
    uint32_t used = 0;
    try {
        DecodeEntries<true>(unpacked, [&](uint16_t length, uint16_t keyLength) {
            if (length >= kRecordLimit) RaiseCorruption(Site::kPageDecodeEnd);
            *e++ = {used, length, keyLength, 0};
            uint8_t* at = bytes + used;
            used += length;
            return at;
        });
    } catch (...) {
        std::free(c);
        throw;
    }
    for (uint32_t i = 0; i < count; ++i) c->entries()[i].child = BlockChild(unpacked, i);
    if (void* cut = std::realloc(c, head + used)) c = static_cast<IndexEntries*>(cut);
    page.level = static_cast<int8_t>(h.level);
    page.compact = c;
    page.sizeEstimate = h.sizeEstimate;
}

}  // namespace qvl
