// The tree checker: one walk from the root down, with the page source (the cache, or the
// stored blocks) as its only difference.
#include "engine/tree_check.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/file_header.h"
#include "engine/page.h"
#include "engine/page_block.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/site_codes.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

// The tree is never taller than this; a deeper descent means levels that do not descend.
constexpr int kMaxDepth = 64;
// A damaged bound can leave thousands of slots behind; the first few say enough.
constexpr uint32_t kSlotReports = 10;

// A page as the walk sees it, whatever its source: its records (copies, since reading a child
// may trim the page from the cache) and, in an index page, one child per record.
struct CheckedPage {
    int level = 0;
    std::vector<RecordBytes> records;
    // Filled in the same order as records, so children[i] is the page that records[i] leads to;
    // stays empty for a leaf.
    std::vector<int32_t> children;
};

bool SameKey(const RecordBytes& a, const RecordBytes& b) {
    // The zero-length test comes first because an empty record's byte vector may have a null data
    // pointer, which memcmp must not receive.
    return a.keyLength == b.keyLength &&
           (a.keyLength == 0 || std::memcmp(a.Key(), b.Key(), a.keyLength) == 0);
}

// Depth-first walk shared by both checkers. For each page Descend calls Locate, then Load, then
// runs the common checks on the copied records. Leaves are met from left to right, so a single
// last key is enough to check the order across the whole tree.
class TreeWalk {
  public:
    // Both callbacks are kept by reference, so they must outlive the walk; an empty visitor is
    // allowed.
    TreeWalk(const FindingSink& sink, const RecordVisitor& visit) : sink_(sink), visit_(visit) {}
    virtual ~TreeWalk() = default;

    TreeStats Stats() const { return stats_; }

  protected:
    // The checks of one form before a page counts as reached: false when it cannot be reached.
    virtual bool Locate(int32_t, const RecordBytes*) { return true; }
    // Reads page n into *out, with the checks only its form has; false when its records cannot
    // be trusted (the finding is reported).
    virtual bool Load(int32_t n, const RecordBytes* entry, CheckedPage* out) = 0;

    void Walk(int32_t root) {
        // The root has no parent to predict its level, hence -1, and no index entry, hence null.
        Descend(root, -1, nullptr, 0);
        // Reported only if some page was loaded and nothing was marked incomplete; otherwise the
        // missing records would merely repeat an earlier finding.
        if (!anyRecord_ && !stats_.incomplete && stats_.pagesReached != 0)
            Report(root, nullptr, "the tree holds no records, not even the empty-key record");
    }

    void Report(int32_t page, const RecordBytes* at, std::string text, uint32_t site = 0) {
        Finding f;
        f.page = page;
        // An empty key becomes "(empty)", which keeps it distinct from a finding that has no key
        // at all.
        if (at != nullptr) f.key = HexKey(at->Key(), at->keyLength);
        f.text = std::move(text);
        f.site = site;
        sink_(std::move(f));
    }

    // True also for a page whose Load failed, since Descend marks the page before loading it.
    bool Reached(int32_t n) const { return reached_.count(n) != 0; }

    TreeStats stats_;

  private:
    void Descend(int32_t n, int expectedLevel, const RecordBytes* entry, int depth) {
        // Bounds the recursion when damaged child numbers keep leading to new pages, a case the
        // reached check alone would not stop early.
        if (depth > kMaxDepth) {
            Report(n, entry, "tree deeper than " + std::to_string(kMaxDepth) + " levels");
            return;
        }
        // A page that fails here is not marked as reached, so each index entry naming it yields
        // its own finding.
        if (!Locate(n, entry)) return;
        if (Reached(n)) {
            Report(n, entry, "page is reached a second time");
            return;
        }
        // Marked before loading, so a cycle ends at its second visit and an unreadable page still
        // counts as occupying its slot.
        reached_[n] = true;
        CheckedPage p;
        if (!Load(n, entry, &p)) return;
        ++stats_.pagesReached;
        ++stats_.pagesAtLevel[p.level];
        // A wrong level is reported but the walk continues from the level the page itself states:
        // a page at level 2 expects its children at level 1, whatever its parent expected.
        if (expectedLevel >= 0 && p.level != expectedLevel)
            Report(n, entry,
                   "level " + std::to_string(p.level) + ", its parent expects " +
                       std::to_string(expectedLevel));
        // Levels count up from the leaves at 0, so a root at level 2 makes a height of 3.
        if (expectedLevel < 0) stats_.height = static_cast<uint32_t>(p.level) + 1;
        // Must return here, because front() below is undefined on an empty vector.
        if (p.records.empty()) {
            Report(n, entry, "page holds no records");
            return;
        }
        const RecordBytes& first = p.records.front();
        if (entry != nullptr && !SameKey(*entry, first))
            Report(
                n, &first,
                "first key differs from its index entry " + HexKey(entry->Key(), entry->keyLength));
        // The limit itself is already too long: a record must stay strictly below kRecordLimit.
        for (const RecordBytes& r : p.records)
            if (r.bytes.size() >= kRecordLimit)
                Report(n, &r,
                       "record of " + std::to_string(r.bytes.size()) + " bytes, above the limit",
                       SiteCode(Site::kRecordTooLong));
        if (p.level == 0) {
            for (const RecordBytes& r : p.records) {
                // Can fire only for the very first leaf record of the walk, which has to be the
                // one with the empty key.
                if (!anyRecord_ && r.keyLength != 0)
                    Report(n, &r, "the empty-key record is missing");
                // Zero counts as a failure too, so duplicates are caught. lastKey_ survives from
                // leaf to leaf: a page ending in key 05 followed by one starting with 05 is
                // reported.
                if (anyRecord_ && CompareKeys(r.Key(), r.keyLength, lastKey_.data(),
                                              static_cast<uint32_t>(lastKey_.size())) <= 0)
                    Report(n, &r,
                           "key not above the last key of the page before (" +
                               HexKey(lastKey_.data(), static_cast<uint32_t>(lastKey_.size())) +
                               ")");
                anyRecord_ = true;
                // Moves on even after a bad key, so one misplaced key does not condemn the rest:
                // in 01, 09, 05, 06 only 05 is reported, as 06 is compared with 05.
                lastKey_.assign(r.Key(), r.Key() + r.keyLength);
                if (visit_) visit_(r, n);
            }
            return;
        }
        for (size_t i = 0; i < p.records.size(); ++i) {
            const RecordBytes& e = p.records[i];
            if (e.DataLength() != 0) Report(n, &e, "index entry carries data bytes");
            // The entry pointer refers to this frame's own copies, which stay unchanged until the
            // loop ends, so it remains valid throughout the child's descent.
            Descend(p.children[i], p.level - 1, &e, depth + 1);
        }
    }

    const FindingSink& sink_;
    const RecordVisitor& visit_;
    std::map<int32_t, bool> reached_;
    std::vector<uint8_t> lastKey_;
    // Needed beside lastKey_, because an empty lastKey_ is also what the valid empty-key record
    // leaves behind.
    bool anyRecord_ = false;
};

// The tree in the cache: pages come through GetPage, dirty or clean.
class MemoryWalk : public TreeWalk {
  public:
    MemoryWalk(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit)
        : TreeWalk(sink, visit), file_(file) {}

    TreeStats Run() {
        Walk(RootPage(file_)->number);
        return Stats();
    }

  private:
    bool Load(int32_t n, const RecordBytes* entry, CheckedPage* out) override {
        // A number below 0 is a new page, always in the cache: fetching another would make one up.
        if (n < 0 && FindCachedPage(file_, n) == nullptr) {
            Report(n, entry, "no new page has this number below 0", SiteCode(Site::kChildNumber));
            return false;
        }
        Page& page = *GetPage(file_, n);
        const char* why = nullptr;
        // Has to pass before TreeForEach below, which follows the links this call verifies.
        if (!TreeCheck(page.tree, file_.nil, &why)) {
            Report(n, entry, std::string("record tree of the page: ") + why);
            return false;
        }
        // Splits are decided by the estimate, so in memory it must be exact. (A stored one is
        // not: the loader computes a page's estimate from its records.)
        const uint32_t estimate = TreeSizeEstimate(page.tree, page.level);
        // A mismatch does not end the load; the records are still copied and checked.
        if (page.sizeEstimate != estimate)
            Report(n, entry,
                   "size estimate " + std::to_string(page.sizeEstimate) + ", its records make " +
                       std::to_string(estimate));
        out->level = page.level;
        TreeForEach(page.tree, [&](Record* r) {
            RecordBytes& c = out->records.emplace_back();
            c.bytes.assign(r->Bytes(), r->Bytes() + r->length);
            c.keyLength = r->keyLength;
            // The child number is taken in the same callback as its record, which keeps the two
            // lists parallel.
            if (page.level != 0) out->children.push_back(r->child);
        });
        return true;
    }

    StoreFile& file_;
};

// The tree as stored: every page read raw from its slot, through the log map.
class StoredWalk : public TreeWalk {
  public:
    StoredWalk(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit)
        : TreeWalk(sink, visit), file_(file), h_(file.header) {}

    TreeStats Run() {
        // Header findings do not stop the walk. CheckSlots must come last, since it relies on the
        // complete set of reached pages.
        CheckHeader();
        const int32_t root = h_.rootPage;
        if (root < 0) {
            Report(-1, nullptr, "header: root page " + std::to_string(root));
            return Stats();
        }
        Walk(root);
        CheckSlots();
        return Stats();
    }

  private:
    // The region (size class) of page n, 0 when it lies in none.
    int RegionOf(int32_t n) const {
        // Tested before the cast, which would turn a negative number into a huge unit.
        if (n < 0) return 0;
        const uint32_t u = static_cast<uint32_t>(n);
        // The start is inclusive and the end exclusive: a region from unit 10 to 16 takes 10
        // through 15. The index k doubles as the page size in units.
        for (int k = 1; k < kRegionCount; ++k)
            if (h_.regionStart[k] <= u && u < h_.regionEnd[k]) return k;
        return 0;
    }

    void CheckHeader() {
        if (h_.homeOffset != 0)
            Report(-1, nullptr, "header: home offset " + std::to_string(h_.homeOffset) + ", not 0");
        if (h_.headerSize != kHeaderSize)
            Report(-1, nullptr,
                   "header: block size " + std::to_string(h_.headerSize) + ", not 512");
        if (h_.regionStart[0] != 0 || h_.regionEnd[0] != 0)
            Report(-1, nullptr, "header: region 0 is not empty at unit 0");
        for (int k = 1; k < kRegionCount; ++k) {
            // Widened to signed 64 bits so that the differences below can go negative instead of
            // wrapping.
            const int64_t start = h_.regionStart[k], end = h_.regionEnd[k];
            const int64_t before = h_.regionEnd[k - 1];
            const std::string name = "region " + std::to_string(k);
            if (end < start) {
                Report(-1, nullptr,
                       name + " ends at unit " + std::to_string(end) + " before its start " +
                           std::to_string(start),
                       SiteCode(Site::kPageNoRegion));
                // The remaining checks need a span that is not negative.
                continue;
            }
            // For region 3 a span of 10 units leaves a remainder of 1 and is reported, while 9
            // units make three pages.
            if ((end - start) % k != 0)
                Report(-1, nullptr,
                       name + " spans " + std::to_string(end - start) +
                           " units, not whole pages of " + std::to_string(k));
            // A gap is tolerated while it is too small for one page of this region. If region 2
            // ends at unit 10, region 3 may start at 12, but 13 leaves three free units and is
            // reported; 9 would overlap.
            if (start < before)
                Report(-1, nullptr,
                       name + " starts at unit " + std::to_string(start) +
                           ", inside the region below (ends at " + std::to_string(before) + ")");
            else if (k >= 2 && start - before >= k)
                Report(-1, nullptr,
                       name + " is not packed: " + std::to_string(start - before) +
                           " free units below it");
        }
        const uint32_t endOfArea = EndOfPageArea(h_);
        const uint32_t length = StoreFileLength(file_);
        if (length < endOfArea)
            Report(-1, nullptr,
                   "file is truncated: " + std::to_string(length) +
                       " bytes, the page area ends at " + std::to_string(endOfArea));
    }

    bool Locate(int32_t n, const RecordBytes* entry) override {
        // Load reads units_ right after this call. Each descent into a child overwrites it, so it
        // must not be used once the recursion has begun.
        units_ = static_cast<uint32_t>(RegionOf(n));
        if (units_ != 0) return true;
        Report(n, entry, "page lies in no region", SiteCode(Site::kPageNoRegion));
        // Everything below this entry goes unvisited, which also silences the report of a tree
        // without records.
        stats_.incomplete = true;
        return false;
    }

    bool Load(int32_t n, const RecordBytes* entry, CheckedPage* out) override {
        // Declared outside the try block because the checks after it need the header once the raw
        // block has been moved away.
        PageBlockHeader h{};
        bool paddingOk = true;
        try {
            Block raw;
            raw.length = units_ * kUnitSize;
            raw.bytes.reset(new uint8_t[raw.length]);
            // The log map turns the page's home offset into the place where its current image is
            // read from.
            file_.os.ReadExactly(file_.logMap.Lookup(PageOffset(n)), raw.bytes.get(), raw.length);
            h = raw.header();
            // Padding is examined before unpacking, which consumes the raw bytes. With 600 bytes
            // stored in a 768-byte slot, bytes 600 to 767 are tested; a stored size at or beyond
            // the slot's length tests none.
            for (uint32_t i = h.storedSize; i < raw.length; ++i)
                if (raw.bytes[i] != kPadByte) {
                    paddingOk = false;
                    break;
                }
            CopyBlockRecords(UnpackBlock(std::move(raw), units_), &out->records, &out->children);
        } catch (const CorruptionError& c) {
            // Only corruption errors become findings; other exceptions leave the walk. Records
            // already copied are dropped with the page, since Descend returns on false.
            Report(n, entry, UnreadablePageText(c.site), c.site);
            stats_.incomplete = true;
            return false;
        }
        out->level = h.level;
        stats_.recordBytes += h.unabridgedSize;
        const uint32_t blockLength = units_ * kUnitSize;
        if (h.homeOffset != PageOffset(n))
            Report(n, entry,
                   "block names home offset " + std::to_string(h.homeOffset) + ", not " +
                       std::to_string(PageOffset(n)));
        // A stored size of 500 rounds up to 512, two units, so it fits a 2-unit slot but is
        // reported in a 3-unit one.
        if (RoundUpToUnit(h.storedSize) != blockLength)
            Report(n, entry,
                   "stored size " + std::to_string(h.storedSize) + " does not fill its " +
                       std::to_string(units_) + "-unit slot",
                   SiteCode(Site::kPageSizeRegion));
        // Differing sizes mark a compressed page. 1000 bytes unpacked would need 1024, so a
        // 768-byte slot saves 256. 700 bytes would need 768 anyway, so compressing into that slot
        // is reported as pointless.
        if (h.storedSize != h.unabridgedSize) {
            ++stats_.compressedPages;
            const uint32_t full = RoundUpToUnit(h.unabridgedSize);
            if (full > blockLength)
                stats_.bytesSaved += full - blockLength;
            else
                Report(n, entry, "compressed although that saves no 256-byte unit");
        }
        if (!paddingOk) Report(n, entry, "padding after the stored size is not all 0xB0");
        return true;
    }

    void CheckSlots() {
        for (int k = 1; k < kRegionCount; ++k) {
            // Such a region is already reported by CheckHeader, and the unsigned subtraction below
            // would wrap.
            if (h_.regionEnd[k] < h_.regionStart[k]) continue;
            const uint32_t pages = (h_.regionEnd[k] - h_.regionStart[k]) / k;
            // The cap on slots per region keeps a damaged end from making this loop run almost
            // without limit.
            for (uint32_t i = 0; i < pages && i < 0x1000000; ++i) {
                // Pages are k units apart: region 2 starting at unit 10 has pages 10, 12, 14 and
                // so on.
                const int32_t n = static_cast<int32_t>(h_.regionStart[k] + i * k);
                if (Reached(n)) continue;
                // The counter keeps rising after the reports stop. With 25 unreached slots, ten
                // are named and the closing line mentions 15 more.
                if (++stats_.slotsUnreached <= kSlotReports)
                    Report(n, nullptr,
                           "slot of region " + std::to_string(k) + " holds no page of the tree");
            }
        }
        if (stats_.slotsUnreached > kSlotReports)
            Report(-1, nullptr,
                   std::to_string(stats_.slotsUnreached - kSlotReports) +
                       " more region slots hold no page of the tree");
    }

    StoreFile& file_;
    const FileHeader& h_;
    uint32_t units_ = 0;  // size class of the page being read
};

}  // namespace

void CopyBlockRecords(const Block& full, std::vector<RecordBytes>* records,
                      std::vector<int32_t>* children) {
    const uint32_t count = full.header().recordCount;
    // Leaf blocks leave the children list untouched. Index blocks add one number per record, in
    // entry order, matching the records appended below.
    if (full.header().level != 0)
        for (uint32_t i = 0; i < count; ++i) children->push_back(BlockChild(full, i));
    records->reserve(records->size() + count);
    // The decoder calls back once per entry with its lengths and gets the destination for its
    // bytes. Each record owns its buffer.
    DecodeEntries(full, [&](uint32_t length, uint32_t keyLength) {
        RecordBytes& r = records->emplace_back();
        // Storage even for the empty-key record: the decoder copies into it.
        r.bytes.reserve(length != 0 ? length : 1);
        r.bytes.resize(length);
        r.keyLength = static_cast<uint16_t>(keyLength);
        return r.bytes.data();
    });
}

// A finding with page 12, key 0A and no site reads "page 12: key 0A: page holds no records".
std::string FormatFinding(const Finding& f) {
    std::string s;
    if (f.page >= 0) s += "page " + std::to_string(f.page) + ": ";
    if (!f.key.empty()) s += "key " + f.key + ": ";
    if (!f.table.empty()) s += "table " + f.table + ": ";
    if (f.record != 0) s += "record " + std::to_string(f.record) + ": ";
    s += f.text;
    if (f.site != 0) s += " [site " + std::to_string(f.site) + "]";
    return s;
}

std::string HexKey(const uint8_t* key, uint32_t length, uint32_t max) {
    if (length == 0) return "(empty)";
    std::string s;
    // Two hex digits and the terminating zero.
    char buf[3];
    const uint32_t n = length < max ? length : max;
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", key[i]);
        s += buf;
    }
    // With the default limit, a 30-byte key gives 48 digits and then the dots; a key of exactly 24
    // bytes gets none.
    if (n < length) s += "..";
    return s;
}

TreeStats CheckTree(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit) {
    return MemoryWalk(file, sink, visit).Run();
}

std::string CheckTree(StoreFile& file) {
    std::string first;
    CheckTree(file, [&](Finding f) {
        // Later findings are discarded, but the walk still runs to its end.
        if (first.empty()) first = FormatFinding(f);
    });
    return first;
}

TreeStats CheckStoredTree(StoreFile& file, const FindingSink& sink, const RecordVisitor& visit) {
    return StoredWalk(file, sink, visit).Run();
}

}  // namespace qvl
