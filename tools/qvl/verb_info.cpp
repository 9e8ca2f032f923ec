// qvl info: the header, the regions, the tree's pages and records, and the file's length.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"

namespace qvl::tool {

namespace {

using namespace qvl::tables;

constexpr const char* kChunkKind = "memo chunk";

// The kind of a record by its key, as listed under "records".
const char* KindOf(const Rec& r) {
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
            return k[4] <= kHighestKeyKind ? "key entry" : "other";
    }
}

}  // namespace

int RunInfo(const Args& args) {
    Operand op;
    int status = kExitOk;
    if (!OpenWholeFile(args, "info takes one FILE (qvl info --help)", &op, &status)) return status;
    Snapshot* s = op.snapshot.get();

    std::map<std::string, uint64_t> kinds;
    uint64_t records = 0, chunkBytes = 0;
    // The same findings qvl check lists, counted here.
    const CheckSummary sum = CheckSnapshot(
        *s, [](Finding) {},
        [&](const Rec& r, int32_t) {
            ++records;
            const char* kind = KindOf(r);
            ++kinds[kind];
            if (kind == kChunkKind) chunkBytes += r.DataLength();
        });
    const TreeStats& st = sum.stats;
    const FileHeader& h = s->Header();
    const FileHeader& disk = s->DiskHeader();

    Outf("file              %s\n", s->Path().c_str());
    Outf("signature         %.4s\n", h.signature);
    Outf("header size       %u\n", unsigned{h.headerSize});
    Outf("change counter    %" PRId32 "\n", h.changeCounter);
    Outf("number counter    %u\n", NumberCounter(h));
    Outf("root page         %" PRId32 "\n", h.rootPage);
    Outf("log start         %u\n", disk.logStart);
    Outf("log end           %u\n", disk.logEnd);
    if (s->CommitPending())
        Outf("commit log        pending, %s\n", s->ReadingThroughLog()
                                                    ? "read through its log (rolled forward)"
                                                    : "unusable (the committed state is shown)");
    else
        Outf("commit log        none pending\n");
    const uint32_t endOfArea = EndOfPageArea(h);
    Outf("file length       %u\n", s->FileLength());
    Outf("end of page area  %u\n", endOfArea);
    if (s->FileLength() > endOfArea)
        Outf("beyond page area  %u bytes\n", s->FileLength() - endOfArea);

    Outf("\nregions\n  class  start    end      pages    bytes\n");
    for (int k = 1; k < kRegionCount; ++k) {
        const uint32_t a = h.regionStart[k], b = h.regionEnd[k];
        if (a == b) continue;
        const uint32_t pages = b > a ? (b - a) / k : 0;
        Outf("  %-5d  %-7u  %-7u  %-7u  %" PRIu64 "\n", k, a, b, pages,
             uint64_t{pages} * k * kUnitSize);
    }

    Outf("\npages\n");
    for (auto it = st.pagesAtLevel.rbegin(); it != st.pagesAtLevel.rend(); ++it)
        Outf("  %-15s %u\n",
             it->first == 0 ? "leaf" : ("index level " + std::to_string(it->first)).c_str(),
             it->second);
    Outf("  %-15s %u\n", "tree height", st.height);
    Outf("  %-15s %u\n", "compressed", st.compressedPages);
    Outf("  %-15s %" PRIu64 " bytes\n", "saved", st.bytesSaved);

    Outf("\nrecords           %" PRIu64 "\n", records);
    for (const auto& [kind, n] : kinds) Outf("  %-18s %" PRIu64 "\n", kind.c_str(), n);
    if (kinds.count(kChunkKind) != 0) Outf("  %-18s %" PRIu64 "\n", "memo chunk bytes", chunkBytes);
    if (sum.findings == 0) return kExitOk;
    Complain(op.target.file + ": " + std::to_string(sum.findings) + " problem" +
             (sum.findings == 1 ? "" : "s") + " found; qvl check " + op.target.operand +
             " lists them");
    return kExitFailed;
}

}  // namespace qvl::tool
