// qvl info: the header, the regions, the tree's pages and records, and the file's length.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "engine/tree_check.h"
#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"

namespace qvl::tool {

namespace {

using namespace qvl::tables;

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
            return "memo chunk";
        default:
            return k[4] <= kHighestKeyKind ? "key entry" : "other";
    }
}

}  // namespace

int RunInfo(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    if (!OpenOperand(args, "info takes one FILE (qvl info --help)", &target, &s))
        return kExitUnreadable;

    uint32_t problems = 0;
    std::map<std::string, uint64_t> kinds;
    uint64_t records = 0;
    const TreeStats st = CheckStoredTree(
        s->File(), [&](Finding) { ++problems; },
        [&](const Rec& r, int32_t) {
            ++records;
            ++kinds[KindOf(r)];
        });
    const FileHeader& h = s->Header();
    const FileHeader& disk = s->DiskHeader();

    std::printf("file              %s\n", s->Path().c_str());
    std::printf("signature         %.4s\n", h.signature);
    std::printf("header size       %u\n", unsigned{h.headerSize});
    std::printf("change counter    %" PRId32 "\n", h.changeCounter);
    std::printf("number counter    %u\n", NumberCounter(h));
    std::printf("root page         %" PRId32 "\n", h.rootPage);
    std::printf("log start         %u\n", disk.logStart);
    std::printf("log end           %u\n", disk.logEnd);
    if (s->CommitPending())
        std::printf("commit log        pending, %s\n",
                    s->ReadingThroughLog() ? "read through its log (rolled forward)"
                                           : "unusable (the committed state is shown)");
    else
        std::printf("commit log        none pending\n");
    const uint32_t endOfArea = EndOfPageArea(h);
    std::printf("file length       %u\n", s->FileLength());
    std::printf("end of page area  %u\n", endOfArea);
    if (s->FileLength() > endOfArea)
        std::printf("beyond page area  %u bytes\n", s->FileLength() - endOfArea);

    std::printf("\nregions\n  class  start    end      pages    bytes\n");
    for (int k = 1; k < kRegionCount; ++k) {
        const uint32_t a = h.regionStart[k], b = h.regionEnd[k];
        if (a == b) continue;
        const uint32_t pages = b > a ? (b - a) / k : 0;
        std::printf("  %-5d  %-7u  %-7u  %-7u  %" PRIu64 "\n", k, a, b, pages,
                    uint64_t{pages} * k * kUnitSize);
    }

    std::printf("\npages\n");
    for (auto it = st.pagesAtLevel.rbegin(); it != st.pagesAtLevel.rend(); ++it)
        std::printf("  %-15s %u\n",
                    it->first == 0 ? "leaf" : ("index level " + std::to_string(it->first)).c_str(),
                    it->second);
    std::printf("  %-15s %u\n", "tree height", st.height);
    std::printf("  %-15s %u\n", "compressed", st.compressedPages);
    std::printf("  %-15s %" PRIu64 " bytes\n", "saved", st.bytesSaved);

    std::printf("\nrecords           %" PRIu64 "\n", records);
    for (const auto& [kind, n] : kinds) std::printf("  %-18s %" PRIu64 "\n", kind.c_str(), n);
    if (problems != 0)
        std::printf("\n%u problem%s found; qvl check lists them\n", problems,
                    problems == 1 ? "" : "s");
    return problems == 0 ? kExitOk : kExitFailed;
}

}  // namespace qvl::tool
