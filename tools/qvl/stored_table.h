// The tables of a file as qvl sees them: names and numbers, the stored definition read back
// from its definition blocks, the statistics and the OEM setting.
//
// The definition stream is the table layer's (its layout is documented in
// tables/definition.h); qvl reads it on its own, without descriptor tables, so that it can
// also say where a damaged stream stops making sense. Structures are stored as fields of type
// 0x16 whose storage holds the fields that follow them; ParseDefinition rebuilds that nesting
// from the offsets and sizes.
//
// Thread-safety: plain data and functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qvl/snapshot.h"

namespace qvl::tool {

struct FieldDef {
    uint8_t type = 0;
    uint32_t offset = 0;
    std::string name;
    bool nameAbsent = false;
    uint32_t elements = 1;
    uint32_t size = 0;  // all elements
    bool overlays = false;
    uint32_t number = 0;
    uint8_t places = 0;     // decimal types
    uint32_t elemSize = 0;  // decimal and string types as stored; else size / elements
    std::string aux;        // string types
    bool auxAbsent = false;
    int parent = -1;            // index of the enclosing structure, -1 at the top
    std::vector<int> children;  // structures: the fields inside, in order
};

struct MemoDef {
    std::string name, extName;
    uint32_t size = 0;
    uint32_t flags = 0;  // MEMO_BINARY, MEMO_BLOB
};

struct KeyComponentDef {
    uint32_t field = 0;  // field number from 0
    bool descending = false;
};

struct KeyDef {
    std::string name, extName;
    uint8_t attributes = 0;
    std::vector<KeyComponentDef> components;
};

struct Definition {
    uint32_t version = 0;
    uint32_t recordLength = 0;
    std::vector<FieldDef> fields;
    std::vector<MemoDef> memos;
    std::vector<KeyDef> keys;
    std::vector<int> top;  // fields at the top level, in order
    // How the stream was stored: bytes used, blocks found (0..n, contiguous from 0), and
    // whether the walk had to read past the blocks that exist.
    uint32_t streamLength = 0;
    uint32_t blocks = 0;
    std::vector<std::string> problems;  // empty when the stream is complete and sound
};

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

// Parses a definition stream given as its blocks in order (block i at index i; a missing block
// as an empty optional). Exposed for the check.
Definition ParseDefinition(const std::vector<Bytes>& blocks);

// The type's name for listings ("INT32", "DECIMAL", ...), or "TYPE_0xNN".
std::string TypeName(uint8_t type);

// The key attribute byte in words ("unique", "dup", "opt", "nocase", "index", "dynamic").
std::string KeyAttributes(uint8_t a);

}  // namespace qvl::tool
