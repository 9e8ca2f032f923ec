// One page of a StoreFile in memory: its records as a balanced tree, not its
// disk bytes.
//
// A page object is in exactly one of its file's two rings: the clean ring
// while unchanged since it was read or made, the dirty ring after its first
// change. It is found through the file's bucket hash on the page number.
// The cache (engine/page_cache.h) creates and destroys page objects; nobody
// else frees them.
//
// Ownership: the page owns its records (the tree), its compact index entries
// and its block. Cursors linked to the page are listed in `cursors` and belong
// to their users.
//
// A page read only by a search may be kept in a compact form instead of a
// tree: `compact` holds its entries (bytes, lengths and, in an index page,
// child numbers, in key order) and `tree` stays null. Such a page is never
// dirty; GetPage turns it into a tree before anyone else sees it.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

#include "engine/page_block.h"
#include "engine/record.h"

namespace qvl {

struct StoreFile;
struct Cursor;
struct CompactEntries;

struct Page {
    // Root of the record tree; the file's sentinel when the page holds no
    // records; null while the page has not been loaded or is compact.
    Record* tree = nullptr;
    StoreFile* file = nullptr;
    int32_t number = 0;  // negative while temporary
    // The encoded block, from the first commit pass until it is written home.
    Block block;
    Page* hashNext = nullptr;
    Page* ringNext = nullptr;
    Page* ringPrev = nullptr;
    uint32_t lastUse = 0;  // access clock at the last use
    uint32_t created = 0;  // access clock when the object was made
    // Upper bound of the encoded size: 13 + sum(L + 5), plus 4 per record in
    // an index page.
    uint32_t sizeEstimate = 0;
    // Memory the page holds, as counted in its ring's total: against the
    // clean pages' budget while it is clean, in the dirty pages' total while
    // it is dirty (counted again at each MarkDirty).
    uint32_t memory = 0;
    bool dirty = false;
    bool indexRing = false;  // clean and in the ring of index pages
    bool probation = false;  // clean and in the ring of leaves used once
    int8_t level = 0;        // 0 leaf, >= 1 index page
    Cursor* cursors = nullptr;
    // The entries of a page kept in compact form (see above), or null.
    CompactEntries* compact = nullptr;
};

}  // namespace qvl
