// qvl info: the header, the regions, the tree's pages and records, and the file's length.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/record.h"
#include "engine/tcf.h"
#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/file_map.h"

namespace qvl::tool {

namespace {

using namespace qvl::tables;

// Prints a report on one file in a fixed order: header fields, commit log, regions, fill, bytes,
// pages, records. The numbers come from two passes over the same snapshot. The check pass counts
// records by kind and supplies the tree statistics and the number of findings; the map pass
// supplies the slots behind the fill and byte tables and the optional SVG. Findings don't stop the
// report: they are mentioned after the last table and turn the exit status into a failure.
constexpr const char* kChunkKind = "memo chunk";

// The kind of a record by its key, as listed under "records".
const char* KindOf(const Rec& r) {
    // The tests run from least to most demanding: the length is checked before k[0] is read, and
    // again before k[4]. Table names and one-byte markers are recognised by their first byte
    // alone, so they must be taken out before the prefix test, which would call a marker too short
    // to hold a prefix "other".
    const uint8_t* k = r.Key();
    if (r.keyLength == 0) return "empty key";
    if (k[0] == kKindTableName) return "table name";
    if (k[0] == kKindTxnMarker && r.keyLength == 1) return "transaction marker";
    if (r.keyLength < kTablePrefix) return "other";
    switch (k[4]) {
        case kKindData:
            return "data";
        case kKindStatistics:
            return "statistics";
        case kKindDefinition:
            return "definition block";
        case kKindCollation:
            return "collation";
        case kKindMemoChunk:
            return kChunkKind;
        default:
            // The named kinds are matched above, so what remains up to kHighestKeyKind is an entry
            // of a key.
            return k[4] <= kHighestKeyKind ? "key entry" : "other";
    }
}

}  // namespace

int RunInfo(const Args& args) {
    Operand op;
    int status = kExitOk;
    if (!OpenWholeFile(args, "info takes one FILE (qvl info --help)", &op, &status)) return status;
    // Borrowed from op, which must outlive each use of s below.
    Snapshot* s = op.snapshot.get();

    // Keyed by string, so the listing comes out in alphabetical order and a kind that never occurs
    // has no row.
    std::map<std::string, uint64_t> kinds;
    uint64_t records = 0, chunkBytes = 0;
    // The same findings qvl check lists, counted here.
    const CheckSummary sum = CheckSnapshot(
        *s, [](Finding) {},
        [&](const Rec& r, int32_t) {
            ++records;
            const char* kind = KindOf(r);
            ++kinds[kind];
            // Compares pointers, not text. It works because KindOf returns kChunkKind itself for
            // memo chunks; returning a separate literal of the same spelling there could leave
            // chunkBytes at zero.
            if (kind == kChunkKind) chunkBytes += r.DataLength();
        });
    const TreeStats& st = sum.stats;
    const FileHeader& h = s->Header();
    const FileHeader& disk = s->DiskHeader();

    Outf("file              %s\n", s->Path().c_str());
    // The precision stops the output after four characters, so the signature needs no terminating
    // zero.
    Outf("signature         %.4s\n", h.signature);
    Outf("header size       %u\n", unsigned{h.headerSize});
    Outf("change counter    %" PRId32 "\n", h.changeCounter);
    Outf("number counter    %u\n", NumberCounter(h));
    Outf("root page         %" PRId32 "\n", h.rootPage);
    // The log bounds are read from DiskHeader(), while the other header fields shown come from
    // Header().
    Outf("log start         %u\n", disk.logStart);
    Outf("log end           %u\n", disk.logEnd);
    if (s->CommitPending())
        Outf("commit log        pending, %s\n", s->ReadingThroughLog()
                                                    ? "read through its log (rolled forward)"
                                                    : "unusable (the committed state is shown)");
    else
        Outf("commit log        none pending\n");
    // The marker of the file's last multi-file transaction names its transaction control file.
    if (const Record* marker = FindMarker(s->File())) {
        uint32_t t = 0;
        std::string tcf;
        if (ReadMarker(*marker, &t, &tcf)) {
            // The name comes from the file, so a newline or escape byte in it is shown as a dot.
            // The cast keeps bytes from 0x80 up from comparing as negative numbers where char is
            // signed.
            for (char& c : tcf)
                if (static_cast<unsigned char>(c) < 0x20) c = '.';
            const std::string resolved = ResolveMarkerTcf(tcf, s->Path());
            Outf("last transaction  %u, control file %s", t, tcf.c_str());
            if (resolved != tcf) Outf(" (%s)", resolved.c_str());
            Outf("\n");
        }
    }
    const uint32_t endOfArea = EndOfPageArea(h);
    Outf("file length       %u\n", s->FileLength());
    Outf("end of page area  %u\n", endOfArea);
    if (s->FileLength() > endOfArea)
        Outf("beyond page area  %u bytes\n", s->FileLength() - endOfArea);

    Outf("\nregions\n  class  start    end      pages    bytes\n");
    // Class k has pages of k units, and the bounds are in units too: for class 4, a region from
    // 100 to 140 holds 40 / 4 = 10 pages. Starting at 1 also keeps the division away from zero.
    // Equal bounds mean an empty region, which gets no row.
    for (int k = 1; k < kRegionCount; ++k) {
        const uint32_t a = h.regionStart[k], b = h.regionEnd[k];
        if (a == b) continue;
        const uint32_t pages = b > a ? (b - a) / k : 0;
        Outf("  %-5d  %-7u  %-7u  %-7u  %" PRIu64 "\n", k, a, b, pages,
             uint64_t{pages} * k * kUnitSize);
    }

    // The slots of each region by what they hold and how full: the same map info --map draws.
    const FileMap map = MapFile(*s);
    Outf("\nfill per region (pages of the tree by the share of their block their records fill)\n");
    Outf("  class  pages    free     0-25%%    25-50%%   50-75%%   75-100%%  mean\n");
    for (const RegionMap& r : map.regions) {
        uint32_t free = 0, used = 0, bucket[4] = {};
        // Hides the outer sum, the check's summary, inside this loop only.
        double sum = 0;
        for (const SlotInfo& slot : r.slots) {
            if (slot.kind == PageKind::kFree) {
                ++free;
                continue;
            }
            // A damaged slot counts neither as free nor as a page, so it doesn't pull the mean
            // down.
            if (slot.kind == PageKind::kDamaged) continue;
            ++used;
            sum += slot.fill;
            // Quarters by truncation: a fill of 0.6 gives 2.4, so bucket 2 (50-75%). A full block
            // gives 4, which min brings back to the last bucket.
            ++bucket[std::min(3, static_cast<int>(slot.fill * 4))];
        }
        Outf("  %-5d  %-7u  %-7u  %-7u  %-7u  %-7u  %-7u  %d%%\n", r.sizeClass, used, free,
             bucket[0], bucket[1], bucket[2], bucket[3],
             used ? static_cast<int>(sum / used * 100 + 0.5) : 0);
    }
    // Where the bytes of the page area go: the blocks of the pages (what they store, and the
    // padding to whole units), free slots, and the space between regions.
    uint64_t recordBytes = 0, entryBytes = 0, headerBytes = 0, stored = 0, blocks = 0,
             freeBytes = 0, regionBytes = 0, damaged = 0;
    for (const RegionMap& r : map.regions) {
        // Bytes in one slot of this class. Widened to 64 bits before multiplying, as are the sums
        // it feeds.
        const uint64_t unit = uint64_t{static_cast<uint32_t>(r.sizeClass)} * kUnitSize;
        regionBytes += uint64_t{r.end - r.start} * kUnitSize;
        for (const SlotInfo& slot : r.slots) {
            if (slot.kind == PageKind::kFree) {
                freeBytes += unit;
            } else if (slot.kind == PageKind::kDamaged) {
                damaged += unit;
            } else {
                recordBytes += slot.recordBytes;
                entryBytes += slot.entryBytes;
                headerBytes += slot.headerBytes;
                // Summed over the same slots as blocks, so their difference is the padding of the
                // pages alone.
                stored += slot.storedBytes;
                blocks += unit;
            }
        }
    }
    const uint64_t area = endOfArea > kHeaderSize ? endOfArea - kHeaderSize : 0;
    Outf("\nbytes of the page area\n");
    Outf("  %-17s %-10" PRIu64 " the records' own bytes\n", "records", recordBytes);
    Outf("  %-17s %-10" PRIu64 " their entries, after the shared prefixes\n", "entries",
         entryBytes);
    // Records, entries and headers describe the content of the pages; the stored row covers
    // headers and entries again, after compression, so these rows are not meant to be added
    // together.
    Outf("  %-17s %-10" PRIu64 " page headers and child arrays\n", "headers", headerBytes);
    Outf("  %-17s %-10" PRIu64
         " headers and entries as stored (compressed where that saves a "
         "unit)\n",
         "stored", stored);
    Outf("  %-17s %-10" PRIu64 " the rest of the pages' blocks, up to whole units\n", "padding",
         blocks - stored);
    Outf("  %-17s %-10" PRIu64 "\n", "free slots", freeBytes);
    if (damaged != 0) Outf("  %-17s %-10" PRIu64 "\n", "damaged pages", damaged);
    // Both operands are unsigned: without the test, regions reaching past the page area would wrap
    // to a huge number.
    Outf("  %-17s %-10" PRIu64 "\n", "between regions",
         area > regionBytes ? area - regionBytes : 0);
    Outf("  %-17s %-10" PRIu64 "\n", "page area", area);

    // A map that can't be written ends the command here, before the page and record tables.
    if (!args.map.empty()) {
        const std::string svg = MapSvg(map);
        std::FILE* out = std::fopen(args.map.c_str(), "wb");
        // The flush brings out errors of data still sitting in the buffer, such as a full disk,
        // which fwrite alone may not report.
        const bool written = out != nullptr &&
                             std::fwrite(svg.data(), 1, svg.size(), out) == svg.size() &&
                             std::fflush(out) == 0;
        if (out != nullptr && std::fclose(out) != 0) {
            Complain(args.map + ": cannot write the map: " + std::strerror(errno));
            return kExitUnreadable;
        }
        if (!written) {
            Complain(args.map + ": cannot write the map: " + std::strerror(errno));
            // Removes the partial map, after it is closed. If the open failed, whatever has that
            // name is left alone.
            if (out != nullptr) std::remove(args.map.c_str());
            return kExitUnreadable;
        }
        Outf("\nmap               %s\n", args.map.c_str());
    }

    Outf("\npages\n");
    // Walks the levels backwards, from the highest index level down to the leaves at level 0. The
    // temporary string behind c_str() lives until the Outf call ends.
    for (auto it = st.pagesAtLevel.rbegin(); it != st.pagesAtLevel.rend(); ++it)
        Outf("  %-15s %u\n",
             it->first == 0 ? "leaf" : ("index level " + std::to_string(it->first)).c_str(),
             it->second);
    Outf("  %-15s %u\n", "tree height", st.height);
    // How far the leaves are towards their split: half-full leaves hold twice the pages.
    uint32_t leaves = 0, byFill[4] = {};
    double fillSum = 0;
    for (const RegionMap& r : map.regions)
        for (const SlotInfo& slot : r.slots) {
            if (slot.kind == PageKind::kFree || slot.kind == PageKind::kDamaged ||
                slot.kind == PageKind::kIndex)
                continue;
            ++leaves;
            // Uses splitFill, not the fill of the table above: the two measure different things,
            // and a leaf's figures can differ between them.
            fillSum += slot.splitFill;
            ++byFill[std::min(3, static_cast<int>(slot.splitFill * 4))];
        }
    Outf(
        "  %-15s 0-25%% %u, 25-50%% %u, 50-75%% %u, 75-100%% %u, mean %d%% of the records a leaf "
        "holds before it splits\n",
        "leaf fill", byFill[0], byFill[1], byFill[2], byFill[3],
        leaves ? static_cast<int>(fillSum / leaves * 100 + 0.5) : 0);
    Outf("  %-15s %u\n", "compressed", st.compressedPages);
    Outf("  %-15s %" PRIu64 " bytes\n", "saved", st.bytesSaved);

    Outf("\nrecords           %" PRIu64 "\n", records);
    for (const auto& [kind, n] : kinds) Outf("  %-18s %" PRIu64 "\n", kind.c_str(), n);
    if (kinds.count(kChunkKind) != 0) Outf("  %-18s %" PRIu64 "\n", "memo chunk bytes", chunkBytes);
    // The status depends on the check alone: a complete report with one finding still returns
    // kExitFailed.
    if (sum.findings == 0) return kExitOk;
    Complain(op.target.file + ": " + std::to_string(sum.findings) + " problem" +
             (sum.findings == 1 ? "" : "s") + " found; qvl check " + op.target.operand +
             " lists them");
    return kExitFailed;
}

}  // namespace qvl::tool
