// qvl schema: the stored definition of one table, or of every table, in readable form.
#include <cstdio>
#include <string>

#include "host/file_decl.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"

namespace qvl::tool {

namespace {

std::string Shown(const std::string& text, bool absent) {
    if (absent) return "(none)";
    return text.empty() ? "\"\"" : text;
}

int Depth(const Definition& d, const FieldDef& f) {
    int n = 0;
    for (int p = f.parent; p >= 0; p = d.fields[p].parent) ++n;
    return n;
}

void PrintTable(const TableInfo& t, const Definition& d) {
    std::printf("table %s\n", t.name.c_str());
    std::printf("  number         %u\n", t.number);
    std::printf("  version        %u\n", d.version);
    std::printf("  record length  %u\n", d.recordLength);
    std::printf("  text           %s\n",
                t.hasCollation ? (t.oem ? "OEM character set" : "program character set")
                               : "program character set (no collation "
                                 "record)");
    if (t.hasDataStatistics) std::printf("  records        %u\n", t.dataCount);
    std::printf("  fields         %zu\n", d.fields.size());
    if (!d.fields.empty())
        std::printf("    %-4s %-24s %-10s %6s %6s %5s %6s  %s\n", "#", "NAME", "TYPE", "OFFSET",
                    "SIZE", "DIM", "PLACES", "NOTES");
    for (const FieldDef& f : d.fields) {
        const std::string name = std::string(2 * Depth(d, f), ' ') + Shown(f.name, f.nameAbsent);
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
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    }
    std::printf("  keys           %zu\n", d.keys.size());
    for (size_t i = 0; i < d.keys.size(); ++i) {
        const KeyDef& k = d.keys[i];
        std::printf("    %-4zu %-24s %s (0x%02X)", i, k.name.c_str(),
                    KeyAttributes(k.attributes).c_str(), k.attributes);
        if (!k.extName.empty()) std::printf(" external %s", k.extName.c_str());
        std::printf("\n");
        for (const KeyComponentDef& c : k.components) {
            const std::string field = c.field < d.fields.size()
                                          ? d.fields[c.field].name
                                          : "field " + std::to_string(c.field);
            std::printf("         %s %s\n", field.c_str(),
                        c.descending ? "descending" : "ascending");
        }
    }
    std::printf("  memos          %zu\n", d.memos.size());
    for (size_t i = 0; i < d.memos.size(); ++i) {
        const MemoDef& m = d.memos[i];
        const char* kind = (m.flags & MEMO_BLOB) ? "BLOB" : "memo";
        std::printf("    %-4zu %-24s %s, size %u%s", i, m.name.c_str(), kind, m.size,
                    (m.flags & MEMO_BINARY) ? ", binary" : "");
        if (!m.extName.empty()) std::printf(", external %s", m.extName.c_str());
        std::printf("\n");
    }
    for (const std::string& p : d.problems) std::printf("  damaged: %s\n", p.c_str());
}

}  // namespace

int RunSchema(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    if (!OpenOperand(args, "schema takes one FILE or FILE\\!TABLE (qvl schema --help)", &target,
                     &s))
        return kExitUnreadable;
    std::vector<TableInfo> list;
    if (target.table.empty()) {
        list = ListTables(*s);
    } else {
        TableInfo t;
        if (!FindTable(*s, target.table, &t)) {
            Complain(target.file + ": no table " + target.table);
            return kExitFailed;
        }
        list.push_back(t);
    }
    bool damaged = false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) std::printf("\n");
        const Definition d = ReadDefinition(*s, list[i].number);
        damaged = damaged || !d.problems.empty();
        PrintTable(list[i], d);
    }
    return damaged ? kExitFailed : kExitOk;
}

}  // namespace qvl::tool
