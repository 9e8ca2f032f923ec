// qvl check: the engine's check of the stored tree (engine/tree_check.h) and, over the records
// it visits, the table layer's check (tables/table_check.h): the same checks the suite runs.
// A header that the engine refuses is described here, field by field.
#include <cstdio>

#include "engine/regions.h"
#include "engine/tree_check.h"
#include "tables/table_check.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/probe.h"

namespace qvl::tool {

namespace {

// What is wrong in a header that the engine refuses: its fields one by one against what the
// open needs (the signature, the block's own offset and size, the region bounds, the log
// bounds, the root page).
void DescribeHeader(const FileHeader& h, uint64_t fileLength, const FindingSink& sink) {
    auto report = [&](std::string text) {
        Finding f;
        f.text = "header: " + std::move(text);
        sink(std::move(f));
    };
    if (!HasSignature(h))
        report("signature " + HexKey(reinterpret_cast<const uint8_t*>(h.signature), 4) +
               ", not 71556F52 (\"qUoR\")");
    if (h.homeOffset != 0) report("home offset " + std::to_string(h.homeOffset) + ", not 0");
    if (h.headerSize != kHeaderSize)
        report("block size " + std::to_string(h.headerSize) + ", not 512");
    if (h.regionStart[0] != 0 || h.regionEnd[0] != 0) report("region 0 is not empty at unit 0");
    for (int k = 1; k < kRegionCount; ++k) {
        const uint64_t start = h.regionStart[k], end = h.regionEnd[k];
        const uint64_t before = h.regionEnd[k - 1];
        const std::string name = "region " + std::to_string(k);
        if (end < start) {
            report(name + " ends at unit " + std::to_string(end) + ", before its start " +
                   std::to_string(start));
            continue;
        }
        if ((end - start) % static_cast<uint64_t>(k) != 0)
            report(name + " spans " + std::to_string(end - start) + " units, not whole pages of " +
                   std::to_string(k));
        if (start < before)
            report(name + " starts at unit " + std::to_string(start) +
                   ", inside the region below (ends at " + std::to_string(before) + ")");
        if (end > kMaxRegionEnd)
            report(name + " ends at unit " + std::to_string(end) + ", past the largest file");
    }
    const uint64_t endOfArea = EndOfPageArea(h);
    if (endOfArea > fileLength)
        report("the page area ends at " + std::to_string(endOfArea) + ", past the end of the " +
               std::to_string(fileLength) + "-byte file");
    if (h.logStart > h.logEnd)
        report("log start " + std::to_string(h.logStart) + " above log end " +
               std::to_string(h.logEnd));
    else if (h.logStart == h.logEnd && h.logStart != endOfArea)
        report("no commit pending, but log start " + std::to_string(h.logStart) +
               " is not the end of the page area " + std::to_string(endOfArea));
    else if (h.logStart != h.logEnd && (h.logStart < endOfArea || h.logEnd > fileLength))
        report("the pending log " + std::to_string(h.logStart) + ".." + std::to_string(h.logEnd) +
               " does not lie between the end of the page area " + std::to_string(endOfArea) +
               " and the end of the file " + std::to_string(fileLength));
    if (h.rootPage < -1) report("root page " + std::to_string(h.rootPage));
}

}  // namespace

CheckSummary CheckSnapshot(Snapshot& s, const FindingSink& sink, const RecordVisitor& visit) {
    CheckSummary sum;
    const FindingSink counted = [&](Finding f) {
        ++sum.findings;
        sink(std::move(f));
    };
    // A log that the header names but that cannot be used is damage: the header switches to a
    // log only once the log is on disk.
    if (s.CommitPending() && !s.ReadingThroughLog())
        DescribeHeader(s.DiskHeader(), s.FileLength(), counted);
    tables::TableCheck tables(NumberCounter(s.Header()), counted);
    sum.stats = CheckStoredTree(s.File(), counted, [&](const Rec& r, int32_t page) {
        tables.Visit(r, page);
        if (visit) visit(r, page);
    });
    // Counting the records of a tree that could only be read in part would add findings that
    // only repeat the damage already shown.
    sum.tablesChecked = !sum.stats.incomplete;
    if (sum.tablesChecked) tables.Finish();
    return sum;
}

int RunCheck(const Args& args) {
    Operand op;
    int status = kExitOk;
    if (!OpenWholeFile(args, "check takes one FILE (qvl check --help)", &op, &status)) {
        if (op.status != OpenStatus::kHeaderDamaged) return status;
        FileHeader h;
        if (ReadRawHeader(op.target.file, op.owner, &h)) {
            uint32_t findings = 0;
            DescribeHeader(h, ProbePath(op.target.file).length, [&](Finding f) {
                ++findings;
                Outf("%s\n", FormatFinding(f).c_str());
            });
            if (findings == 0) Outf("header: its fields are in order, but the open failed\n");
        }
        return kExitUnreadable;
    }
    Snapshot& s = *op.snapshot;
    if (s.CommitPending())
        Outf("note: a commit is pending; %s\n",
             s.ReadingThroughLog() ? "reading through its log, as a reader would"
                                   : "its log is unusable, reading the committed state");
    const CheckSummary sum =
        CheckSnapshot(s, [&](Finding f) { Outf("%s\n", FormatFinding(f).c_str()); });
    if (!sum.tablesChecked)
        Outf("note: part of the tree could not be read; the tables were not checked\n");
    Outf("%s: %u page%s, %u finding%s\n", op.target.file.c_str(), sum.stats.pagesReached,
         sum.stats.pagesReached == 1 ? "" : "s", sum.findings, sum.findings == 1 ? "" : "s");
    return sum.findings == 0 ? kExitOk : kExitFailed;
}

}  // namespace qvl::tool
