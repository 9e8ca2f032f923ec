/*
 * Recovers records from a damaged file by reading pages where they lie instead of following the
 * tree. Run picks a scan by region or over the whole file; both pass the pages they can read to
 * Catalogue, which notes leaves, key ranges, table names and definition records. Run then sorts
 * the leaves. The lookups answer from these notes, while ForEach reads the leaves again in sorted
 * order, so Run comes first.
 */
#include "tools/qvl/salvage.h"

#include <algorithm>
#include <cstring>

#include "engine/corruption.h"
#include "engine/file_header.h"
#include "engine/page_block.h"
#include "engine/record.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "tables/record_kinds.h"
#include "tools/qvl/stored_table.h"

namespace qvl::tool {

namespace {

int Compare(const Bytes& a, const uint8_t* b, uint32_t bLength) {
    return CompareKeys(a.data(), static_cast<uint32_t>(a.size()), b, bLength);
}

uint32_t GetLE32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool HasPrefix(const uint8_t* key, uint32_t length, const Bytes& prefix) {
    return length >= prefix.size() && std::memcmp(key, prefix.data(), prefix.size()) == 0;
}

// Slots looked at per region at most: a damaged bound cannot make the scan endless.
constexpr uint32_t kMaxSlotsPerRegion = 0x1000000;

}  // namespace

// Pages that fail are noted in skipped_ with their site, during the scan as well as when ForEach
// reads a leaf again.
bool PageAreaScan::Read(int32_t page, uint32_t units, StoredPage* out) {
    uint32_t site = 0;
    if (ReadStoredPage(s_, page, units, out, &site)) return true;
    skipped_.push_back({page, site});
    return false;
}

// Only CorruptionError becomes false and a site; other exceptions pass through. On failure out may
// be partly filled, so callers use it only after true.
bool ReadStoredPage(Snapshot& s, int32_t page, uint32_t units, StoredPage* out, uint32_t* site) {
    StoreFile& f = s.File();
    try {
        Block raw;
        raw.length = units * kUnitSize;
        raw.bytes.reset(new uint8_t[raw.length]);
        f.os.ReadExactly(f.logMap.Lookup(PageOffset(page)), raw.bytes.get(), raw.length);
        // Taken before raw is moved into UnpackBlock, as the stored size belongs to the packed
        // block.
        out->storedSize = raw.header().storedSize;
        const Block full = UnpackBlock(std::move(raw), units);
        out->headerLength = BlockHeaderLength(full.header().level, full.header().recordCount);
        out->unabridgedSize = full.header().unabridgedSize;
        out->sizeEstimate = full.header().sizeEstimate;
        out->level = full.header().level;
        out->records.clear();
        out->children.clear();
        CopyBlockRecords(full, &out->records, &out->children);
        return true;
    } catch (const CorruptionError& c) {
        *site = c.site;
        return false;
    }
}

void PageAreaScan::Catalogue(int32_t n, uint32_t units, StoredPage& p) {
    if (p.level != 0) {
        // Entry i gives child i its first key and entry i + 1 its upper end: with entries A, F and
        // M the second child gets F to M, and the last an empty next. emplace keeps the range
        // noted first.
        for (size_t i = 0; i < p.children.size() && i < p.records.size(); ++i) {
            const Rec& e = p.records[i];
            KeyRange range{Bytes(e.Key(), e.Key() + e.keyLength), {}};
            if (i + 1 < p.records.size())
                range.next.assign(p.records[i + 1].Key(),
                                  p.records[i + 1].Key() + p.records[i + 1].keyLength);
            ranges_.emplace(p.children[i], std::move(range));
        }
        return;
    }
    if (p.records.empty()) return;
    Leaf leaf{n, units, {}, {}};
    leaf.first.assign(p.records.front().Key(),
                      p.records.front().Key() + p.records.front().keyLength);
    leaf.last.assign(p.records.back().Key(), p.records.back().Key() + p.records.back().keyLength);
    leaves_.push_back(std::move(leaf));
    for (const Rec& r : p.records) {
        const uint8_t* key = r.Key();
        // The table number is the last four bytes of the data, big-endian; the name is the key
        // after its kind byte.
        if (r.keyLength > 1 && key[0] == tables::kKindTableName && r.DataLength() >= 4) {
            names_.emplace(std::string(reinterpret_cast<const char*>(key) + 1, r.keyLength - 1U),
                           BE32(r.Data() + r.DataLength() - 4));
        } else if (r.keyLength >= tables::kTablePrefix &&
                   (key[4] == tables::kKindDefinition || key[4] == tables::kKindCollation)) {
            // When two pages hold the same key, the copy met first in the scan stays.
            kept_.emplace(Bytes(key, key + r.keyLength),
                          Bytes(r.Data(), r.Data() + r.DataLength()));
        }
    }
}

void PageAreaScan::ScanRegions() {
    const FileHeader& h = s_.Header();
    for (int k = 1; k < kRegionCount; ++k) {
        if (h.regionEnd[k] <= h.regionStart[k]) continue;
        const uint32_t units = static_cast<uint32_t>(k);
        const uint32_t pages = (h.regionEnd[k] - h.regionStart[k]) / units;
        for (uint32_t i = 0; i < pages && i < kMaxSlotsPerRegion; ++i) {
            const int32_t n = static_cast<int32_t>(h.regionStart[k] + i * units);
            StoredPage p;
            if (Read(n, units, &p)) Catalogue(n, units, p);
        }
    }
}

// Finds pages without the region bounds: a unit starts one when its first four bytes name its own
// offset and the stored size is possible. At 1280 this is page 3; a stored size of 700 takes 768
// bytes, so the next look is at 2048.
void PageAreaScan::ScanWholeFile() {
    wholeFile_ = true;
    StoreFile& f = s_.File();
    const uint32_t length = s_.FileLength();
    uint8_t unit[kCipherUnit];
    for (uint32_t at = kHeaderSize; at + kUnitSize <= length;) {
        uint32_t step = kUnitSize;
        bool read = false;
        try {
            read = f.os.Read(at, unit, sizeof unit) == sizeof unit;
        } catch (const CorruptionError&) {
        }
        const uint32_t home = GetLE32(unit);
        const uint32_t stored = unit[4] | uint32_t{unit[5]} << 8;
        // read is tested first because after a failed read unit may still hold the previous unit's
        // bytes.
        if (read && home == at && stored >= kBlockHeaderSize && stored <= kMaxBlockSize) {
            const uint32_t units = RoundUpToUnit(stored) / kUnitSize;
            const int32_t n = static_cast<int32_t>((at - kHeaderSize) / kUnitSize);
            StoredPage p;
            if (at + units * kUnitSize <= length && Read(n, units, &p)) {
                Catalogue(n, units, p);
                step = units * kUnitSize;
            }
        }
        // After a false match or a damaged page this is one unit only, so a page starting inside
        // that span is still found.
        at += step;
    }
}

void PageAreaScan::Run() {
    const FileHeader& h = s_.Header();
    if (s_.HeaderChecked() || (HasSignature(h) && RegionsOrdered(h)))
        ScanRegions();
    else
        ScanWholeFile();
    // ForEach relies on this order to stop early and to recognise repeated records.
    std::sort(leaves_.begin(), leaves_.end(), [](const Leaf& a, const Leaf& b) {
        return Compare(a.first, b.first.data(), static_cast<uint32_t>(b.first.size())) < 0;
    });
}

const KeyRange* PageAreaScan::RangeOf(int32_t page) const {
    auto it = ranges_.find(page);
    return it == ranges_.end() ? nullptr : &it->second;
}

bool PageAreaScan::FindTable(const std::string& name, uint32_t* number) const {
    auto it = names_.find(name);
    if (it == names_.end()) return false;
    *number = it->second;
    return true;
}

std::vector<Bytes> PageAreaScan::DefinitionBlocks(uint32_t table) const {
    std::vector<Bytes> blocks;
    for (;;) {
        // Block numbers go low byte first, so block 258 ends in 02 01. The first gap ends the
        // list, and blocks after it are not returned.
        Bytes key = TablePrefix(table, tables::kKindDefinition);
        key.push_back(static_cast<uint8_t>(blocks.size() & 0xFF));
        key.push_back(static_cast<uint8_t>(blocks.size() >> 8));
        auto it = kept_.find(key);
        if (it == kept_.end()) return blocks;
        blocks.push_back(it->second);
    }
}

// A table without the record, or with an empty one, counts as not OEM.
bool PageAreaScan::Oem(uint32_t table) const {
    Bytes key = TablePrefix(table, tables::kKindCollation);
    key.push_back(0x01);
    auto it = kept_.find(key);
    return it != kept_.end() && !it->second.empty() && it->second[0] != 0;
}

void PageAreaScan::ForEach(const Bytes& prefix, const std::function<bool(const Rec&)>& f) {
    Bytes last;
    bool any = false;
    for (const Leaf& leaf : leaves_) {
        // Leaves wholly below the prefix hold none of its records; from the first leaf that
        // begins above all of them on, none do.
        if (Compare(leaf.last, prefix.data(), static_cast<uint32_t>(prefix.size())) < 0 &&
            !HasPrefix(leaf.last.data(), static_cast<uint32_t>(leaf.last.size()), prefix))
            continue;
        if (!HasPrefix(leaf.first.data(), static_cast<uint32_t>(leaf.first.size()), prefix) &&
            Compare(leaf.first, prefix.data(), static_cast<uint32_t>(prefix.size())) > 0)
            break;
        StoredPage p;
        if (!Read(leaf.page, leaf.units, &p)) continue;
        for (const Rec& r : p.records) {
            if (!HasPrefix(r.Key(), r.keyLength, prefix)) continue;
            // Leaves can overlap when an old copy of a page is still in the file. Only keys above
            // the last one delivered go out, so f sees strictly rising keys: after a leaf with 1
            // to 5, one with 3 to 8 adds 6 to 8 and counts three in repeated_.
            if (any && Compare(last, r.Key(), r.keyLength) >= 0) {
                ++repeated_;
                continue;
            }
            any = true;
            last.assign(r.Key(), r.Key() + r.keyLength);
            if (!f(r)) return;
        }
    }
}

}  // namespace qvl::tool
