/*
 * Lays out the regions named by the header as slots, finds out which ones the tree uses, and draws
 * the result as SVG text. MapFile first records the slots as free, then walks down from the root
 * page, reading what it reaches through ReadStoredPage and setting kind and fill. MapSvg works
 * from the finished FileMap alone and touches no file. PageKind values also index the name, colour
 * and count tables.
 */
#include "tools/qvl/file_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "engine/btree.h"
#include "engine/file_header.h"
#include "engine/record_tree.h"
#include "tables/record_kinds.h"
#include "tools/qvl/salvage.h"

namespace qvl::tool {

namespace {

using namespace qvl::tables;

// A damaged bound cannot make the walk endless.
constexpr uint32_t kMaxSlotsPerRegion = 0x1000000;

// Table name records carry their kind in the key's first byte and are told apart first; in other
// keys it is byte 4, which the length test makes sure is there. Shorter keys, and unlisted kinds
// above kHighestKeyKind, count as definitions.
PageKind KindOfRecord(const Rec& r) {
    const uint8_t* k = r.Key();
    if (r.keyLength > 0 && k[0] == kKindTableName) return PageKind::kTableNames;
    if (r.keyLength < kTablePrefix) return PageKind::kDefinitions;
    switch (k[4]) {
        case kKindData:
            return PageKind::kData;
        case kKindMemoChunk:
            return PageKind::kMemos;
        case kKindDefinition:
        case kKindStatistics:
        case kKindCollation:
            return PageKind::kDefinitions;
        default:
            return k[4] <= kHighestKeyKind ? PageKind::kKeys : PageKind::kDefinitions;
    }
}

// Indexes rather than pointers, because m.regions still grows while these are recorded and a
// growing vector moves its elements.
struct Where {
    size_t region, slot;
};

std::string Escaped(const std::string& s) {
    std::string o;
    for (const char c : s) {
        switch (c) {
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '&':
                o += "&amp;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                o += static_cast<unsigned char>(c) < 0x20 ? '.' : c;
        }
    }
    return o;
}

// Kind colours, full strength; a page is drawn between white and its colour by its fill.
constexpr uint32_t kColour[kPageKinds] = {0xFFFFFF, 0x000000, 0x7B5EA7, 0xE0A100,
                                          0x888888, 0x2E8B57, 0xD2691E, 0x1F6FB4};

// Each channel moves from white towards the kind's colour by t. A data page with fill 0 has t
// 0.25, so 0x1F6FB4 comes out as #C7DBEC; with fill 1 it is the full colour. Free and damaged
// pages ignore the fill.
std::string Colour(PageKind k, double fill) {
    const uint32_t c = kColour[static_cast<int>(k)];
    // Even an almost empty page shows its kind.
    const double t = k == PageKind::kFree || k == PageKind::kDamaged ? 1 : 0.25 + 0.75 * fill;
    auto mix = [&](int shift) {
        const int v = static_cast<int>((c >> shift) & 0xFF);
        return static_cast<int>(255 - (255 - v) * t + 0.5);
    };
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", mix(16), mix(8), mix(0));
    return buf;
}

std::string Percent(double f) {
    return std::to_string(static_cast<int>(f * 100 + 0.5)) + "%";
}

}  // namespace

// The names follow the order of PageKind, as kColour does; a kind added to the enumeration needs
// an entry in both and a larger kPageKinds.
const char* PageKindName(PageKind k) {
    static const char* const kNames[kPageKinds] = {
        "free", "damaged", "index", "table names", "definitions", "keys", "memo chunks", "data"};
    return kNames[static_cast<int>(k)];
}

namespace {

// The share of its split point a leaf has reached (see SlotInfo::splitFill).
double SplitFill(uint32_t estimate, size_t records) {
    if (records == 0) return 0;
    if (estimate <= kPageHeaderSize) return 1;
    const double each = static_cast<double>(estimate - kPageHeaderSize) / records;
    // Up to kSplitRecordsMany records only the larger estimate limits a leaf; beyond that the
    // smaller one does, but not below that count. With bounds of 15094 and 4096 and a mean of 500
    // bytes, they allow about 30 and 8 records, so the limit is 20.
    double most = std::floor((kSplitEstimate - kPageHeaderSize) / each);
    if (most > kSplitRecordsMany)
        most = std::max<double>(kSplitRecordsMany,
                                std::floor((kSplitEstimateMany - kPageHeaderSize) / each));
    // When not even one record of mean size fits under the bound, the leaf counts as full, which
    // also avoids dividing by zero.
    return most < 1 ? 1 : std::min(1.0, records / most);
}

}  // namespace

FileMap MapFile(Snapshot& s) {
    FileMap m;
    const FileHeader& h = s.Header();
    m.path = s.Path();
    m.fileLength = s.FileLength();
    m.pageAreaEnd = EndOfPageArea(h);
    m.logStart = s.DiskHeader().logStart;
    m.logEnd = s.DiskHeader().logEnd;
    std::map<int32_t, Where> where;
    for (int k = 1; k < kRegionCount; ++k) {
        const uint32_t a = h.regionStart[k], b = h.regionEnd[k];
        // Also keeps a reversed pair of unsigned bounds from wrapping to a huge length below.
        if (b <= a) continue;
        RegionMap r;
        r.sizeClass = k;
        r.start = a;
        r.end = b;
        // Whole pages only: units 10 to 20 in class 3 give slots at 10, 13 and 16, and unit 19
        // belongs to none.
        const uint32_t slots = std::min((b - a) / static_cast<uint32_t>(k), kMaxSlotsPerRegion);
        for (uint32_t i = 0; i < slots; ++i) {
            const int32_t page = static_cast<int32_t>(a + i * static_cast<uint32_t>(k));
            r.slots.push_back({page, PageKind::kFree, 0});
            where[page] = {m.regions.size(), i};
        }
        // Pushed only now: the entries in where already hold this position as the region's index.
        m.regions.push_back(std::move(r));
    }
    // From the root down: what the tree reaches is in use, every other slot is free.
    std::deque<int32_t> todo{h.rootPage};
    // Children join at the back, so the tree is read level by level. A visited slot leaves with a
    // kind other than kFree, so it is read at most once and the walk ends even when child numbers
    // form a loop.
    while (!todo.empty()) {
        const int32_t page = todo.front();
        todo.pop_front();
        const auto at = where.find(page);
        if (at == where.end()) continue;
        RegionMap& r = m.regions[at->second.region];
        SlotInfo& slot = r.slots[at->second.slot];
        if (slot.kind != PageKind::kFree) continue;  // reached twice: a damaged tree
        StoredPage p;
        uint32_t site = 0;
        if (!ReadStoredPage(s, page, static_cast<uint32_t>(r.sizeClass), &p, &site)) {
            slot.kind = PageKind::kDamaged;
            continue;
        }
        uint64_t bytes[kPageKinds] = {}, total = 0;
        for (const Rec& rec : p.records) {
            total += rec.bytes.size();
            if (p.level == 0) bytes[static_cast<int>(KindOfRecord(rec))] += rec.bytes.size();
        }
        // Records count at their unpacked length, which can exceed a compressed block, hence the
        // cap. In class 4, 768 record bytes over 1024 give 0.75.
        slot.fill = std::min(1.0, static_cast<double>(total) / (r.sizeClass * kUnitSize));
        slot.recordBytes = static_cast<uint32_t>(total);
        slot.headerBytes = p.headerLength;
        slot.entryBytes = p.unabridgedSize - p.headerLength;
        slot.storedBytes = p.storedSize;
        if (p.level == 0) slot.splitFill = SplitFill(p.sizeEstimate, p.records.size());
        if (p.level != 0) {
            slot.kind = PageKind::kIndex;
            todo.insert(todo.end(), p.children.begin(), p.children.end());
            continue;
        }
        // Starting from kData with a strict comparison, data wins its ties and an empty leaf is
        // called data; among the other kinds the earlier one wins. With 500 bytes each of keys and
        // memo chunks and 100 of data, the leaf is kKeys.
        int best = static_cast<int>(PageKind::kData);
        for (int k = static_cast<int>(PageKind::kTableNames); k < kPageKinds; ++k)
            if (bytes[k] > bytes[best]) best = k;
        slot.kind = static_cast<PageKind>(best);
    }
    return m;
}

// The body is collected first and the svg element put in front at the end, because the height is
// the final value of y, which moves down with each block of output. text and band share buf, so
// each appends it to body at once.
std::string MapSvg(const FileMap& m) {
    constexpr int kWidth = 1000, kMargin = 20, kCell = 12, kGap = 2;
    // The last cell of a row needs no gap after it, so one gap is added before dividing: 962 / 14
    // gives 68 cells.
    constexpr int kPerRow = (kWidth - 2 * kMargin + kGap) / (kCell + kGap);
    std::string body;
    char buf[512];
    int y = kMargin;
    // SVG places text by its baseline, so callers pass y plus an offset. Only t is escaped; extra
    // goes into the tag as it is.
    auto text = [&](int x, int at, const std::string& t, const char* extra = "") {
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\"%s>", x, at, extra);
        body += buf + Escaped(t) + "</text>\n";
    };
    uint32_t pages[kPageKinds] = {};
    double fillSum = 0;
    uint32_t used = 0;
    for (const RegionMap& r : m.regions)
        for (const SlotInfo& s : r.slots) {
            ++pages[static_cast<int>(s.kind)];
            if (s.kind != PageKind::kFree && s.kind != PageKind::kDamaged) {
                fillSum += s.fill;
                ++used;
            }
        }

    text(kMargin, y + 14, m.path, " font-size=\"16\" font-weight=\"bold\"");
    y += 28;
    text(kMargin, y + 12,
         std::to_string(m.fileLength) + " bytes; page area ends at " +
             std::to_string(m.pageAreaEnd) +
             (m.logStart != m.logEnd ? "; a commit log is pending" : ""));
    y += 22;

    // The file as a strip, in proportion to its length.
    const double length = std::max<uint32_t>({m.fileLength, m.pageAreaEnd, m.logEnd, 1});
    const double span = kWidth - 2 * kMargin;
    // Draws the bytes between two offsets and returns the x and width used, for placing a label.
    // In a file of 960000 bytes the 512-byte header would be about 0.5 wide and is widened to 1.
    auto band = [&](double from, double to, const char* colour, const std::string& title) {
        const double x = kMargin + span * from / length;
        const double w = std::max(1.0, span * (to - from) / length);
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"24\" fill=\"%s\" "
                      "stroke=\"#333\" stroke-width=\"0.5\"><title>",
                      x, y, w, colour);
        body += buf + Escaped(title) + "</title></rect>\n";
        return std::pair<double, double>(x, w);
    };
    band(0, kHeaderSize, "#444444", "header, 512 bytes");
    for (size_t i = 0; i < m.regions.size(); ++i) {
        const RegionMap& r = m.regions[i];
        const auto [x, w] =
            band(PageOffset(static_cast<int32_t>(r.start)), PageOffset(static_cast<int32_t>(r.end)),
                 i % 2 ? "#C9D9EC" : "#A9C4E2",
                 "region of class " + std::to_string(r.sizeClass) + ": " +
                     std::to_string(r.slots.size()) + " slots");
        // The class inside its band where there is room for it.
        if (w >= 24)
            text(static_cast<int>(x + w / 2), y + 16, std::to_string(r.sizeClass),
                 " font-size=\"10\" text-anchor=\"middle\"");
    }
    if (m.logStart != m.logEnd) band(m.logStart, m.logEnd, "#D62728", "pending commit log");
    const double past = std::max<double>(m.pageAreaEnd, m.logEnd);
    if (m.fileLength > past) band(past, m.fileLength, "#EEEEEE", "past the page area");
    y += 40;

    for (const RegionMap& r : m.regions) {
        uint32_t free = 0;
        for (const SlotInfo& s : r.slots) free += s.kind == PageKind::kFree;
        text(kMargin, y + 12,
             "class " + std::to_string(r.sizeClass) + " (" +
                 std::to_string(r.sizeClass * kUnitSize) +
                 "-byte pages): " + std::to_string(r.slots.size()) +
                 (r.slots.size() == 1 ? " slot, " : " slots, ") + std::to_string(free) + " free",
             " font-size=\"12\"");
        y += 18;
        for (size_t i = 0; i < r.slots.size(); ++i) {
            const SlotInfo& s = r.slots[i];
            // With 68 cells a row, slot 70 falls in row 1, column 2, so x is 20 + 2 * 14 = 48.
            const int x = kMargin + static_cast<int>(i % kPerRow) * (kCell + kGap);
            const int at = y + static_cast<int>(i / kPerRow) * (kCell + kGap);
            std::snprintf(buf, sizeof buf,
                          "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" "
                          "stroke=\"%s\"><title>page %d: %s",
                          x, at, kCell, kCell, Colour(s.kind, s.fill).c_str(),
                          s.kind == PageKind::kFree ? "#BBBBBB" : "none", s.page,
                          PageKindName(s.kind));
            body += buf;
            if (s.kind != PageKind::kFree && s.kind != PageKind::kDamaged)
                body += ", " + Percent(s.fill) + " full";
            body += "</title></rect>\n";
        }
        // Rounded up to whole rows: 70 slots give (70 + 67) / 68 = 2.
        y += static_cast<int>((r.slots.size() + kPerRow - 1) / kPerRow) * (kCell + kGap) + 10;
    }

    // Legend and totals.
    y += 6;
    text(kMargin, y + 12, "legend (a page is drawn darker the fuller it is)", " font-size=\"12\"");
    y += 20;
    for (int k = 0; k < kPageKinds; ++k) {
        const int x = kMargin + (k % 4) * 240;
        const int at = y + (k / 4) * 20;
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" "
                      "stroke=\"%s\"/>\n",
                      x, at, kCell, kCell, Colour(static_cast<PageKind>(k), 1).c_str(),
                      k == 0 ? "#BBBBBB" : "none");
        body += buf;
        text(x + kCell + 6, at + 10,
             std::string(PageKindName(static_cast<PageKind>(k))) + ": " + std::to_string(pages[k]),
             " font-size=\"12\"");
    }
    // Clears the legend's two rows of four; more than eight kinds would start a third row and need
    // more room.
    y += 46;
    text(kMargin, y + 12,
         std::to_string(used) + " pages in use, " +
             std::to_string(pages[static_cast<int>(PageKind::kFree)]) + " free; mean fill " +
             Percent(used ? fillSum / used : 0),
         " font-size=\"12\"");
    y += 20 + kMargin;

    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  kWidth, y, kWidth, y);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(buf) + body + "</svg>\n";
}

}  // namespace qvl::tool
