// The one checker of a file's record tree. The tests and the fuzz targets run it on the tree as
// this process holds it in memory (dirty pages included); qvl runs it on the tree as stored in
// the file. Both forms walk the tree from the root down with the same walk, report every broken
// invariant as a Finding to a sink and hand every leaf record, in key order, to a visitor: the
// table layer's checks (tables/table_check.h) are built on that visitor, so that the suite and
// qvl check can never disagree about a file.
//
// Invariants of both forms: each page reached once and at most 64 levels deep; levels
// descending by one to the leaves; no page without records; the first key equal to the index
// entry leading to the page; index entries key-only; records below the length limit;
// keys strictly ascending within and across pages; the empty-key record first.
// In memory also: each page's record tree well formed (counts, parent links, order) and its
// size estimate equal to its records' (13 + L + 5 per record, plus 4 in an index page).
// As stored also: the header's own fields; regions ordered, of whole pages, packed (no free gap
// below a region as large as one of its pages); the page area inside the file; each page in a
// region, its block at its home offset, its stored size filling its size class, compression
// used only when it saves a unit, padding of 0xB0, records decoding to the stored sizes and
// count; and every region slot holding a page of the tree.
//
// Thread-safety: one thread per StoreFile, like every engine call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvl {

struct StoreFile;

struct Block;

// One record copied out of the tree: the key bytes, then the data bytes.
struct RecordBytes {
    std::vector<uint8_t> bytes;
    uint16_t keyLength = 0;
    const uint8_t* Key() const { return bytes.data(); }
    const uint8_t* Data() const { return bytes.data() + keyLength; }
    uint32_t DataLength() const { return static_cast<uint32_t>(bytes.size()) - keyLength; }
};

// Appends copies of an unpacked block's records to `records` and, for an index page, their
// child page numbers to `children`. Raises the corruption error where the entries are damaged.
void CopyBlockRecords(const Block& full, std::vector<RecordBytes>* records,
                      std::vector<int32_t>* children);

// One broken invariant and where it was found. The tree's checks fill page and key; the table
// layer's add the table and the record number.
struct Finding {
    int32_t page = -1;    // -1 when no page applies
    std::string key;      // hex (HexKey), empty when no key applies
    std::string table;    // the table's name, empty when no table applies
    uint32_t record = 0;  // the record number, 0 when no record applies
    std::string text;
    uint32_t site = 0;  // the engine's site code, 0 when none applies
};

// "page P: key K: table T: record R: text [site S]", each part only when it applies.
std::string FormatFinding(const Finding& f);

// The key bytes in hex, cut after `max` bytes with ".."; "(empty)" for the empty key.
std::string HexKey(const uint8_t* key, uint32_t length, uint32_t max = 24);

using FindingSink = std::function<void(Finding)>;
// Called for each leaf record in key order, with the page it is in.
using RecordVisitor = std::function<void(const RecordBytes&, int32_t page)>;

struct TreeStats {
    uint32_t height = 0;                   // levels of the tree
    std::map<int, uint32_t> pagesAtLevel;  // level -> pages reached
    uint32_t pagesReached = 0;
    // As stored only:
    uint32_t compressedPages = 0;
    uint64_t bytesSaved = 0;      // page bytes compression saves (whole units)
    uint64_t recordBytes = 0;     // unabridged bytes of the pages reached
    uint32_t slotsUnreached = 0;  // region slots no page of the tree occupies
    // Part of the tree could not be read, so its records were not visited: what would follow
    // from the missing records is better left unreported.
    bool incomplete = false;
};

// The tree as this process holds it, from the root page (RootPage, which refreshes the header).
// A page that cannot be loaded raises its fatal corruption error, as any lookup would.
TreeStats CheckTree(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit = {});
// The same for tests: "" when the tree is sound, else the first finding (FormatFinding).
std::string CheckTree(StoreFile& file);

// The tree as stored: the header copy's regions and root, every page read raw from its slot (or
// from its logged image when the file is read through a pending log) and the file's length.
// A page that cannot be read becomes a finding with its site code; the walk goes on elsewhere.
// Reads no page through the cache, so it never changes what the cache holds.
TreeStats CheckStoredTree(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit);

}  // namespace qvl
