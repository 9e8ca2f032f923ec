// qvl schema: the stored definition of one table, or of every table, in readable form.
#include <cstdio>
#include <string>

#include "host/file_decl.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/values.h"

namespace qvl::tool {

namespace {

// Keeps a name that is absent apart from one stored as empty text: the first shows as (none), the
// second as a pair of quotes.
std::string Shown(const std::string& text, bool absent) {
    if (absent) return "(none)";
    return text.empty() ? "\"\"" : text;
}

// Counts the steps up the parent chain, so a top-level field gives 0 and a field inside a
// structure inside a structure gives 2. It relies on each parent being an index into d.fields and
// on the chain ending in a negative one.
int Depth(const Definition& d, const FieldDef& f) {
    int n = 0;
    for (int p = f.parent; p >= 0; p = d.fields[p].parent) ++n;
    return n;
}

// Expects d to have been through ConvertNames already, as RunSchema does, while t.name is still in
// its stored bytes and is converted here. Nothing is returned: damage listed in d.problems is
// printed, but RunSchema turns it into the exit code.
void PrintTable(const TableInfo& t, const Definition& d) {
    Outf("table %s\n",
         TextToUtf8(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size(), false).c_str());
    Outf("  number         %u\n", t.number);
    Outf("  version        %u\n", d.version);
    Outf("  record length  %u\n", d.recordLength);
    Outf("  text           %s\n", t.hasCollation
                                      ? (t.oem ? "OEM character set" : "program character set")
                                      : "program character set (no collation "
                                        "record)");
    // Without statistics both lines are left out, so that an unknown count is not taken for 0
    // records.
    if (t.hasDataStatistics) {
        Outf("  records        %u\n", t.dataCount);
        Outf("  table flags    %u (0x%08X)\n", t.tableFlags, t.tableFlags);
    }
    Outf("  fields         %zu\n", d.fields.size());
    if (!d.fields.empty())
        Outf("    %-4s %-24s %-10s %6s %6s %5s %6s  %s\n", "#", "NAME", "TYPE", "OFFSET", "SIZE",
             "DIM", "PLACES", "NOTES");
    for (const FieldDef& f : d.fields) {
        // Two spaces of indent for each level of nesting, inside the NAME column: a field at depth
        // 2 starts 4 spaces in.
        const std::string name = std::string(2 * Depth(d, f), ' ') + Shown(f.name, f.nameAbsent);
        // Only the two decimal types have a meaningful number of places; for others the column
        // stays blank rather than showing 0.
        const bool decimal = f.type == TYPE_DECIMAL || f.type == TYPE_DECIMAL_B;
        std::string notes;
        if (f.overlays) notes += "overlay ";
        if (f.elements > 1) notes += "element " + std::to_string(f.elemSize) + " ";
        if (!f.aux.empty()) notes += "aux " + f.aux + " ";
        if (f.type == TYPE_STRUCT) notes += std::to_string(f.children.size()) + " sub-fields ";
        char line[512];
        std::snprintf(line, sizeof line, "    %-4u %-24s %-10s %6u %6u %5u %6s  %s", f.number,
                      name.c_str(), TypeName(f.type).c_str(), f.offset, f.size, f.elements,
                      decimal ? std::to_string(f.places).c_str() : "", notes.c_str());
        // Blank PLACES and NOTES columns, and the space that ends each note, leave trailing
        // blanks. They are cut here; the field number keeps the line from ever being all blank.
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        Outf("%s\n", text.c_str());
    }
    Outf("  keys           %zu\n", d.keys.size());
    for (size_t i = 0; i < d.keys.size(); ++i) {
        const KeyDef& k = d.keys[i];
        Outf("    %-4zu %-24s %s (0x%02X)", i, k.name.c_str(), KeyAttributes(k.attributes).c_str(),
             k.attributes);
        if (!k.extName.empty()) Outf(" external %s", k.extName.c_str());
        Outf("\n");
        for (const KeyComponentDef& c : k.components) {
            // A component holds an index into d.fields. One past the end, as a damaged definition
            // may hold, is shown by number instead: with 5 fields, index 7 prints as "field 7".
            const std::string field = c.field < d.fields.size()
                                          ? d.fields[c.field].name
                                          : "field " + std::to_string(c.field);
            Outf("         %s %s\n", field.c_str(), c.descending ? "descending" : "ascending");
        }
    }
    Outf("  memos          %zu\n", d.memos.size());
    for (size_t i = 0; i < d.memos.size(); ++i) {
        const MemoDef& m = d.memos[i];
        const char* kind = (m.flags & MEMO_BLOB) ? "BLOB" : "memo";
        Outf("    %-4zu %-24s %s, size %u%s", i, m.name.c_str(), kind, m.size,
             (m.flags & MEMO_BINARY) ? ", binary" : "");
        if (!m.extName.empty()) Outf(", external %s", m.extName.c_str());
        Outf("\n");
    }
    // Problems come last, after whatever part of the definition could be shown.
    for (const std::string& p : d.problems) Outf("  damaged: %s\n", p.c_str());
}

}  // namespace

int RunSchema(const Args& args) {
    Operand op;
    const OpenStatus opened =
        OpenOperand(args, "schema takes one FILE or FILE\\!TABLE (qvl schema --help)", &op);
    // An empty file is a valid answer when the whole file was asked for, but a failure when a
    // table was named, since that table cannot be there. Both cases must come before the test for
    // kOpen below, which would report them as unreadable.
    if (opened == OpenStatus::kEmpty && op.target.table.empty()) {
        Outf("%s: empty file (no tables yet)\n", op.target.file.c_str());
        return kExitOk;
    }
    if (opened == OpenStatus::kEmpty) {
        Complain(op.target.file + ": no table " + op.target.table +
                 " (an empty file, no tables yet)");
        return kExitFailed;
    }
    if (opened != OpenStatus::kOpen) return kExitUnreadable;
    // Borrowed from op, which has to outlive every use of s.
    Snapshot* s = op.snapshot.get();
    std::vector<TableInfo> list;
    if (op.target.table.empty()) {
        list = ListTables(*s);
        if (list.empty()) {
            Outf("%s: no tables\n", op.target.file.c_str());
            return kExitOk;
        }
    } else {
        TableInfo t;
        if (!FindTable(*s, op.target.table, &t)) {
            Complain(op.target.file + ": no table " + op.target.table);
            return kExitFailed;
        }
        // A single named table goes through the same loop as a full listing, so both print alike.
        list.push_back(t);
    }
    bool damaged = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) Outf("\n");
        Definition d = ReadDefinition(*s, list[i].number);
        // The character set belongs to the table, so each definition is converted with its own
        // table's flag, and before PrintTable lays out the names.
        ConvertNames(&d, list[i].oem);
        // One damaged table does not stop the listing. The flag is kept across the loop, so damage
        // in the first of three tables still gives kExitFailed after all three are printed.
        damaged = damaged || !d.problems.empty();
        PrintTable(list[i], d);
    }
    return damaged ? kExitFailed : kExitOk;
}

}  // namespace qvl::tool
