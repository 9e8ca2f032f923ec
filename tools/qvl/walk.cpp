/*
 * Walks the page tree depth first from the root and hands each broken rule to the sink as a
 * Finding, going on after most of them so that one run shows as much as possible. Run checks the
 * header, descends the tree, then looks for region slots the descent did not touch. Descend
 * records pages in reached_, which stops loops and later feeds CheckSlots, and carries lastKey_
 * from leaf to leaf to check key order across pages. None of this state is reset, so a LayoutWalk
 * serves for one Run.
 */
#include "tools/qvl/walk.h"

#include <cstring>

#include "engine/corruption.h"
#include "engine/page_block.h"
#include "engine/record.h"
#include "engine/site_codes.h"

namespace qvl::tool {

namespace {

// The lengths are compared first, so memcmp stays inside both keys and a key that is only a prefix
// of the other does not match.
bool SameKey(const Rec& a, const Rec& b) {
    return a.keyLength == b.keyLength && std::memcmp(a.Key(), b.Key(), a.keyLength) == 0;
}

// The tree is never taller than this; a deeper descent means levels that do not descend.
constexpr int kMaxDepth = 64;
// Slots reported one by one before CheckSlots sums up the rest.
constexpr uint32_t kSlotReports = 10;

}  // namespace

// Parts that do not apply are left out: page 7 with no key and site 0 gives "page 7: page holds no
// records".
std::string FormatFinding(const Finding& f) {
    std::string s;
    if (f.page >= 0) s += "page " + std::to_string(f.page) + ": ";
    if (!f.key.empty()) s += "key " + f.key + ": ";
    s += f.text;
    if (f.site != 0) s += " [site " + std::to_string(f.site) + "]";
    return s;
}

// A null key leaves the finding without one, as for the header, the root and unreached slots.
void LayoutWalk::Report(int32_t page, const uint8_t* key, uint32_t keyLength, std::string text,
                        uint32_t site) {
    Finding f;
    f.page = page;
    if (key != nullptr) f.key = HexKey(key, keyLength);
    f.text = std::move(text);
    f.site = site;
    sink_(std::move(f));
}

void LayoutWalk::CheckHeader() {
    const FileHeader& h = s_.Header();
    if (h.homeOffset != 0)
        Report(-1, nullptr, 0, "header: home offset " + std::to_string(h.homeOffset) + ", not 0");
    if (h.headerSize != kHeaderSize)
        Report(-1, nullptr, 0, "header: block size " + std::to_string(h.headerSize) + ", not 512");
    // The loop below takes the end of region 0 as the lower bound for region 1.
    if (h.regionStart[0] != 0 || h.regionEnd[0] != 0)
        Report(-1, nullptr, 0, "header: region 0 is not empty at unit 0");
    for (int k = 1; k < kRegionCount; ++k) {
        // Signed 64-bit values, so that differences between damaged bounds do not wrap.
        const int64_t start = h.regionStart[k], end = h.regionEnd[k];
        const int64_t before = h.regionEnd[k - 1];
        const std::string name = "region " + std::to_string(k);
        // A reversed region has no usable length, so its other checks are skipped.
        if (end < start) {
            Report(-1, nullptr, 0,
                   name + " ends at unit " + std::to_string(end) + " before its start " +
                       std::to_string(start),
                   SiteCode(Site::kPageNoRegion));
            continue;
        }
        if ((end - start) % k != 0)
            Report(-1, nullptr, 0,
                   name + " spans " + std::to_string(end - start) + " units, not whole pages of " +
                       std::to_string(k));
        // A gap too small for one page of the region is allowed. With the region below ending at
        // unit 20, region 4 may start at 23 (3 free units), but 24 leaves room for a whole page
        // and is reported.
        if (start < before)
            Report(-1, nullptr, 0,
                   name + " starts at unit " + std::to_string(start) +
                       ", inside the region below (ends at " + std::to_string(before) + ")");
        else if (k >= 2 && start - before >= k)
            Report(-1, nullptr, 0,
                   name + " is not packed: " + std::to_string(start - before) +
                       " free units below it");
    }
    const uint32_t endOfArea = EndOfPageArea(h);
    const uint32_t length = s_.FileLength();
    if (length < endOfArea)
        Report(-1, nullptr, 0,
               "file is truncated: " + std::to_string(length) + " bytes, the page area ends at " +
                   std::to_string(endOfArea));
}

// Checks page n and everything below it. The root comes with expectedLevel -1 and no entry, which
// switches off the comparisons with a parent. Children are taken in entry order, so the visitor
// sees leaf records from left to right.
void LayoutWalk::Descend(int32_t n, int expectedLevel, const Rec* entry, const RecordVisitor& visit,
                         int depth) {
    const uint8_t* ek = entry ? entry->Key() : nullptr;
    const uint32_t el = entry ? entry->keyLength : 0;
    if (depth > kMaxDepth) {
        Report(n, ek, el, "tree deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    // The region number is also the page size in units, hence its use as the read size and in
    // blockLength; 0 means no region.
    const int k = s_.RegionOf(n);
    if (k == 0) {
        Report(n, ek, el, "page lies in no region", SiteCode(Site::kPageNoRegion));
        unreadable_ = true;
        return;
    }
    // Returning here ends a cycle and keeps the page's records from being visited or counted
    // twice.
    if (reached_.count(n)) {
        Report(n, ek, el, "page is reached a second time");
        return;
    }
    // Marked before the read, so that CheckSlots does not report an unreadable page's slot as
    // unused too.
    reached_[n] = true;
    RawPage p;
    try {
        p = s_.ReadPage(n, static_cast<uint32_t>(k));
    } catch (const CorruptionError& c) {
        Report(n, ek, el, UnreadablePageText(c.site), c.site);
        unreadable_ = true;
        return;
    }
    ++stats_.pagesReached;
    ++stats_.pagesAtLevel[p.level];
    stats_.recordBytes += p.unabridged;
    const uint32_t blockLength = static_cast<uint32_t>(k) * kUnitSize;
    if (p.homeOffset != PageOffset(n))
        Report(n, ek, el,
               "block names home offset " + std::to_string(p.homeOffset) + ", not " +
                   std::to_string(PageOffset(n)));
    if (RoundUpToUnit(p.storedSize) != blockLength)
        Report(n, ek, el,
               "stored size " + std::to_string(p.storedSize) + " does not fill its " +
                   std::to_string(k) + "-unit slot",
               SiteCode(Site::kPageSizeRegion));
    if (p.storedSize != p.unabridged) {
        ++stats_.compressedPages;
        // With 1000 unabridged bytes in a 3-unit slot, 1024 against 768 saves 256 bytes. If both
        // round to the same size, compression gained nothing and is reported.
        const uint32_t full = RoundUpToUnit(p.unabridged);
        if (full > blockLength)
            stats_.bytesSaved += full - blockLength;
        else
            Report(n, ek, el, "compressed although that saves no 256-byte unit");
    }
    if (!p.paddingOk) Report(n, ek, el, "padding after the stored size is not all 0xB0");
    if (expectedLevel >= 0 && p.level != expectedLevel)
        Report(n, ek, el,
               "level " + std::to_string(p.level) + ", its parent expects " +
                   std::to_string(expectedLevel));
    // Only the root sets the height; levels count from 0 at the leaves, so a root at level 2 means
    // 3 levels.
    if (expectedLevel < 0) stats_.height = static_cast<uint32_t>(p.level) + 1;
    // Must come before the uses of records.front() below, which need at least one record.
    if (p.records.empty()) {
        Report(n, ek, el, "page holds no records");
        return;
    }
    if (entry != nullptr && !SameKey(*entry, p.records.front()))
        Report(n, p.records.front().Key(), p.records.front().keyLength,
               "first key differs from its index entry " + HexKey(ek, el));
    for (const Rec& r : p.records)
        if (r.bytes.size() >= kRecordLimit)
            Report(n, r.Key(), r.keyLength,
                   "record of " + std::to_string(r.bytes.size()) + " bytes, above the limit",
                   SiteCode(Site::kRecordTooLong));
    if (p.level == 0) {
        for (const Rec& r : p.records) {
            // anyRecord_ is still false only at the first leaf record of the walk, the one that
            // must have the empty key.
            if (!anyRecord_ && r.keyLength != 0)
                Report(n, r.Key(), r.keyLength, "the empty-key record is missing");
            if (anyRecord_ && CompareKeys(r.Key(), r.keyLength, lastKey_.data(),
                                          static_cast<uint32_t>(lastKey_.size())) <= 0)
                Report(n, r.Key(), r.keyLength,
                       "key not above the last key of the page before (" +
                           HexKey(lastKey_.data(), static_cast<uint32_t>(lastKey_.size())) + ")");
            anyRecord_ = true;
            // Copied, since the record goes away with its page. It is replaced even after a
            // finding, so keys 1, 9, 3, 5 give one report, for 3, and not another for 5.
            lastKey_.assign(r.Key(), r.Key() + r.keyLength);
            visit(r, n);
        }
        return;
    }
    for (size_t i = 0; i < p.records.size(); ++i) {
        const Rec& e = p.records[i];
        if (e.DataLength() != 0) Report(n, e.Key(), e.keyLength, "index entry carries data bytes");
        // The child's level is expected from the level found here, not from the one expected here,
        // so one wrong level is not reported again all the way down.
        Descend(p.children[i], p.level - 1, &e, visit, depth + 1);
    }
}

// Needs reached_ complete, so it runs after the descent. Region 3 from unit 30 to 39 has its slots
// at 30, 33 and 36.
void LayoutWalk::CheckSlots() {
    const FileHeader& h = s_.Header();
    for (int k = 1; k < kRegionCount; ++k) {
        if (h.regionEnd[k] < h.regionStart[k]) continue;
        const uint32_t pages = (h.regionEnd[k] - h.regionStart[k]) / k;
        for (uint32_t i = 0; i < pages && i < 0x1000000; ++i) {
            const int32_t n = static_cast<int32_t>(h.regionStart[k] + i * k);
            if (reached_.count(n)) continue;
            // A damaged bound can leave thousands of slots behind; the first few say enough.
            if (++stats_.slotsUnreached <= kSlotReports)
                Report(n, nullptr, 0,
                       "slot of region " + std::to_string(k) + " holds no page of the tree");
        }
    }
    if (stats_.slotsUnreached > kSlotReports)
        Report(-1, nullptr, 0,
               std::to_string(stats_.slotsUnreached - kSlotReports) +
                   " more region slots hold no page of the tree");
}

void LayoutWalk::Run(const RecordVisitor& visit) {
    CheckHeader();
    const int32_t root = s_.Header().rootPage;
    // With no tree to walk, every slot would look unreached, so CheckSlots is skipped as well.
    if (root < 0) {
        Report(-1, nullptr, 0, "header: root page " + std::to_string(root));
        return;
    }
    Descend(root, -1, nullptr, visit, 0);
    // Silent when a page could not be read, since the missing records may be there.
    if (!anyRecord_ && !unreadable_ && stats_.pagesReached != 0)
        Report(root, nullptr, 0, "the tree holds no records, not even the empty-key record");
    CheckSlots();
}

}  // namespace qvl::tool
