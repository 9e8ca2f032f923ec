// The page cache of a StoreFile: lookup by page number, loading and decoding
// pages, the clean and dirty rings, and the three write passes of a commit.
//
// Lookup: at first 4096 buckets, bucket = page number as unsigned 32-bit
// modulo the bucket count, new objects at the front of their chain. The
// buckets double whenever the cache holds twice as many pages as buckets (a
// long update keeps many thousands of dirty pages in the cache; with few
// buckets every descent would walk long chains).
// Clean rings: circular, head = least recently used; a page joins the tail
// of its ring whenever it is made or used, which raises the file's access
// clock. Index pages have a ring, and leaves two: a leaf read joins the
// probation ring, and moves to the main ring when it is used again while
// cached, or when it was trimmed lately (a small memory of the page numbers
// of leaves trimmed, by hash slot). Before each GetPage the rings are trimmed
// to a memory budget (kCleanBudget, the bytes the pages' objects, records and
// compact forms hold, and the memory of trimmed leaves): leaves go first,
// least recently used first and those of the probation ring before those of
// the main ring while the probation ring holds more than an eighth of the
// budget, until the leaves hold kCleanLeafShare; then index pages go too.
// Index pages are few and every search passes through them, so the budget
// keeps them when a file is larger than the cache; so are a file's key
// leaves against its data leaves, which a lookup by key reads once each.
// Trimming never leaves fewer than kCleanKeep clean pages.
// Dirty ring: circular, new members at the tail; dirty pages are never
// trimmed and leave only when written home or discarded.
// Spares: the object of the page destroyed last and its emptied compact form
// (entry array, byte and block buffers) are kept for the next page read, so
// that a file larger than the cache, where nearly every lookup reads a leaf
// and trims one, does not allocate and free them each time. They are not
// counted against the budget (one page's worth) and go with DiscardAll.
//
// Records handed out from a page stay valid until the next call that may
// trim (GetPage, GetSearchPage) or change the page.
//
// Searches read pages with GetSearchPage, which keeps a page read from the
// file in a compact form: its entries' bytes and lengths (and an index
// page's child numbers) in key order, found by binary search, with no record
// objects made. Its entries are decoded on demand, only as far as a search
// needs, so a damaged entry raises 1602 when a search reaches it (and the
// page leaves the cache). Exact lookups read leaves so too (the other
// lookups go on from the record they find, and read leaves as trees); the
// first exact lookup in a leaf just read, and the first floor lookup in an
// index page just read, search its block as it stands, decoding nothing, and
// only a later one decodes. A leaf looked up again (or read into the main
// ring) whose entries all have one length and key length is decoded whole
// into one array, entry i at i times that length, and drops its block; it
// stays so for lookups and gives back the records it handed out each time it
// is read again (they were valid until then), except those a cursor is on.
// An index page whose entries are all decoded is searched among fixed-width
// numbers: the four key bytes of each entry after the prefix its entries
// share. A leaf's exact lookup hands out a record for the entry it finds, made on the
// first lookup of that entry and kept by the page; until the page becomes a
// tree such a record has no neighbours in its page (a step from it searches
// from the root). Such a page takes its place in the clean ring like any
// other; GetPage (and MarkDirty) decode it whole into a record tree first,
// with the records already handed out in it, so everything that works on
// trees sees only trees.
//
// Failures are fatal corruption errors: 1477 (stored size does not fit the
// page's region), 1602 (entries do not end at the unabridged size), 1659
// (encoding larger than the size estimate), 1678 (block above 15104 bytes),
// and 1735 from the region lookup of a page number in no region.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

#include "engine/page.h"

namespace qvl {

struct StoreFile;
class BlockWriter;
struct Block;

inline constexpr uint32_t kHashBuckets = 4096;  // the first bucket count, a power of two
inline constexpr uint32_t kCleanKeep = 20;      // trimming never goes below this
// The memory of a file's clean pages: 2000 KiB, some 500 pages of the 4096
// bytes at which a page of many records splits.
inline constexpr uint32_t kCleanBudget = 2000 * 1024;
// What the leaves keep when index pages would take the rest.
inline constexpr uint32_t kCleanLeafShare = kCleanBudget / 4;

// The page n, loaded from its home (or its logged copy) when not cached.
// The root of a new file (a temporary number with no page object) is made
// here with the empty-key record in it.
Page* GetPage(StoreFile& file, int32_t n);

// Like GetPage, for a search: a page not yet cached is kept in compact form;
// a cached page is returned as it is. Use the Index* lookups below on index
// pages and the Leaf* lookups on leaves.
Page* GetSearchPage(StoreFile& file, int32_t n);

// Lookups on an index page in either form; each gives the child number of
// the entry it selects and returns false when there is none.
// floor: greatest key <= key; below: greatest key < key; above: smallest key > key.
// A compact page may decode entries here: on a damaged entry the page is
// destroyed and 1602 raised.
// REQUIRES: page.level > 0 and the page is loaded.
bool IndexFloor(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child);
bool IndexBelow(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child);
bool IndexAbove(Page& page, const uint8_t* key, uint32_t keyLength, int32_t* child);

// The record of a leaf in either form whose key equals key, or null. A
// compact leaf hands out its records as described above; damage raises 1602
// as for index pages. REQUIRES: page.level == 0 and the page is loaded.
Record* LeafFind(Page& page, const uint8_t* key, uint32_t keyLength);
// The same for a record that is only read: copies its data (the bytes after its key), at most
// `capacity` of them, to `to` and gives their length; false when there is no such record. The
// first lookup in a leaf just read copies them from its block and hands out no record.
bool LeafFindData(Page& page, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                  uint32_t capacity, uint32_t* dataLength);

// Entries by position, for walks that count records (SkipRecords): the
// entries of a loaded page in either form, numbered from 0 in key order. A
// compact page decodes as far as the entry asked for (damage raises 1602 as
// for the lookups); a tree page is walked from its first record. REQUIRES for
// the entry functions: i < PageRecordCount(page).
uint32_t PageRecordCount(const Page& page);
// The position of the first entry above key (equalToo: at or above it); the
// count when there is none.
uint32_t PageBound(Page& page, const uint8_t* key, uint32_t keyLength, bool equalToo);
// The key bytes of entry i, valid until the next call on the page.
const uint8_t* PageKeyAt(Page& page, uint32_t i, uint32_t* keyLength);
// The child page number of entry i of an index page.
int32_t IndexChildAt(Page& page, uint32_t i);
// The record of entry i of a leaf (a compact leaf hands it out, as LeafFind
// does).
Record* LeafRecordAt(Page& page, uint32_t i);

// The bytes of entry i of a leaf kept compact, in two pieces: its first
// headLength bytes (the key among them) at head, the rest at tail. Valid
// until the next call that may trim or change the page. Nothing is handed
// out: a walk that reads each record once takes its bytes from here. A
// compact page decodes as far as entry i (damage raises 1602 as for the
// lookups). REQUIRES: page.level == 0, page.compact is set and
// i < PageRecordCount(page).
struct LeafEntryPieces {
    const uint8_t* head;
    const uint8_t* tail;
    uint32_t headLength;
    uint32_t length;
    uint32_t keyLength;
};
LeafEntryPieces CompactLeafEntry(Page& page, uint32_t i);

// The unpacked block of a compact leaf none of whose entries is decoded yet (lookups that read
// the entries straight from the block decode none), for a walk that reads the entries once, in
// order, straight from there; null for any other page. Valid until the next call that may trim
// or change the page. A reader leaves whatever it does not take there (damage among it) to the
// page's decoding (CompactLeafEntry), which raises what is to be raised.
const Block* CompactLeafBlock(const Page& page);

// Whether the memory counted for the clean pages (each page's figure and the
// rings' totals) is what they hold now: the budget is kept on these figures,
// so a form that grows without being counted again lets the cache hold more
// than its budget. For tests.
bool CleanMemoryCounted(const StoreFile& file);

// A new empty page with temporary number t. REQUIRES: t < 0 and not cached.
Page* NewPage(StoreFile& file, int32_t t);

// The cached page n, or null; changes no ring and loads nothing.
Page* FindCachedPage(StoreFile& file, int32_t n);

// Checks a page number taken from an index entry before it is fetched: a
// number below 0 names a new page, which is always in the cache; one that
// is not there comes from a damaged index page (fatal error 1898), and
// fetching it would make up an empty page.
void CheckChildNumber(StoreFile& file, int32_t n);

// Moves a clean page to the dirty ring and marks the file's update in
// progress; nothing when already dirty.
void MarkDirty(Page& page);

// Gives a cached page a new number (re-hashing it). Used by the allocator.
void RenumberPage(Page& page, int32_t n);

// One commit pass over the pages dirty when it starts (kPassPlace,
// kPassLog, kPassHome; see engine/block_writer.h). Pass 0 builds the blocks
// and moves each page to the region of its block's size, smaller sizes
// first; passes 1 and 2 hand the blocks to `writer` (required for them) in
// the order of the pages in the file.
void WriteDirtyPages(StoreFile& file, int pass, BlockWriter* writer);

// Destroys every page object (dirty ones lose their changes) and empties the
// log map.
void DiscardAll(StoreFile& file);

// Detaches the page's cursors, frees its records and block, unlinks it from
// hash and ring and frees it.
void DestroyPage(Page* page);

// Builds the page's block when it has none (exposed for tests and benches).
void BuildBlock(Page& page);

// Decodes an unpacked block into the page's tree, level and size estimate
// (exposed for tests and benches). REQUIRES: the page has no tree yet.
void DecodeIntoPage(Page& page, const Block& unpacked);

// The same for a page kept compact: takes the block into the page's compact
// form (entries decoded on demand) and sets level and size estimate.
// REQUIRES: the page is not loaded.
void DecodeIntoPageCompact(Page& page, Block unpacked);

}  // namespace qvl
