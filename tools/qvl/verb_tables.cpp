// qvl tables: each table of the file with its number and record count.
#include <algorithm>
#include <cstdio>

#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"

namespace qvl::tool {

int RunTables(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    if (!OpenOperand(args, "tables takes one FILE (qvl tables --help)", &target, &s))
        return kExitUnreadable;
    const std::vector<TableInfo> list = ListTables(*s);
    size_t width = 4;
    for (const TableInfo& t : list) width = std::max(width, t.name.size());
    std::printf("%-*s  %10s  %10s\n", static_cast<int>(width), "NAME", "NUMBER", "RECORDS");
    for (const TableInfo& t : list) {
        if (t.hasDataStatistics)
            std::printf("%-*s  %10u  %10u\n", static_cast<int>(width), t.name.c_str(), t.number,
                        t.dataCount);
        else
            std::printf("%-*s  %10u  %10s\n", static_cast<int>(width), t.name.c_str(), t.number,
                        "?");
    }
    return kExitOk;
}

}  // namespace qvl::tool
