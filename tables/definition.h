// A table's stored definition: the record length and its fields, memos and keys with their
// attributes, kept as one byte stream in the table's definition block records.
//
// Stream layout (numbers little-endian). The stream is cut into blocks of 512 bytes; block n is
// the record with key (table number, 0xFA, n as 2 bytes low byte first) and holds the block's
// bytes as data; every block but the last holds exactly 512 bytes. A missing block reads as
// zeros. Item kinds:
//   byte   one byte
//   short  2 bytes, the low 16 bits of the value (a value above 65535 never compares equal)
//   text   non-empty: its bytes and one 0; empty: 00 00; absent (null): 00 01
// Items in order:
//   version (short: 1, or 2 when a memo is a BLOB), record length, field count, memo count,
//   key count (shorts);
//   per field: type (byte), offset, name (text), elements, total size, overlay flag, field
//     number (shorts); decimal types 0x0A/0x0B add places (byte) and element size (byte);
//     string types 0x12..0x14 add element size (short) and the auxiliary text;
//   per memo: name, external name (texts), declared size, flags (shorts);
//   per key: name, external name (texts), attribute byte, component count (short), then per
//     component its field number and its order, 0 ascending / 1 descending (shorts).
//
// The items are encoded and parsed in one place (tables/stored_definition.h, which qvl uses too);
// ProcessDefinition maps them to and from the control block's descriptors in one of three
// directions: it writes the descriptors' definition, compares the stored items with them (a
// difference that matters becomes a declaration error naming the attribute), or reads them into
// new descriptor tables.
//
// REQUIRES: the control block's table is open far enough that `file` and `tableNumber` are set;
// writing requires writer mode and a table without definition blocks.
// Thread-safety: none (runs inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

enum class DefinitionDirection : int { kWrite = 0, kCompare = 1, kRead = 2 };

inline constexpr uint32_t kDefinitionBlockSize = 512;
inline constexpr uint32_t kHighestDefinitionVersion = 2;

// Result: 0, or the error number the host's declaration-error service returned for the first
// difference (compare), or 8 when new descriptor tables cannot be allocated (read).
int32_t ProcessDefinition(Drv_FCB& fcb, DefinitionDirection direction);

}  // namespace qvl::tables
