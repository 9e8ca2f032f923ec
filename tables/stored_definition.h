// A table's stored definition as plain data: the definition stream (its layout is documented in
// tables/definition.h) parsed from the table's definition blocks, without descriptor tables, so
// that a reader can also say where a damaged stream stops making sense. The table layer's open
// compares and reads definitions through this parser, and qvl shows and checks them with it.
//
// Structures are stored as fields of type 0x16 whose storage holds the fields that follow them;
// the parse rebuilds that nesting from the offsets and sizes.
//
// Thread-safety: plain data and functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::tables {

struct FieldDef {
    uint8_t type = 0;
    uint32_t offset = 0;
    std::string name;
    bool nameAbsent = false;
    uint32_t elements = 1;
    uint32_t size = 0;      // all elements
    uint32_t overlays = 0;  // the stored overlay flag: non-zero for a field over other fields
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
    bool nameAbsent = false, extNameAbsent = false;
    uint32_t size = 0;
    uint32_t flags = 0;  // MEMO_BINARY, MEMO_BLOB
};

struct KeyComponentDef {
    uint32_t field = 0;       // field number from 0
    uint32_t descending = 0;  // the stored order: 0 ascending, 1 descending
};

struct KeyDef {
    std::string name, extName;
    bool nameAbsent = false, extNameAbsent = false;
    uint8_t attributes = 0;
    uint32_t componentCount = 0;  // as stored; components holds those the stream has
    std::vector<KeyComponentDef> components;
};

struct Definition {
    uint32_t version = 0;
    uint32_t recordLength = 0;
    std::vector<FieldDef> fields;
    std::vector<MemoDef> memos;
    std::vector<KeyDef> keys;
    // The counts as stored; the lists hold the items the stream has (fewer when it overruns).
    uint32_t fieldCount = 0, memoCount = 0, keyCount = 0;
    std::vector<int> top;  // fields at the top level, in order
    // How the stream was stored: bytes used, blocks found (0..n, contiguous from 0), and
    // whether the walk had to read past the blocks that exist.
    uint32_t streamLength = 0;
    uint32_t blocks = 0;
    bool overrun = false;  // the stream runs past its last block (the rest read as zeros)
    std::vector<std::string> problems;  // empty when the stream is complete and sound
};

// Parses a definition stream given as its blocks in order (block i at index i). Bytes past the
// blocks read as zeros, as the open reads a missing block; the parse stops taking items once
// it has run past the last block, so a damaged count never yields thousands of phantom items.
Definition ParseDefinition(const std::vector<std::vector<uint8_t>>& blocks);

// The stream of a definition, the inverse of the parse: the items of the fields, memos and
// keys listed (the counts are the lists' sizes), numbers cut to their stored width, a text
// absent when its *Absent flag is set. The writer cuts it into blocks of 512 bytes.
std::vector<uint8_t> EncodeDefinition(const Definition& d);

}  // namespace qvl::tables
