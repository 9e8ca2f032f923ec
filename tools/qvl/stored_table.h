// The tables of a file as qvl sees them: names and numbers, the stored definition read back
// from its definition blocks, the statistics and the OEM setting.
//
// The definition is parsed by the table layer's parser (tables/stored_definition.h), the one
// the driver's open uses.
//
// Thread-safety: plain data and functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tables/stored_definition.h"
#include "tools/qvl/snapshot.h"

namespace qvl::tool {

using tables::Definition;
using tables::FieldDef;
using tables::KeyComponentDef;
using tables::KeyDef;
using tables::MemoDef;

struct TableInfo {
    std::string name;     // upper case, as stored
    uint32_t number = 0;  // native
    bool hasDataStatistics = false;
    uint32_t dataCount = 0;  // from the data statistics record
    uint32_t tableFlags = 0;
    bool oem = false;  // its collation record says its text is in the OEM set
    bool hasCollation = false;
};

// Byte helpers of the record keys.
Bytes TablePrefix(uint32_t table, uint8_t kind);
uint32_t BE32(const uint8_t* p);
uint32_t LE32(const uint8_t* p);

// Every table of the file, in name order, with its statistics and OEM setting.
std::vector<TableInfo> ListTables(Snapshot& s);
// One table by its name (upper-cased here); false when the file has no such table.
bool FindTable(Snapshot& s, const std::string& name, TableInfo* out);

// Reads the table's definition blocks and parses the stream.
Definition ReadDefinition(Snapshot& s, uint32_t table);

// The type's name for listings ("INT32", "DECIMAL", ...), or "TYPE_0xNN".
std::string TypeName(uint8_t type);

// The key attribute byte in words ("unique", "dup", "opt", "nocase", "index", "dynamic").
std::string KeyAttributes(uint8_t a);

}  // namespace qvl::tool
