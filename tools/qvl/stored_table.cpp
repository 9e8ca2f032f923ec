/*
 * Rebuilds a file's tables from its records, which a Snapshot hands over as copies. ListTables
 * scans the name records and then looks up statistics and collation by table number; FindTable
 * picks one entry from that list. ReadDefinition collects a table's numbered blocks and leaves
 * their meaning to the shared parser. Nothing here catches CorruptionError, so damage met during a
 * lookup ends the call and reaches the caller.
 */
#include "tools/qvl/stored_table.h"

#include <cstdio>

#include "host/file_decl.h"
#include "tables/record_kinds.h"

namespace qvl::tool {

Bytes TablePrefix(uint32_t table, uint8_t kind) {
    Bytes b(5);
    tables::PutTablePrefix(b.data(), table, kind);
    return b;
}
uint32_t BE32(const uint8_t* p) {
    return tables::GetBE32(p);
}
uint32_t LE32(const uint8_t* p) {
    return tables::GetLE32(p);
}

std::string TypeName(uint8_t type) {
    if (const TypeCodeInfo* t = FindTypeCode(type)) return t->name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "TYPE_0x%02X", type);
    return buf;
}

// Turns the bits into words: 0x25 gives "dup,nocase,index". The two bits without a word are shown
// together in hex, so 0x0A gives "unique,opt,0x08".
std::string KeyAttributes(uint8_t a) {
    std::string s = (a & 0x01) ? "dup" : "unique";
    if (a & 0x02) s += ",opt";
    if (a & 0x04) s += ",nocase";
    if (a & 0x20) s += ",index";
    if (a & 0x40) s += ",dynamic";
    if (a & 0x18) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ",0x%02X", a & 0x18);
        s += buf;
    }
    return s;
}

Definition ReadDefinition(Snapshot& s, uint32_t table) {
    std::vector<Bytes> blocks;
    bool gap = false;
    uint32_t gapAt = 0;
    s.ForEach(TablePrefix(table, tables::kKindDefinition), [&](const Rec& r) {
        if (r.keyLength != tables::kDefinitionKeyLength) return true;
        const uint32_t n = r.Key()[5] | (uint32_t{r.Key()[6]} << 8);
        // Blocks must count up from 0 without a hole: with 0, 1 and 3 stored, the scan stops at 3,
        // gapAt is 2, and the parser gets the first two blocks.
        if (n != blocks.size()) {
            if (!gap) gapAt = static_cast<uint32_t>(blocks.size());
            gap = true;
            return false;
        }
        blocks.emplace_back(r.Data(), r.Data() + r.DataLength());
        return true;
    });
    Definition d = tables::ParseDefinition(blocks);
    if (gap)
        d.problems.insert(d.problems.begin(),
                          "definition block " + std::to_string(gapAt) + " missing");
    return d;
}

std::vector<TableInfo> ListTables(Snapshot& s) {
    std::vector<TableInfo> out;
    s.ForEach(Bytes{tables::kKindTableName}, [&](const Rec& r) {
        if (r.keyLength > 1 && r.DataLength() >= 4) {
            TableInfo t;
            t.name.assign(reinterpret_cast<const char*>(r.Key()) + 1, r.keyLength - 1);
            t.number = BE32(r.Data() + r.DataLength() - 4);
            out.push_back(std::move(t));
        }
        return true;
    });
    // The lookups wait for the scan to end, because an engine call inside the callback makes
    // ForEach search for its place again.
    for (TableInfo& t : out) {
        Bytes k = TablePrefix(t.number, tables::kKindStatistics);
        k.push_back(tables::kSubjectData);
        if (auto st = s.FindExact(k); st && st->DataLength() >= 8) {
            t.hasDataStatistics = true;
            t.dataCount = LE32(st->Data());
            t.tableFlags = LE32(st->Data() + 4);
        }
        Bytes c = TablePrefix(t.number, tables::kKindCollation);
        c.push_back(tables::kCollationKeyByte);
        if (auto col = s.FindExact(c); col && col->DataLength() >= 1) {
            t.hasCollation = true;
            t.oem = col->Data()[0] != 0;
        }
    }
    return out;
}

bool FindTable(Snapshot& s, const std::string& name, TableInfo* out) {
    for (TableInfo& t : ListTables(s))
        if (t.name == name) {
            *out = std::move(t);
            return true;
        }
    return false;
}

}  // namespace qvl::tool
