// qvl check: the engine's check of the stored tree (engine/tree_check.h) and, over the records
// it visits, the table layer's check (tables/table_check.h): the same checks the suite runs.
#include <cstdio>

#include "engine/tree_check.h"
#include "tables/table_check.h"
#include "tools/qvl/cli.h"

namespace qvl::tool {

int RunCheck(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    if (!OpenOperand(args, "check takes one FILE (qvl check --help)", &target, &s))
        return kExitUnreadable;
    if (s->CommitPending())
        std::printf("note: a commit is pending; %s\n",
                    s->ReadingThroughLog() ? "reading through its log, as a reader would"
                                           : "its log is unusable, reading the committed state");
    uint32_t findings = 0;
    const FindingSink sink = [&](Finding f) {
        ++findings;
        std::printf("%s\n", FormatFinding(f).c_str());
    };
    tables::TableCheck tables(NumberCounter(s->Header()), sink);
    const TreeStats st = CheckStoredTree(
        s->File(), sink, [&](const Rec& r, int32_t page) { tables.Visit(r, page); });
    // Counting the records of a tree that could only be read in part would add findings that
    // only repeat the damage already shown.
    if (st.incomplete)
        std::printf("note: part of the tree could not be read; the tables were not checked\n");
    else
        tables.Finish();
    std::printf("%s: %u pages, %u finding%s\n", target.file.c_str(), st.pagesReached, findings,
                findings == 1 ? "" : "s");
    std::fflush(stdout);
    return findings == 0 ? kExitOk : kExitFailed;
}

}  // namespace qvl::tool
