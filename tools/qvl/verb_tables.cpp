// qvl tables: each table of the file with its number and record count.
#include <algorithm>
#include <cstdio>

#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/values.h"

namespace qvl::tool {

int RunTables(const Args& args) {
    Operand op;
    int status = kExitOk;
    // On failure OpenWholeFile leaves the exit code in status, and op.snapshot must not be used.
    if (!OpenWholeFile(args, "tables takes one FILE (qvl tables --help)", &op, &status))
        return status;
    std::vector<TableInfo> list = ListTables(*op.snapshot);
    if (list.empty()) {
        Outf("%s: no tables\n", op.target.file.c_str());
        return kExitOk;
    }
    // The width of the heading NAME, the least the column can have.
    size_t width = 4;
    for (TableInfo& t : list) {
        // Converted in place before measuring, so the width is that of the text printed below.
        t.name = TextToUtf8(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size(), false);
        width = std::max(width, Utf8Width(t.name));
    }
    Outf("%s  %10s  %10s\n", PadText("NAME", width, false).c_str(), "NUMBER", "RECORDS");
    // A table without statistics shows "?", because its count is unknown, not 0.
    for (const TableInfo& t : list)
        Outf("%s  %10u  %10s\n", PadText(t.name, width, false).c_str(), t.number,
             t.hasDataStatistics ? std::to_string(t.dataCount).c_str() : "?");
    return kExitOk;
}

}  // namespace qvl::tool
