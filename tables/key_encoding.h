// Key encoding: how a key's components become bytes whose plain unsigned order is the order the
// program means, and how a key entry is laid out.
//
// Key entry (a record of kind = the key number, 0x00..0xEF):
//
//   key   4   table number (big-endian)
//   key   1   key number (the key's position among the table's keys, from 0)
//   key   V   the encoded key value: the components in order, each as many bytes as its field
//   4         the record number (big-endian): part of the key when duplicates are allowed,
//             else the entry's data
//
// So every entry ends with its record number. Entries of a duplicates-allowed key are unique by
// (value, record number); those of a unique key by value.
//
// Component transformations (s = the field's bytes, d = 1 for a descending component):
//   space-padded text, structure      the s bytes, then the text conversion
//   NUL-terminated text               the bytes before the first zero, zero-filled; conversion
//   length-prefixed text              the counted bytes after the length byte (at most s - 1),
//                                     zero-filled; conversion
//   unsigned integers (LE)            the bytes reversed (big-endian)
//   signed integers (LE)              reversed, then bit 7 of the first byte inverted
//   IEEE floats (LE)                  reversed; a negative value (bit 7 set) inverts d for the
//                                     component, a positive one gets bit 7 set
//   packed decimal                    a negative sign (high half of the first byte not 0) is
//                                     cleared and inverts d; then bit 7 of the first byte inverted
//   anything else                     the s bytes unchanged
// Numbers of an array field are transformed element by element, so an array orders by its
// first element, then its second, and so on. The text conversion lower-cases through the host's
// collation when the key is case-insensitive, then maps every byte to its collation weight
// (the host's services, with the table's collation data and OEM attribute). Finally a component
// with d = 1 has every byte b replaced by 255 - b.
//
// Blank: a key that excludes blank entries makes none for a record whose every component is
// blank: texts of spaces (space-padded, structures), a zero first byte (NUL-terminated and
// length-prefixed), all zero bytes (anything else).
//
// Thread-safety: none needed (pure functions of their arguments and the control block).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
struct Drv_KCB;
struct Record;
}  // namespace qvl

namespace qvl::tables {

// Length of an entry's key prefix before the value: table number and key number.
inline constexpr uint32_t kEntryPrefix = 5;
inline constexpr uint32_t kRecordNumberBytes = 4;

// The sum of the key's component sizes.
uint32_t KeyValueLength(const Drv_KCB& key);

// Writes the key value (KeyValueLength bytes) of the record image into out.
void EncodeKeyValue(const Drv_FCB& fcb, const Drv_KCB& key, uint8_t* out, const uint8_t* image);

// A new entry record for the key (in no tree): table number and key number, the encoded value of
// the image (left unset when image is null) and the record number (zero). Its key length is
// 5 + V, plus 4 for a duplicates-allowed key; its total length always 5 + V + 4.
Record* BuildKeyEntry(const Drv_FCB& fcb, const Drv_KCB& key, const uint8_t* image);

// True when the key excludes blank entries and the image's value is blank.
bool IsBlank(const Drv_FCB& fcb, const Drv_KCB& key, const uint8_t* image);

// The record number of an entry (its last 4 bytes, stored order) and setting it.
uint32_t EntryRecordNumber(const Record& entry);
void SetEntryRecordNumber(Record& entry, uint32_t recordStored);

inline bool AllowsDuplicates(const Drv_KCB& key);
inline bool IsIndex(const Drv_KCB& key);
inline bool IsDynamicIndex(const Drv_KCB& key);

}  // namespace qvl::tables

#include "host/drv_fcb.h"

namespace qvl::tables {
inline bool AllowsDuplicates(const Drv_KCB& key) {
    return (key.flags & KCB_DUP) != 0;
}
// Indexes (built, not maintained) include the dynamic ones.
inline bool IsIndex(const Drv_KCB& key) {
    return (key.flags & (KCB_INDEX | KCB_RUNTIME_COMPONENTS)) != 0;
}
inline bool IsDynamicIndex(const Drv_KCB& key) {
    return (key.flags & KCB_RUNTIME_COMPONENTS) != 0;
}
}  // namespace qvl::tables
