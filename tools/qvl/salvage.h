// Reading a damaged file page by page: every slot of every region is read on its own, so a page
// that cannot be read (or an index page that no longer leads to its children) costs only the
// records of that page. The leaf pages found are put in key order by their first key, and the
// records of a key range are given out once each, in key order, as the tree would give them.
//
// The slots come from the header's regions, which hold only pages of the tree in a sound file;
// the space between regions and past the page area may hold stale copies and is not read. When
// the header itself is damaged (no signature, regions out of order), every 256-byte position of
// the file is tried instead: a page is recognised by its block naming its own home offset, and
// its size class by its stored size. Stale copies of pages may then be read too; a record met
// twice is given out once.
//
// Thread-safety: one thread; works on one Snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/qvl/snapshot.h"

namespace qvl::tool {

struct SkippedPage {
    int32_t page = 0;
    uint32_t site = 0;  // why it could not be read
};

// The keys a page held, as the index entries of a readable parent tell: from `first` up to
// (not including) `next`; `next` empty when the page was the last child of its parent.
struct KeyRange {
    Bytes first, next;
};

// One page as stored, decoded from its slot (or from its logged image when the snapshot reads
// through a pending log): its level (0 for a leaf), its records and, for an index page, the
// child page of each record.
struct StoredPage {
    int level = 0;
    std::vector<Rec> records;
    std::vector<int32_t> children;
    // From the block's header: its header and child array, and the page's bytes before padding
    // as stored (compressed or not) and unabridged.
    uint32_t headerLength = 0, storedSize = 0, unabridgedSize = 0;
    uint32_t sizeEstimate = 0;  // as the page's last writer counted it for its split check
};
// Reads the page of `units` units; false, with the site code of the failed check, when it does
// not decode.
bool ReadStoredPage(Snapshot& s, int32_t page, uint32_t units, StoredPage* out, uint32_t* site);

class PageAreaScan {
  public:
    explicit PageAreaScan(Snapshot& s) : s_(s) {}

    // Reads every slot once: catalogues the leaf pages and keeps the table-name records and
    // each table's definition blocks and collation record.
    void Run();

    // The table number of a table by its (upper-case) name; false when no readable leaf holds
    // its name record.
    bool FindTable(const std::string& name, uint32_t* number) const;
    // The definition blocks of a table, in block order (a missing block ends the list), and
    // whether its collation record says its text is in the OEM set.
    std::vector<Bytes> DefinitionBlocks(uint32_t table) const;
    bool Oem(uint32_t table) const;

    // Calls f for each record whose key begins with `prefix`, in key order and once per key,
    // from the readable leaves, until f returns false.
    void ForEach(const Bytes& prefix, const std::function<bool(const Rec&)>& f);

    const std::vector<SkippedPage>& Skipped() const { return skipped_; }
    // The key range of a page, when a readable index page leads to it.
    const KeyRange* RangeOf(int32_t page) const;
    uint32_t LeavesRead() const { return static_cast<uint32_t>(leaves_.size()); }
    // Records met a second time (in a second readable leaf) and given out once.
    uint32_t Repeated() const { return repeated_; }
    // True when the header's regions could not be used and the whole file was scanned.
    bool ScannedWholeFile() const { return wholeFile_; }

  private:
    struct Leaf {
        int32_t page;
        uint32_t units;
        Bytes first, last;  // keys
    };
    // Reads and decodes one page from its slot (or its logged image); false, with the page
    // noted as skipped, when it does not decode.
    bool Read(int32_t page, uint32_t units, StoredPage* out);

    Snapshot& s_;
    std::vector<Leaf> leaves_;
    std::vector<SkippedPage> skipped_;
    std::map<std::string, uint32_t> names_;
    std::map<Bytes, Bytes> kept_;         // definition blocks and collation records by key
    std::map<int32_t, KeyRange> ranges_;  // child page -> its keys, from the index pages read
    uint32_t repeated_ = 0;
    bool wholeFile_ = false;
    void Catalogue(int32_t page, uint32_t units, StoredPage& p);
    void ScanRegions();
    void ScanWholeFile();
};

}  // namespace qvl::tool
