#include "engine/page_cache.h"

#include <vector>

#include "engine/block_writer.h"
#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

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

void LoadPage(StoreFile& f, Page& page) {
    const int k = RegionOfPage(f, page.number);
    Block raw;
    raw.length = static_cast<uint32_t>(k) * kUnitSize;
    raw.bytes.reset(new uint8_t[raw.length]);
    f.os.ReadExactly(f.logMap.Lookup(PageOffset(page.number)), raw.bytes.get(), raw.length);
    const Block full = UnpackBlock(std::move(raw), static_cast<uint32_t>(k));
    DecodeIntoPage(page, full);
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
    TrimCleanRing(f);
    Page* p = FindCachedPage(f, n);
    if (p == nullptr) {
        p = MakePage(f, n);
    } else if (!p->dirty) {
        RemoveFromRing(f, p);
    }
    if (!p->dirty) AddClean(f, p);

    if (p->tree == nullptr) {
        if (n < 0) {
            // The root of a new file: it starts with the empty-key record,
            // the smallest key, so every descent finds an entry.
            p->tree = f.nil;
            TreeInsert(p->tree, NewRecord(0, 0), f.nil);
            p->sizeEstimate += RecordEstimate(0, 0);
            MarkDirty(*p);
        } else {
            try {
                LoadPage(f, *p);
            } catch (...) {
                DestroyPage(p);
                throw;
            }
        }
    }
    return p;
}

Page* NewPage(StoreFile& f, int32_t t) {
    Page* p = MakePage(f, t);
    p->tree = f.nil;
    AddClean(f, p);
    return p;
}

void MarkDirty(Page& page) {
    if (page.dirty) return;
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

}  // namespace qvl
