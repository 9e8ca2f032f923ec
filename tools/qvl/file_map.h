// A map of a file's page area: every slot of every region with what it holds (a page of the
// tree by its kind, or nothing the tree reaches: free), and how full each page is (the bytes of
// its records over the bytes of its block). info prints it per region as a histogram of fill;
// info --map draws it as an SVG picture.
//
// Every slot is read on its own from the stored file (or its logged image when a pending commit
// is read through); the pages the tree reaches are found from the root down through the index
// pages read. Nothing goes through the page cache.
//
// Thread-safety: one thread; works on one Snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qvl/snapshot.h"

namespace qvl::tool {

// What a slot holds. A leaf page is named by what most of its record bytes are.
enum class PageKind {
    kFree,         // no page of the tree: free space of its region (or a stale copy)
    kDamaged,      // a page of the tree that does not decode
    kIndex,        // an index page
    kTableNames,   // leaf: table name records
    kDefinitions,  // leaf: definition blocks, statistics, collation records
    kKeys,         // leaf: key entries
    kMemos,        // leaf: memo and BLOB chunks
    kData,         // leaf: data records
};
inline constexpr int kPageKinds = 8;
const char* PageKindName(PageKind k);

struct SlotInfo {
    int32_t page = 0;
    PageKind kind = PageKind::kFree;
    double fill = 0;  // 0..1; 0 for a free or damaged slot
    // Where the block's bytes go (0 for a free or damaged slot): the records' own bytes, their
    // entries as encoded (after the shared prefixes), the header and child array, and the
    // header and entries as stored (compressed where that saves a unit); the rest of the
    // block is padding.
    uint32_t recordBytes = 0, entryBytes = 0, headerBytes = 0, storedBytes = 0;
    // For a leaf: its records over the most records of their mean size that it holds before
    // the split check divides it (its size estimate over 4096 with more than 20 records, or
    // over 15094), 0..1.
    double splitFill = 0;
};

struct RegionMap {
    int sizeClass = 0;  // units of 256 bytes per page
    uint32_t start = 0, end = 0;
    std::vector<SlotInfo> slots;
};

struct FileMap {
    std::string path;
    uint32_t fileLength = 0;
    uint32_t pageAreaEnd = 0;
    uint32_t logStart = 0, logEnd = 0;  // the log named at offset 0 (equal: none)
    std::vector<RegionMap> regions;     // the non-empty ones, by size class
};

FileMap MapFile(Snapshot& s);

// The picture: the file as a strip (header, regions, log, space past the page area), then
// each region's slots as cells coloured by kind, darker the fuller, free slots blank; a legend
// and the totals.
std::string MapSvg(const FileMap& m);

}  // namespace qvl::tool
