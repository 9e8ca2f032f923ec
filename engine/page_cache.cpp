#include "engine/page_cache.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/block_writer.h"
#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/qvl_assert.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "platform/alloc_faults.h"

namespace qvl {

// The compact form of a page read by a search. Its entries are decoded on
// demand, in key order: a search decodes only as far as its answer, so a
// page read for one search (the usual fate of a page in a file far larger
// than the cache) costs about half a decoding and no record objects; later
// searches go on from there, and those whose answer lies among the decoded
// entries search them binary. An index page keeps its unpacked block until
// every entry is decoded, a leaf for as long as it is compact (the bytes of
// its records after their keys stay there). A damaged entry raises 1602 when
// a search (or the tree code) reaches it, and the page then leaves the cache
// like any page that fails to load.
//
// A leaf's lookups hand out records: each is made once per entry, on its
// first lookup, and kept in `handouts`. Until the page becomes a tree a
// handout stands alone (a tree of one record, with no neighbours, so a step
// from it searches from the root); when the page becomes a tree the handouts
// take their places in it, so a record handed out stays the page's record.
//
// When its page leaves the cache a compact form is emptied and kept as its
// file's spare (one per file), arrays, buffers and all, for the next page a
// search reads: in a file larger than the cache nearly every search reads a
// leaf and every read destroys one, so the spare spares their allocations.
struct CompactEntries {
    struct Entry {
        uint32_t offset;  // of the record's bytes (its head in a leaf) in `bytes`
        uint16_t length;
        uint16_t keyLength;
        int32_t child;  // index pages: the child page number
        uint16_t head;  // bytes kept in `bytes`: all, or a leaf's head
        uint16_t tail;  // where the bytes after the head lie in `block`
    };
    uint32_t count = 0;  // entries of the page
    uint32_t used = 0;   // bytes of `bytes` in use
    uint32_t capacity = 0;
    bool index = false;  // an index page's entries carry child numbers
    // A leaf's entries keep only their heads in `bytes` (their keys, see
    // EntryDecoder). The rest stays in `block`, which a leaf keeps while it
    // is compact: a lookup copies only the record it finds, not every record
    // it passes.
    bool heads = false;
    bool done = false;  // every entry is decoded
    // A lookup read the entries from the block without decoding them (see
    // ScanEntries); a page looked up again is decoded instead, for the binary
    // searches of later lookups.
    bool scanned = false;
    // A leaf whose entries all have one length and one key length, decoded
    // whole (see Flatten), with neither an entry array nor a block: `bytes`
    // holds the prefix all its keys share (flatPrefix bytes), then for entry
    // i its bytes after that prefix at flatPrefix + i * (flatLength -
    // flatPrefix), then room for one whole record (see FlatRecord). Complete.
    bool flat = false;
    bool flatRefused = false;  // Flatten found the entries unfit (it is not tried again)
    uint16_t flatLength = 0;
    uint16_t flatKeyLength = 0;
    uint16_t flatPrefix = 0;
    std::unique_ptr<Entry[]> entries;
    uint32_t entryCapacity = 0;  // slots of `entries`
    uint8_t* bytes = nullptr;    // malloc'ed: grows by realloc
    // calloc'ed on the first handout, at least count slots; every slot is null
    // while the form is a spare.
    Record** handouts = nullptr;
    uint32_t handoutCapacity = 0;
    uint32_t handoutBytes = 0;  // memory of the records handed out
    uint32_t handoutCount = 0;
    // A flat leaf's handouts instead: few (it gives them back whenever it is
    // read again), so a short list of entry numbers and records, not a slot
    // for every entry.
    struct Out {
        uint32_t entry;
        Record* record;
    };
    Out* outs = nullptr;  // malloc'ed; handoutCount pairs in use
    uint32_t outCapacity = 0;
    // A record freed from the page before, kept for the next handout of about
    // its size (a file larger than the cache hands out one record per leaf it
    // reads, and frees one per leaf it trims); null or in no tree.
    Record* kept = nullptr;
    Block block;                 // the unpacked block: an index page's until all is decoded
    uint32_t blockCapacity = 0;  // bytes allocated for `block` (its length may be less)
    EntryDecoder<true> decoder;
    // The search form of an index page whose entries are all decoded (see
    // BuildWindows): for entry i, the four key bytes that follow the
    // `windowBase` bytes every entry but the first shares, as a big-endian
    // number (zeros past the key's end); null until built. A descent then
    // finds its entry among fixed-width numbers, and compares whole keys only
    // where two numbers are equal.
    uint32_t* windows = nullptr;
    uint32_t windowBase = 0;

    CompactEntries() = default;
    CompactEntries(const CompactEntries&) = delete;
    CompactEntries& operator=(const CompactEntries&) = delete;
    ~CompactEntries() {
        FreeHandouts();
        FreeRecord(kept);
        std::free(bytes);
        std::free(handouts);
        std::free(outs);
        delete[] windows;
    }

    // Frees the records handed out and nulls their slots.
    void FreeHandouts() {
        for (uint32_t k = 0; k < (flat ? handoutCount : 0); ++k) {
            Record* r = outs[k].record;
            r->count = 0;
            if (kept == nullptr && r->cursors == nullptr)
                kept = r;
            else
                FreeRecord(r);
        }
        if (flat) handoutCount = 0;
        if (handouts == nullptr) return;
        // No more than handoutCount slots are taken: the search ends with the last.
        for (uint32_t i = 0, left = handoutCount; left != 0 && i < count; ++i) {
            if (Record* r = handouts[i]) {
                r->count = 0;
                handouts[i] = nullptr;
                --left;
                if (kept == nullptr && r->cursors == nullptr)
                    kept = r;
                else
                    FreeRecord(r);
            }
        }
    }

    // A flat leaf read again gives back the records it handed out (they were
    // valid until this read), except those a cursor is on, so that its
    // lookups do not pile up records.
    void ReturnHandouts() {
        uint32_t left = 0;
        for (uint32_t k = 0; k < handoutCount; ++k) {
            Record* r = outs[k].record;
            if (r->cursors != nullptr) {
                outs[left++] = outs[k];
                continue;
            }
            handoutBytes -= static_cast<uint32_t>(RecordFootprint(r->length));
            r->count = 0;
            if (kept == nullptr)
                kept = r;
            else
                FreeRecord(r);
        }
        handoutCount = left;
    }

    // The record handed out for entry i, or null.
    Record* HandedOut(uint32_t i) const {
        if (!flat) return handouts != nullptr ? handouts[i] : nullptr;
        for (uint32_t k = 0; k < handoutCount; ++k) {
            if (outs[k].entry == i) return outs[k].record;
        }
        return nullptr;
    }

    // Takes the record handed out for entry i back from the form (null when none).
    Record* TakeHandout(uint32_t i) {
        if (!flat) {
            if (handouts == nullptr) return nullptr;
            Record* r = handouts[i];
            handouts[i] = nullptr;
            return r;
        }
        for (uint32_t k = 0; k < handoutCount; ++k) {
            if (outs[k].entry == i) {
                Record* r = outs[k].record;
                outs[k] = outs[--handoutCount];
                return r;
            }
        }
        return nullptr;
    }

    // Notes r as handed out for entry i (handoutCount is counted by the caller
    // for the slots, here for the list).
    void NoteHandout(uint32_t i, Record* r) {
        if (!flat) {
            if (handouts == nullptr) {
                handouts = static_cast<Record**>(std::calloc(count, sizeof(Record*)));
                if (handouts == nullptr) throw std::bad_alloc();
                handoutCapacity = count;
            }
            handouts[i] = r;
            ++handoutCount;
            return;
        }
        if (handoutCount == outCapacity) {
            const uint32_t grown = outCapacity != 0 ? 2 * outCapacity : 2;
            void* moved = std::realloc(outs, grown * sizeof(Out));
            if (moved == nullptr) throw std::bad_alloc();
            outs = static_cast<Out*>(moved);
            outCapacity = grown;
        }
        outs[handoutCount++] = {i, r};
    }

    // Empties the form for its next page: the handed-out records go, the
    // arrays and buffers stay.
    void Empty() {
        FreeHandouts();
        delete[] windows;
        windows = nullptr;
        count = used = 0;
        index = heads = done = scanned = flat = flatRefused = false;
        handoutBytes = handoutCount = 0;
        if (block.bytes == nullptr) blockCapacity = 0;
        decoder = EntryDecoder<true>();
    }

    uint32_t decoded() const { return flat ? count : decoder.Decoded(); }
    bool complete() const { return done; }
    // Entry i: its place in `bytes` and its lengths, from the entry array or,
    // in a flat leaf, from its position.
    Entry At(uint32_t i) const {
        if (!flat) return entries[i];
        return {0, flatLength, flatKeyLength, 0, flatLength, 0};
    }
    // A flat leaf's entry i after the shared prefix.
    const uint8_t* Suffix(uint32_t i) const {
        return bytes + flatPrefix + i * static_cast<uint32_t>(flatLength - flatPrefix);
    }
    // A flat leaf's entry i whole, in the room after the entries: valid until
    // the next call.
    const uint8_t* FlatRecord(uint32_t i) {
        uint8_t* to = bytes + flatPrefix + count * static_cast<uint32_t>(flatLength - flatPrefix);
        CopyEntry(i, At(i), to);
        return to;
    }
    // The key bytes of entry i (a flat leaf's in the room after the entries).
    const uint8_t* KeyAt(uint32_t i) { return flat ? FlatRecord(i) : bytes + entries[i].offset; }
    // Copies the whole record of entry i (e = At(i)) to `to`.
    void CopyEntry(uint32_t i, const Entry& e, uint8_t* to) const {
        if (!flat) {
            CopyRecord(e, to);
            return;
        }
        std::memcpy(to, bytes, flatPrefix);
        std::memcpy(to + flatPrefix, Suffix(i), flatLength - flatPrefix);
    }
    // Copies the whole record of entry e to `to`.
    void CopyRecord(const Entry& e, uint8_t* to) const {
        if (e.head != 0) std::memcpy(to, bytes + e.offset, e.head);
        if (e.head < e.length)
            std::memcpy(to + e.head, block.bytes.get() + e.tail, e.length - e.head);
    }
};

namespace {

// Page numbers count 256-byte units, so the pages of one region are a whole number of units
// apart (16 for 4 KiB pages): the number is mixed before its low bits choose the bucket, or
// most buckets would stay empty and the others hold long chains.
uint32_t Bucket(const StoreFile& f, int32_t n) {
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    h ^= h >> 16;
    return h & static_cast<uint32_t>(f.hash.size() - 1);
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

// What a page holds in memory: its object, and its records as a tree or its
// compact form with the records it handed out.
uint32_t PageMemory(const Page& p);

uint32_t& RingBytes(StoreFile& f, const Page& p) {
    return p.indexRing ? f.cleanIndexBytes : f.cleanLeafBytes;
}

Page*& RingHead(StoreFile& f, const Page& p) {
    return p.indexRing ? f.indexHead : p.probation ? f.probationHead : f.cleanHead;
}

// ---- The memory of leaves trimmed: page numbers in slots chosen by their hash. ----

// Slots of the memory. A number stays remembered for some hundreds of trims
// (until another one lands in its slot): a file's key leaves, each read again
// after some hundreds of lookups, come back in it often enough to join the
// main ring within a few returns, while few of the data leaves of a file
// larger than the cache, each read again after thousands of lookups, do.
constexpr uint32_t kRememberedLeaves = 256;

uint32_t RememberedBytes(const StoreFile& f) {
    return static_cast<uint32_t>(f.trimmedLeaves.capacity() * sizeof(int32_t));
}

uint32_t RememberSlot(int32_t n) {
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    return (h ^ (h >> 16)) & (kRememberedLeaves - 1);
}

void RememberTrimmed(StoreFile& f, int32_t n) {
    if (n < 0) return;
    if (f.trimmedLeaves.empty()) f.trimmedLeaves.assign(kRememberedLeaves, -1);
    f.trimmedLeaves[RememberSlot(n)] = n;
}

// Whether leaf n was trimmed lately (and is remembered no more).
bool WasTrimmed(StoreFile& f, int32_t n) {
    if (f.trimmedLeaves.empty() || n < 0) return false;
    int32_t& slot = f.trimmedLeaves[RememberSlot(n)];
    if (slot != n) return false;
    slot = -1;
    return true;
}

// Joining a clean ring is a use: it raises the access clock. Index pages
// have a ring of their own (see TrimCleanRing). A leaf read for the first
// time in a while joins the probation ring; a leaf used again (`reused`:
// it was cached, or it was trimmed lately) joins the main one.
void AddClean(StoreFile& f, Page* p, bool reused) {
    p->indexRing = p->level != 0;
    p->probation = !p->indexRing && !reused && !WasTrimmed(f, p->number);
    RingAppend(RingHead(f, *p), p);
    ++f.cleanCount;
    p->memory = PageMemory(*p);
    RingBytes(f, *p) += p->memory;
    if (p->probation) f.probationBytes += p->memory;
    p->lastUse = ++f.clock;
}

void Reaccount(Page& p);

// A use of a clean page that keeps its form and whose level still matches
// its ring: it moves to the tail of that ring. A tree page's memory is
// counted again; a compact page's figure is already current, since whatever
// grows or shrinks a compact form counts it again at once (Reaccount).
void Touch(StoreFile& f, Page* p) {
    if (p->probation) {
        // Used a second time: the leaf moves to the main ring.
        RingRemove(f.probationHead, p);
        f.probationBytes -= p->memory;
        p->probation = false;
        RingAppend(f.cleanHead, p);
    } else {
        Page*& head = p->indexRing ? f.indexHead : f.cleanHead;
        if (head->ringPrev != p) {
            RingRemove(head, p);
            RingAppend(head, p);
        }
    }
    if (p->compact == nullptr) Reaccount(*p);
    p->lastUse = ++f.clock;
}

void RemoveFromRing(StoreFile& f, Page* p) {
    if (p->ringNext == nullptr) return;
    if (p->dirty) {
        RingRemove(f.dirtyHead, p);
        --f.dirtyCount;
        f.dirtyBytes -= p->memory;
    } else {
        RingRemove(RingHead(f, *p), p);
        --f.cleanCount;
        RingBytes(f, *p) -= p->memory;
        if (p->probation) f.probationBytes -= p->memory;
        p->indexRing = p->probation = false;
    }
}

// Counts a clean page's memory again after its compact form grew or shrank.
void Reaccount(Page& p) {
    if (p.dirty || p.ringNext == nullptr) return;
    const uint32_t now = PageMemory(p);
    RingBytes(*p.file, p) += now - p.memory;
    if (p.probation) p.file->probationBytes += now - p.memory;
    p.memory = now;
}

// Doubles the buckets and moves every page to its new chain.
void GrowHash(StoreFile& f) {
    std::vector<Page*> old(f.hash.size() * 2, nullptr);
    old.swap(f.hash);
    for (Page* head : old) {
        while (head != nullptr) {
            Page* next = head->hashNext;
            Page*& chain = f.hash[Bucket(f, head->number)];
            head->hashNext = chain;
            chain = head;
            head = next;
        }
    }
}

void HashInsert(StoreFile& f, Page* p) {
    // A long update keeps many thousands of dirty pages: the buckets grow
    // with them, so that chains stay short.
    if (f.hashed >= 2 * f.hash.size()) GrowHash(f);
    Page*& head = f.hash[Bucket(f, p->number)];
    p->hashNext = head;
    head = p;
    ++f.hashed;
}

void HashRemove(StoreFile& f, Page* p) {
    for (Page** link = &f.hash[Bucket(f, p->number)]; *link != nullptr; link = &(*link)->hashNext) {
        if (*link == p) {
            *link = p->hashNext;
            p->hashNext = nullptr;
            --f.hashed;
            return;
        }
    }
}

// A new page object in the hash (not yet in a ring), created now.
Page* MakePage(StoreFile& f, int32_t n) {
    Page* p = f.sparePage;
    if (p != nullptr) {
        f.sparePage = nullptr;
    } else {
        platform::CheckAllocation();
        p = new Page;
    }
    p->file = &f;
    p->number = n;
    p->sizeEstimate = kPageHeaderSize;
    p->created = f.clock;
    HashInsert(f, p);
    return p;
}

// Destroys least recently used clean pages while the clean pages (and the
// memory of leaves trimmed) hold more than the budget, leaves before index
// pages: a descent passes through the same few index pages again and again,
// while a file larger than the cache meets most of its leaves once. The
// leaves give way until they hold a quarter of the budget; then the index
// pages give way too, so a file whose index pages alone pass the budget still
// keeps some leaves. Among the leaves, those used once (the probation ring)
// go first, down to kProbationKeep bytes, before those used again: a lookup
// by a key reads a key leaf and a data leaf, and the data leaves of a file
// larger than the cache, each read once, would otherwise push out the key
// leaves, which every lookup passes through. The rings never shrink below
// kCleanKeep pages, and the probation ring keeps far more than a page, which
// keeps the pages of a running descent.
constexpr uint32_t kProbationKeep = kCleanBudget / 8;

void TrimCleanRing(StoreFile& f) {
    while (f.cleanCount > kCleanKeep &&
           f.cleanLeafBytes + f.cleanIndexBytes + RememberedBytes(f) > kCleanBudget) {
        const bool leaves = f.cleanHead != nullptr || f.probationHead != nullptr;
        if (!leaves || (f.cleanLeafBytes <= kCleanLeafShare && f.indexHead != nullptr)) {
            DestroyPage(f.indexHead);
            continue;
        }
        Page* p = f.probationHead;
        if (p == nullptr || (f.probationBytes <= kProbationKeep && f.cleanHead != nullptr))
            p = f.cleanHead;
        RememberTrimmed(f, p->number);
        DestroyPage(p);
    }
}

void DecodeCompact(Page& page, Block unpacked, uint32_t capacity);

void LoadPage(StoreFile& f, Page& page, bool compact) {
    const int k = RegionOfPage(f, page.number);
    Block raw;
    raw.length = static_cast<uint32_t>(k) * kUnitSize;
    uint32_t capacity = raw.length;
    // The spare's block buffer when it is large enough.
    CompactEntries* spare = f.spareCompact;
    if (spare != nullptr && spare->block.bytes != nullptr && spare->blockCapacity >= raw.length &&
        spare->blockCapacity <= 2 * raw.length) {
        raw.bytes = std::move(spare->block.bytes);
        capacity = spare->blockCapacity;
        spare->block.length = spare->blockCapacity = 0;
    } else {
        platform::CheckAllocation();
        raw.bytes.reset(new uint8_t[raw.length]);
    }
    f.os.ReadExactly(f.logMap.Lookup(PageOffset(page.number)), raw.bytes.get(), raw.length);
    const uint8_t* read = raw.bytes.get();
    Block full = UnpackBlock(std::move(raw), static_cast<uint32_t>(k));
    // An uncompressed block is the buffer read; a compressed one was unpacked into its own.
    if (full.bytes.get() != read) capacity = full.length;
    if (compact)
        DecodeCompact(page, std::move(full), capacity);
    else
        DecodeIntoPage(page, full);
}

// Keeps the page's compact form as its file's spare when there is none.
void FreeCompact(Page& page) {
    CompactEntries* c = page.compact;
    if (c == nullptr) return;
    page.compact = nullptr;
    StoreFile& f = *page.file;
    if (f.spareCompact == nullptr) {
        c->Empty();
        f.spareCompact = c;
    } else {
        delete c;
    }
}

// An index page whose entries are all decoded keeps them for as long as
// searches pass through it, which in a file larger than the cache is for
// good: its arrays shrink to what it holds (a spare's arrays may have come
// from a larger page, and the byte buffer grew by doubling), so that more of
// the index stays in the budget. Where memory is short, the arrays stay.
void Tighten(CompactEntries& c) {
    if (c.capacity > c.used + 2 * kDecodeSlack) {
        if (void* fit = std::realloc(c.bytes, c.used + kDecodeSlack)) {
            c.bytes = static_cast<uint8_t*>(fit);
            c.capacity = c.used + kDecodeSlack;
        }
    }
    if (c.entryCapacity > c.count) {
        if (CompactEntries::Entry* fit = new (std::nothrow) CompactEntries::Entry[c.count]) {
            std::memcpy(fit, c.entries.get(), c.count * sizeof(CompactEntries::Entry));
            c.entries.reset(fit);
            c.entryCapacity = c.count;
        }
    }
    // Index pages hand out no records.
    std::free(c.handouts);
    c.handouts = nullptr;
    c.handoutCapacity = 0;
}

// Decodes the next entry of a compact page. REQUIRES: not complete.
inline void DecodeNextEntry(CompactEntries& c) {
    const uint32_t i = c.decoded();
    c.decoder.Next([&](uint16_t length, uint16_t keyLength) {
        if (length >= kRecordLimit) RaiseCorruption(Site::kPageDecodeEnd);
        const uint32_t kept = c.decoder.Kept();
        const size_t need = static_cast<size_t>(c.used) + kept + kDecodeSlack;
        if (need > c.capacity) {
            const size_t grown = std::max(need, 2 * static_cast<size_t>(c.capacity));
            void* moved = std::realloc(c.bytes, grown);
            if (moved == nullptr) throw std::bad_alloc();
            c.bytes = static_cast<uint8_t*>(moved);
            c.capacity = static_cast<uint32_t>(grown);
            if (i != 0) c.decoder.Moved(c.bytes + c.entries[i - 1].offset);
        }
        c.entries[i] = {c.used,
                        length,
                        keyLength,
                        c.index ? BlockChild(c.block, i) : 0,
                        static_cast<uint16_t>(kept),
                        0};
        uint8_t* at = c.bytes + c.used;
        c.used += kept;
        return at;
    });
    c.entries[i].tail = static_cast<uint16_t>(c.decoder.Tail() - c.block.bytes.get());
    if (c.decoder.Done()) {
        c.decoder.Finish();
        c.done = true;
        if (!c.heads) {
            c.block = Block();
            c.blockCapacity = 0;
            Tighten(c);
        }
    }
}

void DecodeAllEntries(CompactEntries& c) {
    while (!c.complete()) DecodeNextEntry(c);
}

// Turns a compact page into its record tree (the same tree a full decode
// builds), with the handed-out records in their places. On a damaged entry
// the page is destroyed (DestroyPage) and the corruption error raised.
void ExpandCompact(Page& page) {
    try {
        DecodeAllEntries(*page.compact);
    } catch (...) {
        DestroyPage(&page);
        throw;
    }
    CompactEntries& c = *page.compact;
    size_t total = 0;
    // The estimate from the entries, as a full decode computes it.
    uint32_t estimate = kPageHeaderSize;
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t length = c.At(i).length;
        if (c.HandedOut(i) == nullptr) total += RecordFootprint(length);
        estimate += RecordEstimate(length, page.level);
    }
    OwnedRecords records;
    records.Reserve(c.count);
    RecordArena arena(total);
    for (uint32_t i = 0; i < c.count; ++i) {
        // Out of the compact form's hands before anything can fail.
        Record* r = c.TakeHandout(i);
        if (r != nullptr) {
            r->count = 0;
        } else {
            const CompactEntries::Entry e = c.At(i);
            r = arena.New(e.keyLength, e.length - e.keyLength);
            c.CopyEntry(i, e, r->Bytes());
            r->child = e.child;
        }
        records.Add(r);
    }
    page.tree = TreeBuild(records.Release().data(), c.count, page.file->nil);
    page.sizeEstimate = estimate;
    FreeCompact(page);
}

// Handouts a compact leaf gives before it may become a tree.
constexpr uint32_t kHandoutsBeforeTree = 4;

// The record of entry i of a compact leaf, made on its first lookup with
// length and keyLength bytes, which copy(to) writes.
template <class Copy>
Record* Handout(Page& page, uint32_t i, uint32_t length, uint32_t keyLength, Copy&& copy) {
    CompactEntries& c = *page.compact;
    if (Record* r = c.HandedOut(i)) return r;
    Record* r = c.kept;
    // The kept record serves a record no longer than it of the same footprint.
    if (r != nullptr && length <= r->length &&
        RecordFootprint(length) == RecordFootprint(r->length)) {
        c.kept = nullptr;
        r->child = 0;
        r->length = static_cast<uint16_t>(length);
        r->keyLength = static_cast<uint16_t>(keyLength);
    } else {
        r = NewRecord(keyLength, length - keyLength);
    }
    copy(r->Bytes());
    // A tree of one: no neighbours, and in a page as far as its users see.
    r->left = r->right = page.file->nil;
    r->parent = nullptr;
    r->count = 1;
    try {
        c.NoteHandout(i, r);
    } catch (...) {
        FreeRecord(r);
        throw;
    }
    c.handoutBytes += static_cast<uint32_t>(RecordFootprint(length));
    // A handout copies its entry's bytes: once a quarter of the entries are
    // handed out, the page is read often enough that a tree, which holds
    // every record once, is the smaller form and soon repays its making.
    // A flat leaf stays flat: it holds its records as tightly as a tree would,
    // and gives its handouts back when it is read again (see FetchPage).
    if (c.handoutCount >= kHandoutsBeforeTree && 4 * c.handoutCount >= c.count && !c.flat)
        ExpandCompact(page);
    Reaccount(page);
    return r;
}

// The same for a decoded entry.
Record* Handout(Page& page, uint32_t i) {
    const CompactEntries& c = *page.compact;
    const CompactEntries::Entry e = c.At(i);
    return Handout(page, i, e.length, e.keyLength, [&](uint8_t* to) { c.CopyEntry(i, e, to); });
}

// The longest key a leaf scan keeps (longer ones go the decoding way).
constexpr uint32_t kScanKeyMax = 256;

// What a scan of entries found: the first entry above the key, and the entry
// equal to it, if any, with where its bytes after the shared prefix lie.
struct EntryScan {
    uint32_t bound = 0;
    uint32_t equal = UINT32_MAX;
    uint32_t length = 0;
    uint32_t keyLength = 0;
    uint32_t shared = 0;
    const uint8_t* rest = nullptr;
};

// The first exact lookup in a leaf read compact, and the first floor lookup
// in an index page read so (in a file larger than the cache, often the only
// one before the page leaves the cache), read the entries straight from the
// block, keeping only the key of the entry at hand, and stop at the first
// entry above the key, as CompactBound's decoding does; later lookups
// decode, for binary searches. It makes the
// same checks on the same entries; on anything it does not take (damage
// among them, a key longer than kScanKeyMax, a prefix that reaches past the
// key before it) it gives up and returns false, and the lookup goes the
// decoding way, which raises what is to be raised. Nothing of the page
// changes.
bool ScanEntries(const CompactEntries& c, const uint8_t* key, uint32_t keyLength, EntryScan* out) {
    const uint32_t count = c.count;
    const uint8_t* p = c.block.bytes.get() + BlockHeaderLength(c.index ? 1 : 0, count);
    const uint8_t* const end = c.block.bytes.get() + c.block.length;
    uint8_t cur[kScanKeyMax + 16];  // the key of the entry at hand (16 bytes slack)
    // The first entry carries both words and shares nothing.
    if (end - p < 5 || *p != (kEntryHasLength | kEntryHasKeyLength)) return false;
    uint16_t word;
    std::memcpy(&word, p + 1, 2);
    uint32_t length = word;
    std::memcpy(&word, p + 3, 2);
    uint32_t entryKeyLength = word;
    p += 5;
    if (entryKeyLength > length || length >= kRecordLimit || entryKeyLength > kScanKeyMax ||
        static_cast<uint32_t>(end - p) < length)
        return false;
    std::memcpy(cur, p, entryKeyLength);
    const uint8_t* q = p;  // the bytes of the entry at hand after its shared prefix
    p += length;
    uint32_t shared = 0;
    // Bytes the key of the entry at hand shares with the key (the entries
    // before it are below the key).
    uint32_t match = 0;
    for (uint32_t i = 0;;) {
        // Weighs the entry at hand against the key from `match` on.
        const uint32_t n = entryKeyLength < keyLength ? entryKeyLength : keyLength;
        uint32_t j = match;
        while (j < n && cur[j] == key[j]) ++j;
        match = j;
        if (j < n ? cur[j] > key[j] : entryKeyLength > keyLength) {
            out->bound = i;
            return true;
        }
        if (j == n && entryKeyLength == keyLength) {
            out->equal = i;
            out->length = length;
            out->keyLength = entryKeyLength;
            out->shared = shared;
            out->rest = q;
        }
        // The next entry that differs from the one at hand where it differs
        // from the key or later: one parting earlier is above the key, one
        // parting later below it.
        for (;;) {
            if (++i == count) {
                // Every entry lies below the key: the entries must end at the block's end.
                if (p != end) return false;
                out->bound = count;
                return true;
            }
            if (p >= end) return false;
            const uint32_t flags = *p++;
            shared = flags & kEntrySharedMask;
            const uint32_t prevKeyLength = entryKeyLength;
            if (flags & (kEntryHasLength | kEntryHasKeyLength)) {
                if (!ReadEntryWords(p, end, flags, length, entryKeyLength)) return false;
                if (entryKeyLength > length || length >= kRecordLimit ||
                    entryKeyLength > kScanKeyMax)
                    return false;
            }
            // shared <= prevKeyLength also keeps it within the record before.
            if (shared > prevKeyLength || shared > length ||
                static_cast<uint32_t>(end - p) < length - shared)
                return false;
            q = p;
            p += length - shared;
            // Keys rise strictly; the comparison starts after the prefix.
            const uint32_t common = entryKeyLength < prevKeyLength ? entryKeyLength : prevKeyLength;
            uint32_t d = shared < common ? shared : common;
            while (d < common && q[d - shared] == cur[d]) ++d;
            if (d < common ? q[d - shared] < cur[d] : entryKeyLength <= prevKeyLength) return false;
            // The prefix is in `cur` already (shared <= prevKeyLength).
            if (entryKeyLength > shared) {
                const uint32_t rest = entryKeyLength - shared;
                if (rest <= 16 && end - q >= 16)
                    Copy16(cur + shared, q);
                else
                    std::memcpy(cur + shared, q, rest);
            }
            if (d < match) {
                out->bound = i;
                return true;
            }
            if (d == match) break;
        }
    }
}

// Entries longer than this (data records) stay in the block: the entry array
// and the keys are then a small part of the leaf's memory, and a flat copy
// would only take the block's bytes again.
constexpr uint32_t kFlatEntryMax = 64;

// A leaf read compact and looked up a second time (or read into the main
// ring) is decoded whole, flat, when all its entries have one length L of at
// most kFlatEntryMax and one key length (every entry of a key is as long as
// the others): the prefix all its keys share is kept once, then each entry's
// L - prefix bytes after it, one after the other. Its lookups search that
// array binary; it keeps neither an entry array nor its block, less than L
// bytes an entry in all, so that a file's key leaves stay cached in what a
// few data leaves take. The walk makes every check the decoder makes (words
// present, lengths within the block, a prefix no longer than the record
// before, keys rising strictly, entries ending at the block's end) and
// decodes into a buffer of its own: on anything else (damage among it,
// lengths that differ) it leaves the page as it was, is not tried again on
// the page and returns false, and the lookups go the decoding way, which
// raises what is to be raised where it would have been raised.
bool FlattenEntries(CompactEntries& c);

bool Flatten(Page& page) {
    CompactEntries& c = *page.compact;
    if (c.flatRefused) return false;
    if (FlattenEntries(c)) {
        Reaccount(page);
        return true;
    }
    c.flatRefused = true;
    return false;
}

bool FlattenEntries(CompactEntries& c) {
    if (!c.heads || c.block.bytes == nullptr || c.count == 0) return false;
    const uint8_t* p = c.block.bytes.get() + BlockHeaderLength(0, c.count);
    const uint8_t* const end = c.block.bytes.get() + c.block.length;
    if (end - p < 5 || *p != (kEntryHasLength | kEntryHasKeyLength)) return false;
    uint16_t length, keyLength;
    std::memcpy(&length, p + 1, 2);
    std::memcpy(&keyLength, p + 3, 2);
    if (keyLength > length || length > kFlatEntryMax || length == 0) return false;
    // Room for the entries whole and, after them, one more record.
    const size_t size = static_cast<size_t>(c.count + 1) * length;
    uint8_t* const out = static_cast<uint8_t*>(std::malloc(size + kDecodeSlack));
    if (out == nullptr) return false;
    uint8_t* dst = out;
    for (uint32_t i = 0; i < c.count; ++i, dst += length) {
        if (p >= end) break;
        const uint32_t flags = *p++;
        const uint32_t shared = flags & kEntrySharedMask;
        uint16_t word;
        if (flags & kEntryHasLength) {
            if (end - p < 2) break;
            std::memcpy(&word, p, 2);
            p += 2;
            if (word != length) break;
        }
        if (flags & kEntryHasKeyLength) {
            if (end - p < 2) break;
            std::memcpy(&word, p, 2);
            p += 2;
            if (word != keyLength) break;
        }
        // The first entry shares nothing; the others share at most the record before.
        if ((i == 0 ? shared != 0 : shared > length) ||
            static_cast<uint32_t>(end - p) < length - shared)
            break;
        if (shared != 0) std::memcpy(dst, dst - length, shared);
        std::memcpy(dst + shared, p, length - shared);
        p += length - shared;
        if (i != 0) {
            // Keys rise strictly: with one key length, the key must differ
            // from the one before, and upwards, after the shared prefix.
            const uint8_t* const before = dst - length;
            uint32_t j = shared < keyLength ? shared : keyLength;
            while (j < keyLength && dst[j] == before[j]) ++j;
            if (j == keyLength || dst[j] < before[j]) break;
        }
        if (i + 1 == c.count) {
            if (p != end) break;
            // The records handed out so far go to the list of a flat leaf.
            CompactEntries::Out* list = nullptr;
            const uint32_t had = c.handoutCount;
            if (had != 0) {
                list = static_cast<CompactEntries::Out*>(
                    std::malloc(had * sizeof(CompactEntries::Out)));
                if (list == nullptr) break;
                for (uint32_t k = 0, n = 0; n < had; ++k) {
                    if (c.handouts[k] != nullptr) list[n++] = {k, c.handouts[k]};
                }
            }
            std::free(c.handouts);
            c.handouts = nullptr;
            c.handoutCapacity = 0;
            std::free(c.outs);
            c.outs = list;
            c.outCapacity = had;
            // The prefix every key shares is the one the first and last share;
            // it is kept once, and each entry keeps only what follows it.
            uint32_t prefix = 0;
            while (prefix < keyLength && out[prefix] == dst[prefix]) ++prefix;
            const uint32_t rest = length - prefix;
            for (uint32_t k = 1; k < c.count; ++k)
                std::memmove(out + prefix + k * rest, out + k * length + prefix, rest);
            const uint32_t packed = prefix + c.count * rest;
            uint8_t* fit = out;
            uint32_t capacity = static_cast<uint32_t>(size + kDecodeSlack);
            if (void* shrunk = std::realloc(out, packed + length + kDecodeSlack)) {
                fit = static_cast<uint8_t*>(shrunk);
                capacity = packed + length + kDecodeSlack;
            }
            std::free(c.bytes);
            c.bytes = fit;
            c.capacity = capacity;
            c.used = packed;
            c.flatPrefix = static_cast<uint16_t>(prefix);
            c.entries.reset();
            c.entryCapacity = 0;
            c.block = Block();
            c.blockCapacity = 0;
            c.decoder = EntryDecoder<true>();
            c.flat = c.done = true;
            c.flatLength = length;
            c.flatKeyLength = keyLength;
            return true;
        }
    }
    std::free(out);
    return false;
}

// The entry of a flat leaf whose key equals key, or UINT32_MAX.
uint32_t FlatFind(const CompactEntries& c, const uint8_t* key, uint32_t keyLength) {
    const uint32_t prefix = c.flatPrefix;
    if (keyLength != c.flatKeyLength) return UINT32_MAX;
    for (uint32_t j = 0; j < prefix; ++j) {
        if (c.bytes[j] != key[j]) return UINT32_MAX;
    }
    const uint8_t* const rest = key + prefix;
    const uint32_t restLength = keyLength - prefix;
    uint32_t lo = 0, hi = c.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int order = CompareKeys(c.Suffix(mid), restLength, rest, restLength);
        if (order == 0) return mid;
        if (order > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return UINT32_MAX;
}

// CompactBound in a flat leaf.
uint32_t FlatBound(const CompactEntries& c, const uint8_t* key, uint32_t keyLength, bool equalToo) {
    // First the prefix every entry's key starts with: a key that parts from
    // it lies before or after all of them, as does one that is a prefix of it.
    const uint32_t prefix = c.flatPrefix;
    const uint32_t n = keyLength < prefix ? keyLength : prefix;
    uint32_t j = 0;
    while (j < n && c.bytes[j] == key[j]) ++j;
    if (j < n) return c.bytes[j] > key[j] ? 0 : c.count;
    if (keyLength < prefix) return 0;
    const uint8_t* const rest = key + prefix;
    const uint32_t restLength = keyLength - prefix;
    const uint32_t keyRest = c.flatKeyLength - prefix;
    uint32_t lo = 0, hi = c.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int order = CompareKeys(c.Suffix(mid), keyRest, rest, restLength);
        if (order > 0 || (order == 0 && equalToo))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// ScanEntries for a leaf of one shape: every entry after the first carries no words and
// shares the same number of bytes with the one before (the data records of a table, one
// length, numbered in a row). Entry i then lies at a fixed stride from the first, and every key
// is the first key's prefix followed by the rest of its own key, so the walk weighs only those
// rests against the key's (a byte each for numbers in a row) and keeps no key at hand. It makes
// the checks ScanEntries makes on the entries it passes (the flags, the entry within the block,
// keys rising, the entries ending at the block's end when it reaches the last) and stops where
// ScanEntries stops. At an entry of another shape it returns false, having changed nothing, and
// the lookup scans as before.
bool ScanUniform(const CompactEntries& c, const uint8_t* key, uint32_t keyLength, EntryScan* out) {
    const uint32_t count = c.count;
    if (count < 2 || c.index) return false;
    const uint8_t* p = c.block.bytes.get() + BlockHeaderLength(0, count);
    const uint8_t* const end = c.block.bytes.get() + c.block.length;
    if (end - p < 5 || *p != (kEntryHasLength | kEntryHasKeyLength)) return false;
    uint16_t word;
    std::memcpy(&word, p + 1, 2);
    const uint32_t length = word;
    std::memcpy(&word, p + 3, 2);
    const uint32_t entryKeyLength = word;
    p += 5;
    if (entryKeyLength > length || length >= kRecordLimit || entryKeyLength > kScanKeyMax ||
        static_cast<uint32_t>(end - p) < length)
        return false;
    const uint8_t* const first = p;
    p += length;
    if (p == end) return false;
    // The flags of every later entry: this prefix length and no words.
    const uint32_t shared = *p;
    if (shared > entryKeyLength || shared > kEntrySharedMask) return false;
    const uint32_t rest = entryKeyLength - shared;  // key bytes after the prefix
    if (rest == 0) return false;
    const uint32_t stride = 1 + length - shared;
    // The key against the prefix every key shares: below it, every entry is above the key;
    // above it, every entry is below.
    const uint32_t m = keyLength < shared ? keyLength : shared;
    const uint32_t j = AgreeingBytes(key, first, m);
    const bool above = j < m && key[j] > first[j];
    if (!above && (j < m || keyLength < shared)) {
        out->bound = 0;
        return true;
    }
    const uint8_t* const tail = key + shared;
    const uint32_t tailLength = keyLength - shared;
    // How an entry's rest r weighs against the key's: 1 above, 0 equal, -1 below.
    const auto weigh = [&](const uint8_t* r) {
        if (above) return -1;
        const int order = CompareKeys(r, rest, tail, tailLength);
        return order > 0 ? 1 : order < 0 ? -1 : 0;
    };
    const auto found = [&](uint32_t i, const uint8_t* r) {
        out->equal = i;
        out->length = length;
        out->keyLength = entryKeyLength;
        out->shared = i == 0 ? 0 : shared;
        out->rest = i == 0 ? first : r;
    };
    const uint8_t* before = first + shared;
    int order = weigh(before);
    if (order > 0) {
        out->bound = 0;
        return true;
    }
    if (order == 0) found(0, nullptr);
    if (rest == 1) {
        // Keys that part in their last byte (numbers in a row): the walk stops at the first
        // byte at or above `stop` (the key's, or the one after it when the key is longer).
        // Unless the key lies above the prefix, it holds a byte after it (or the first entry
        // was above the key).
        const uint32_t t = above ? 0 : tail[0];
        const uint32_t stop = above ? 256 : tailLength > 1 ? t + 1 : t;
        uint32_t last = before[0];
        for (uint32_t i = 1;; ++i, p += stride) {
            if (i == count) {
                if (p != end) return false;
                out->bound = count;
                return true;
            }
            if (static_cast<uint32_t>(end - p) < stride || p[0] != shared) return false;
            const uint32_t b = p[1];
            if (b <= last) return false;
            if (b >= stop) {
                if (b != t || tailLength != 1) {
                    out->bound = i;
                    return true;
                }
                found(i, p + 1);
            }
            last = b;
        }
    }
    for (uint32_t i = 1;; ++i, p += stride) {
        if (i == count) {
            // Every entry lies below the key: the entries must end at the block's end.
            if (p != end) return false;
            out->bound = count;
            return true;
        }
        if (static_cast<uint32_t>(end - p) < stride || *p != shared) return false;
        const uint8_t* r = p + 1;
        // Keys rise strictly: so do their rests.
        uint32_t k = 0;
        while (k < rest && r[k] == before[k]) ++k;
        if (k == rest || r[k] < before[k]) return false;
        order = weigh(r);
        if (order > 0) {
            out->bound = i;
            return true;
        }
        if (order == 0) found(i, r);
        before = r;
    }
}

// The first compact entry whose key is above `key` (strictly when `equalToo`
// is false, else also equal ones), decoding entries until one is found.
uint32_t CompactBound(Page& page, const uint8_t* key, uint32_t keyLength, bool equalToo) {
    CompactEntries& c = *page.compact;
    if (c.flat) return FlatBound(c, key, keyLength, equalToo);
    // Compares entry i with the key from byte `from` on (the bytes before
    // are known to be equal); gives whether it is above the key and where
    // the two first differ.
    const auto compare = [&](uint32_t i, uint32_t from, uint32_t* differ) {
        const CompactEntries::Entry& e = c.entries[i];
        const uint8_t* a = c.bytes + e.offset;
        const uint32_t n = e.keyLength < keyLength ? e.keyLength : keyLength;
        uint32_t j = from;
        // Four bytes at a time while they agree, then byte by byte.
        for (uint32_t x, y; j + 4 <= n; j += 4) {
            std::memcpy(&x, a + j, 4);
            std::memcpy(&y, key + j, 4);
            if (x != y) break;
        }
        while (j < n && a[j] == key[j]) ++j;
        *differ = j;
        if (j < n) return a[j] > key[j];
        return e.keyLength > keyLength || (e.keyLength == keyLength && equalToo);
    };
    uint32_t match = 0;  // bytes the last decoded key shares with the key
    if (!c.complete() && (c.decoded() == 0 || !compare(c.decoded() - 1, 0, &match))) {
        // The answer lies beyond the decoded entries. Each new key is weighed
        // by where it leaves the key before it: before `match` it is above
        // the key, after it below, only at it are bytes compared.
        try {
            while (!c.complete()) {
                DecodeNextEntry(c);
                const uint32_t i = c.decoded() - 1;
                if (i == 0) {
                    if (compare(0, 0, &match)) return 0;
                    continue;
                }
                const uint32_t t = c.decoder.Diverges();
                if (t < match) return i;
                if (t == match && compare(i, match, &match)) return i;
            }
        } catch (...) {
            DestroyPage(&page);
            throw;
        }
        return c.count;
    }
    // The last decoded entry is above the key, or all are decoded. The
    // entries are in key order, so every entry between two others shares
    // with the key at least the shorter of the prefixes those two share
    // with it: each comparison starts there.
    uint32_t lo = 0, hi = c.decoded();
    uint32_t loShared = 0, hiShared = 0;  // prefixes shared with entries lo - 1 and hi
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        uint32_t shared;
        if (compare(mid, loShared < hiShared ? loShared : hiShared, &shared)) {
            hi = mid;
            hiShared = shared;
        } else {
            lo = mid + 1;
            loShared = shared;
        }
    }
    return lo;
}

// Shared by GetPage and GetSearchPage: trim, find or make, load, mark the use.
// The page joins its clean ring once it is loaded, since its level decides
// the ring and its content the memory it counts.
Page* FetchPage(StoreFile& f, int32_t n, bool compact) {
    TrimCleanRing(f);
    Page* p = FindCachedPage(f, n);
    if (p != nullptr && !p->dirty && p->indexRing == (p->level != 0) &&
        (p->tree != nullptr || (compact && p->compact != nullptr))) {
        if (compact && p->compact != nullptr && p->compact->flat && p->compact->handoutCount != 0) {
            p->compact->ReturnHandouts();
            Reaccount(*p);
        }
        Touch(f, p);
        return p;
    }
    const bool reused = p != nullptr && !p->dirty && p->ringNext != nullptr;
    if (p == nullptr) {
        p = MakePage(f, n);
    } else if (!p->dirty) {
        RemoveFromRing(f, p);
    }

    if (p->tree == nullptr) {
        if (p->compact != nullptr) {
            if (!compact) ExpandCompact(*p);
        } else if (n < 0) {
            // The root of a new file: it starts with the empty-key record,
            // the smallest key, so every descent finds an entry.
            p->tree = f.nil;
            TreeInsert(p->tree, NewRecord(0, 0), f.nil);
            p->sizeEstimate += RecordEstimate(0, 0);
            MarkDirty(*p);
        } else {
            try {
                LoadPage(f, *p, compact);
            } catch (...) {
                DestroyPage(p);
                throw;
            }
        }
    }
    if (!p->dirty) AddClean(f, p, reused);
    return p;
}

void WriteChildren(Page& page) {
    uint8_t* child = page.block.bytes.get() + kBlockHeaderSize;
    TreeForEach(page.tree, [&](Record* r) {
        std::memcpy(child, &r->child, 4);
        child += 4;
    });
}

void EnsureBlock(StoreFile& f, Page* page) {
    if (page->block.bytes) return;
    BuildBlock(*page);
    // From here on the block is the leaf's content; its records are freed while the building
    // has them at hand, not when the page is written, and their memory takes the blocks of the
    // pages that follow. The first stays: a page moved to make room finds its parent by its
    // first key. A cursor on the page keeps the page whole.
    if (page->level == 0 && page->cursors == nullptr) TreeKeepFirst(page->tree, f.nil);
}

// Places the pages in the regions of their blocks' classes, smaller classes first: room in a
// region is made by moving a page of each region above it that holds pages, so the pages of
// larger classes, placed last, are not moved again for every smaller page placed after them.
void PlaceDirtyPages(StoreFile& f, std::vector<Page*>& pages) {
    for (Page* p : pages) EnsureBlock(f, p);
    std::stable_sort(pages.begin(), pages.end(), [](const Page* a, const Page* b) {
        return a->block.length < b->block.length;
    });
    for (Page* p : pages) RelocatePage(f, p->number, static_cast<int>(p->block.length / kUnitSize));
}

void WriteOnePage(StoreFile& f, Page* page, int pass, BlockWriter* writer) {
    EnsureBlock(f, page);
    // Children may have moved since the block was built.
    if (pass == kPassLog && page->level != 0) WriteChildren(*page);
    page->block.header().homeOffset = PageOffset(page->number);
    if (writer->WriteBlock(f, page->block.bytes.get(), page->block.length, pass)) DestroyPage(page);
}

uint32_t PageMemory(const Page& p) {
    size_t bytes = sizeof(Page);
    if (const CompactEntries* c = p.compact) {
        bytes += sizeof(CompactEntries) + c->capacity +
                 c->entryCapacity * sizeof(CompactEntries::Entry) + c->blockCapacity +
                 c->handoutBytes + c->handoutCapacity * sizeof(Record*) +
                 c->outCapacity * sizeof(CompactEntries::Out) +
                 (c->kept != nullptr ? RecordFootprint(c->kept->length) : 0) +
                 (c->windows != nullptr ? c->count * sizeof(uint32_t) : 0);
    } else if (p.tree != nullptr) {
        // The estimate counts each record's bytes and 5 more.
        bytes += p.sizeEstimate + TreeCount(p.tree) * sizeof(Record);
    }
    return static_cast<uint32_t>(bytes);
}

}  // namespace

bool CleanMemoryCounted(const StoreFile& f) {
    uint32_t sums[3] = {0, 0, 0};  // main ring, probation ring, index ring
    const Page* heads[3] = {f.cleanHead, f.probationHead, f.indexHead};
    for (int r = 0; r < 3; ++r) {
        const Page* p = heads[r];
        if (p == nullptr) continue;
        do {
            if (p->memory != PageMemory(*p)) return false;
            sums[r] += p->memory;
            p = p->ringNext;
        } while (p != heads[r]);
    }
    return sums[0] + sums[1] == f.cleanLeafBytes && sums[1] == f.probationBytes &&
           sums[2] == f.cleanIndexBytes;
}

Page* FindCachedPage(StoreFile& f, int32_t n) {
    for (Page* p = f.hash[Bucket(f, n)]; p != nullptr; p = p->hashNext) {
        if (p->number == n) return p;
    }
    return nullptr;
}

void CheckChildNumber(StoreFile& f, int32_t n) {
    if (n < 0 && FindCachedPage(f, n) == nullptr) RaiseCorruption(Site::kChildNumber);
}

Page* GetPage(StoreFile& f, int32_t n) {
    return FetchPage(f, n, false);
}

Page* GetSearchPage(StoreFile& f, int32_t n) {
    return FetchPage(f, n, true);
}

namespace {

// Index pages with fewer entries are searched as they are.
constexpr uint32_t kWindowMinEntries = 8;

// The four bytes of a key at s (n of them left) as a big-endian number, zeros past the end.
inline uint32_t KeyWindow(const uint8_t* s, uint32_t n) {
    if (n >= 4) {
        uint32_t w;
        std::memcpy(&w, s, 4);
        return __builtin_bswap32(w);
    }
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i) w |= static_cast<uint32_t>(s[i]) << (24 - 8 * i);
    return w;
}

// Builds the search form of a complete index page: the prefix every entry but the first
// shares (the first may be the empty key of a level's first page) is the one its second
// and last entries share, as the keys are in order; each entry's window is the four bytes
// after it. False when the page is too small for it or memory is short: the page is then
// searched as before.
bool BuildWindows(CompactEntries& c) {
    const uint32_t n = c.count;
    if (n < kWindowMinEntries) return false;
    const CompactEntries::Entry& second = c.entries[1];
    const CompactEntries::Entry& last = c.entries[n - 1];
    const uint8_t* a = c.bytes + second.offset;
    const uint8_t* b = c.bytes + last.offset;
    const uint32_t shorter = second.keyLength < last.keyLength ? second.keyLength : last.keyLength;
    uint32_t base = 0;
    while (base < shorter && a[base] == b[base]) ++base;
    uint32_t* w = new (std::nothrow) uint32_t[n];
    if (w == nullptr) return false;
    w[0] = 0;  // never searched: the first entry is weighed on its own
    for (uint32_t i = 1; i < n; ++i) {
        const CompactEntries::Entry& e = c.entries[i];
        w[i] = KeyWindow(c.bytes + e.offset + base, e.keyLength - base);
    }
    c.windows = w;
    c.windowBase = base;
    return true;
}

// CompactBound over a page with windows: the first entry above the key (strictly unless
// equalToo). Entries 1 .. n-1 start with the shared prefix, so a key that parts from it
// lies below or above all of them; otherwise the windows, which rise with the keys, narrow
// the search to the entries whose window equals the key's, and only those are compared
// whole. The first entry is weighed last, when every other one lies above the key.
uint32_t WindowBound(const CompactEntries& c, const uint8_t* key, uint32_t keyLength,
                     bool equalToo) {
    const auto above = [&](uint32_t i) {
        const CompactEntries::Entry& e = c.entries[i];
        const int order = CompareKeys(c.bytes + e.offset, e.keyLength, key, keyLength);
        return order > 0 || (order == 0 && equalToo);
    };
    const uint32_t n = c.count;
    const uint32_t base = c.windowBase;
    const uint8_t* shared = c.bytes + c.entries[1].offset;
    const uint32_t m = keyLength < base ? keyLength : base;
    const uint32_t j = AgreeingBytes(key, shared, m);
    uint32_t bound;
    if (j < m ? key[j] < shared[j] : keyLength < base) {
        bound = 1;  // below every entry but perhaps the first
    } else if (j < m) {
        return n;  // above every entry
    } else {
        const uint32_t w = KeyWindow(key + base, keyLength - base);
        const uint32_t* windows = c.windows;
        // The first entry whose window is not below the key's.
        uint32_t lo = 1, hi = n;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (windows[mid] < w)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < n && windows[lo] == w) {
            // The entries with the key's window: the first of them above the key.
            uint32_t end = lo + 1;
            if (end < n && windows[end] == w) {
                uint32_t l = end + 1, h = n;
                while (l < h) {
                    const uint32_t mid = l + (h - l) / 2;
                    if (windows[mid] == w)
                        l = mid + 1;
                    else
                        h = mid;
                }
                end = l;
            }
            while (lo < end) {
                const uint32_t mid = lo + (end - lo) / 2;
                if (above(mid))
                    end = mid;
                else
                    lo = mid + 1;
            }
        }
        bound = lo;
    }
    if (bound == 1 && above(0)) return 0;
    return bound;
}

// The first entry of an index page in compact form above the key (strictly unless
// equalToo), by its windows once every entry is decoded, else by CompactBound.
uint32_t IndexBound(Page& page, const uint8_t* key, uint32_t keyLength, bool equalToo) {
    CompactEntries& c = *page.compact;
    if (c.windows != nullptr) return WindowBound(c, key, keyLength, equalToo);
    uint32_t i = CompactBound(page, key, keyLength, equalToo);
    CompactEntries& after = *page.compact;
    if (after.complete() && after.windows == nullptr && BuildWindows(after)) {
        // The same answer, from the form later searches use.
        i = WindowBound(after, key, keyLength, equalToo);
    }
    Reaccount(page);
    return i;
}

}  // namespace

bool IndexFloor(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    QVL_ASSERT(page.level > 0);
    if (page.compact == nullptr) {
        const Record* r = TreeFloor(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    CompactEntries& c = *page.compact;
    EntryScan scan;
    if (!c.scanned && c.decoded() == 0 && !c.complete() && ScanEntries(c, key, keyLength, &scan)) {
        c.scanned = true;
        if (scan.bound == 0) return false;
        *child = BlockChild(c.block, scan.bound - 1);
        return true;
    }
    const uint32_t i = IndexBound(page, key, keyLength, false);
    if (i == 0) return false;
    *child = page.compact->entries[i - 1].child;
    return true;
}

bool IndexBelow(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    QVL_ASSERT(page.level > 0);
    if (page.compact == nullptr) {
        const Record* r = TreeBelow(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    const uint32_t i = IndexBound(page, key, keyLength, true);
    if (i == 0) return false;
    *child = page.compact->entries[i - 1].child;
    return true;
}

bool IndexAbove(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child) {
    QVL_ASSERT(page.level > 0);
    if (page.compact == nullptr) {
        const Record* r = TreeAbove(page.tree, key, keyLength);
        if (r != nullptr) *child = r->child;
        return r != nullptr;
    }
    const uint32_t i = IndexBound(page, key, keyLength, false);
    if (i == page.compact->count) return false;
    *child = page.compact->entries[i].child;
    return true;
}

namespace {

// The start of an exact lookup in a compact leaf. A leaf used before (in the main ring) is
// looked up often enough to be worth decoding whole, and flat when it can be; so is one looked
// up a second time. The first lookup in a leaf just read scans its block instead: true when
// that scan answered (scan filled in), false when the lookup goes on in the page's compact form.
bool FirstLookupScan(Page& page, const uint8_t* key, uint32_t keyLength, EntryScan* scan) {
    if (!page.compact->complete() && (!page.probation || page.compact->scanned)) Flatten(page);
    CompactEntries& c = *page.compact;
    if (c.scanned || c.decoded() != 0 || c.complete() ||
        !(ScanUniform(c, key, keyLength, scan) || ScanEntries(c, key, keyLength, scan)))
        return false;
    c.scanned = true;
    return true;
}

}  // namespace

Record* LeafFind(Page& page, const uint8_t* key, uint32_t keyLength) {
    QVL_ASSERT(page.level == 0);
    if (page.compact == nullptr) return TreeFind(page.tree, key, keyLength);
    EntryScan scan;
    if (FirstLookupScan(page, key, keyLength, &scan)) {
        if (scan.equal == UINT32_MAX || scan.equal + 1 != scan.bound) return nullptr;
        // The prefix the entry shares with the one before is the key's.
        return Handout(page, scan.equal, scan.length, scan.keyLength, [&](uint8_t* to) {
            std::memcpy(to, key, scan.shared);
            std::memcpy(to + scan.shared, scan.rest, scan.length - scan.shared);
        });
    }
    CompactEntries& c = *page.compact;
    if (c.flat) {
        // A search changes nothing of a flat leaf's memory.
        const uint32_t i = FlatFind(c, key, keyLength);
        return i != UINT32_MAX ? Handout(page, i) : nullptr;
    }
    const uint32_t i = CompactBound(page, key, keyLength, false);
    Reaccount(page);
    if (i == 0) return nullptr;
    if (CompareKeys(c.KeyAt(i - 1), c.At(i - 1).keyLength, key, keyLength) != 0) return nullptr;
    return Handout(page, i - 1);
}

bool LeafFindData(Page& page, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                  uint32_t capacity, uint32_t* dataLength) {
    QVL_ASSERT(page.level == 0);
    if (page.compact != nullptr) {
        EntryScan scan;
        if (FirstLookupScan(page, key, keyLength, &scan)) {
            if (scan.equal == UINT32_MAX || scan.equal + 1 != scan.bound) return false;
            // The prefix the entry shares with the one before lies within its key (keys rise),
            // so its data are all in the block.
            const uint32_t length = scan.length - scan.keyLength;
            const uint32_t n = length < capacity ? length : capacity;
            if (n != 0) std::memcpy(to, scan.rest + (scan.keyLength - scan.shared), n);
            *dataLength = length;
            return true;
        }
    }
    const Record* r = LeafFind(page, key, keyLength);
    if (r == nullptr) return false;
    const uint32_t length = r->DataLength();
    const uint32_t n = length < capacity ? length : capacity;
    if (n != 0) std::memcpy(to, r->Data(), n);
    *dataLength = length;
    return true;
}

namespace {

// Decodes a compact page's entries up to and including entry i. On a damaged
// entry the page is destroyed and the corruption error raised.
void DecodeThrough(Page& page, uint32_t i) {
    CompactEntries& c = *page.compact;
    if (i < c.decoded()) return;
    try {
        while (c.decoded() <= i) DecodeNextEntry(c);
    } catch (...) {
        DestroyPage(&page);
        throw;
    }
    Reaccount(page);
}

// Entry i of a tree page, walked to from its first record.
Record* TreeAt(const Page& page, uint32_t i) {
    Record* r = TreeFirst(page.tree);
    while (i-- > 0) r = TreeSuccessor(r);
    return r;
}

}  // namespace

uint32_t PageRecordCount(const Page& page) {
    return page.compact != nullptr ? page.compact->count : TreeCount(page.tree);
}

uint32_t PageBound(Page& page, const uint8_t* key, uint32_t keyLength, bool equalToo) {
    if (page.compact != nullptr) {
        const uint32_t i = CompactBound(page, key, keyLength, equalToo);
        Reaccount(page);
        return i;
    }
    uint32_t i = 0;
    for (Record* r = TreeFirst(page.tree); r != nullptr; r = TreeSuccessor(r), ++i) {
        const int order = CompareKeys(r->Bytes(), r->keyLength, key, keyLength);
        if (order > 0 || (order == 0 && equalToo)) break;
    }
    return i;
}

const uint8_t* PageKeyAt(Page& page, uint32_t i, uint32_t* keyLength) {
    QVL_ASSERT(i < PageRecordCount(page));
    if (page.compact == nullptr) {
        const Record* r = TreeAt(page, i);
        *keyLength = r->keyLength;
        return r->Bytes();
    }
    DecodeThrough(page, i);
    CompactEntries& c = *page.compact;
    *keyLength = c.At(i).keyLength;
    return c.KeyAt(i);
}

int32_t IndexChildAt(Page& page, uint32_t i) {
    QVL_ASSERT(page.level > 0 && i < PageRecordCount(page));
    if (page.compact == nullptr) return TreeAt(page, i)->child;
    DecodeThrough(page, i);
    return page.compact->entries[i].child;
}

Record* LeafRecordAt(Page& page, uint32_t i) {
    QVL_ASSERT(page.level == 0 && i < PageRecordCount(page));
    if (page.compact == nullptr) return TreeAt(page, i);
    DecodeThrough(page, i);
    return Handout(page, i);
}

LeafEntryPieces CompactLeafEntry(Page& page, uint32_t i) {
    QVL_ASSERT(page.level == 0 && page.compact != nullptr && i < page.compact->count);
    DecodeThrough(page, i);
    CompactEntries& c = *page.compact;
    const CompactEntries::Entry e = c.At(i);
    if (c.flat) {
        const uint8_t* whole = c.FlatRecord(i);
        return {whole, whole + e.length, e.length, e.length, e.keyLength};
    }
    return {c.bytes + e.offset, c.block.bytes.get() + e.tail, e.head, e.length, e.keyLength};
}

const Block* CompactLeafBlock(const Page& page) {
    const CompactEntries* c = page.compact;
    if (page.level != 0 || c == nullptr || c->decoded() != 0 || c->block.bytes == nullptr)
        return nullptr;
    return &c->block;
}

Page* NewPage(StoreFile& f, int32_t t) {
    QVL_ASSERT(t < 0 && FindCachedPage(f, t) == nullptr);
    Page* p = MakePage(f, t);
    p->tree = f.nil;
    AddClean(f, p, false);
    return p;
}

void MarkDirty(Page& page) {
    StoreFile& f = *page.file;
    if (page.dirty) {
        // Every change marks its page, so the dirty pages' total follows
        // their growth (within the change at hand).
        const uint32_t now = PageMemory(page);
        f.dirtyBytes += now - page.memory;
        page.memory = now;
        return;
    }
    if (page.compact != nullptr) ExpandCompact(page);
    f.updateInProgress = true;
    RemoveFromRing(f, &page);
    page.dirty = true;
    RingAppend(f.dirtyHead, &page);
    ++f.dirtyCount;
    page.memory = PageMemory(page);
    f.dirtyBytes += page.memory;
}

void RenumberPage(Page& page, int32_t n) {
    StoreFile& f = *page.file;
    HashRemove(f, &page);
    page.number = n;
    HashInsert(f, &page);
}

void WriteDirtyPages(StoreFile& f, int pass, BlockWriter* writer) {
    uint32_t count = f.dirtyCount;
    std::vector<Page*> pages;
    pages.reserve(count);
    for (Page* p = f.dirtyHead; count-- != 0; p = p->ringNext) pages.push_back(p);
    if (pass == kPassPlace) {
        PlaceDirtyPages(f, pages);
        return;
    }
    // In file order, so that pages placed side by side are written side by side.
    std::sort(pages.begin(), pages.end(),
              [](const Page* a, const Page* b) { return a->number < b->number; });
    for (Page* p : pages) WriteOnePage(f, p, pass, writer);
}

void DiscardAll(StoreFile& f) {
    while (f.cleanHead != nullptr) DestroyPage(f.cleanHead);
    while (f.probationHead != nullptr) DestroyPage(f.probationHead);
    while (f.indexHead != nullptr) DestroyPage(f.indexHead);
    while (f.dirtyHead != nullptr) DestroyPage(f.dirtyHead);
    f.logMap.Clear();
    delete f.sparePage;
    f.sparePage = nullptr;
    delete f.spareCompact;
    f.spareCompact = nullptr;
    std::vector<int32_t>().swap(f.trimmedLeaves);
}

void DestroyPage(Page* page) {
    StoreFile& f = *page->file;
    if (page->cursors != nullptr) DetachCursors(*page);
    if (page->tree != nullptr) TreeFreeAll(page->tree);
    page->tree = nullptr;
    FreeCompact(*page);
    HashRemove(f, page);
    RemoveFromRing(f, page);
    if (f.sparePage == nullptr) {
        *page = Page();
        f.sparePage = page;
    } else {
        delete page;
    }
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
    QVL_ASSERT(page.tree == nullptr && page.compact == nullptr);
    StoreFile& f = *page.file;
    const PageBlockHeader& h = unpacked.header();
    // Page levels are small signed numbers; a byte above that is damage.
    if (h.level > 127) RaiseCorruption(Site::kPageDecodeEnd);
    OwnedRecords records;
    records.Reserve(h.recordCount);
    // Room for every record at once, so that the arena needs no second chunk: the size estimate
    // counts each record's bytes and 5 more (the block itself is smaller by the shared key
    // prefixes), and a record's header is rounded up by less than 5.
    const uint32_t bound = std::max<uint32_t>(unpacked.length, h.sizeEstimate);
    RecordArena arena(bound + h.recordCount * sizeof(Record));
    // The estimate comes from the records, not from the block's header: a
    // damaged header's smaller one would run below zero as records leave.
    uint32_t estimate = kPageHeaderSize;
    DecodeEntries(unpacked, [&](uint16_t length, uint16_t keyLength) {
        if (length >= kRecordLimit) RaiseCorruption(Site::kPageDecodeEnd);
        estimate += RecordEstimate(length, h.level);
        Record* r = arena.New(keyLength, length - keyLength);
        records.Add(r);
        return r->Bytes();
    });
    if (h.level != 0) {
        for (uint32_t i = 0; i < records.size(); ++i) records[i]->child = BlockChild(unpacked, i);
    }
    page.level = static_cast<int8_t>(h.level);
    const uint32_t n = static_cast<uint32_t>(records.size());
    page.tree = TreeBuild(records.Release().data(), n, f.nil);
    page.sizeEstimate = estimate;
}

void DecodeIntoPageCompact(Page& page, Block unpacked) {
    const uint32_t capacity = unpacked.length;
    DecodeCompact(page, std::move(unpacked), capacity);
}

namespace {

// The bytes a leaf entry's head takes at first guess (a key of a data record
// and some); the buffer grows when the keys are longer.
constexpr uint32_t kHeadGuess = 16;

// DecodeIntoPageCompact for a block whose buffer holds `capacity` bytes,
// in the file's spare compact form when there is one.
void DecodeCompact(Page& page, Block unpacked, uint32_t capacity) {
    QVL_ASSERT(page.tree == nullptr && page.compact == nullptr);
    const PageBlockHeader& h = unpacked.header();
    if (h.level > 127) RaiseCorruption(Site::kPageDecodeEnd);
    StoreFile& f = *page.file;
    std::unique_ptr<CompactEntries> c(f.spareCompact);
    f.spareCompact = nullptr;
    if (c == nullptr) c = std::make_unique<CompactEntries>();
    // The spare's block buffer, when the read did not take it, gives way to this one.
    c->block = Block();
    c->count = h.recordCount;
    c->index = h.level != 0;
    c->heads = h.level == 0;
    c->done = c->scanned = c->flatRefused = false;
    // The spare's arrays serve a page of about their size; a page far smaller
    // gets arrays of its own, or it would be counted (and kept) at the size
    // of the larger page the arrays were made for.
    const auto misfit = [&](uint32_t have, uint32_t need) {
        return have < need || have > 2 * need + 16;
    };
    if (misfit(c->entryCapacity, c->count)) {
        c->entries.reset();
        c->entryCapacity = 0;
        platform::CheckAllocation();
        c->entries.reset(new CompactEntries::Entry[c->count]);
        c->entryCapacity = c->count;
    }
    if (misfit(c->handoutCapacity, c->count)) {
        std::free(c->handouts);
        c->handouts = nullptr;
        c->handoutCapacity = 0;
    }
    page.level = static_cast<int8_t>(h.level);
    page.sizeEstimate = h.sizeEstimate;
    // Room for the bytes of a typical page, whose entries share some of
    // their bytes: about what the block holds, or what the heads of a leaf's
    // entries hold when their keys are short. More comes when needed.
    uint32_t room = unpacked.length;
    if (c->heads && c->count * kHeadGuess < room) room = c->count * kHeadGuess;
    room += kDecodeSlack;
    if (misfit(c->capacity, room)) {
        std::free(c->bytes);
        c->capacity = 0;
        c->bytes = static_cast<uint8_t*>(std::malloc(room));
        if (c->bytes == nullptr) throw std::bad_alloc();
        c->capacity = room;
    }
    c->decoder = EntryDecoder<true>(unpacked, c->heads);
    c->block = std::move(unpacked);
    c->blockCapacity = capacity;
    if (c->count == 0) {
        c->decoder.Finish();
        c->done = true;
        c->block = Block();
        c->blockCapacity = 0;
    }
    page.compact = c.release();
}

}  // namespace

}  // namespace qvl
