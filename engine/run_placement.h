// Where a run of records about to be appended in key order should begin, so that a reader who
// wants the whole run (a record's memo and BLOB chunks) finds it in one leaf.
//
// Pages in the file are as large as their records (in whole units), so a page that ends before
// it is full costs only its header, its padding to a unit and an index entry; a run that crosses
// into the next leaf costs every reader of the run a second leaf read.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

namespace qvl {

struct Cursor;
struct StoreFile;

// True when `records` records of `bytes` bytes in all (keys and data), to be inserted in
// ascending order from `key` on, would make the leaf where `key` belongs split, while a page of
// their own holds them: the run then does better to begin a page of its own (InsertRecordAfter
// with `apart` for its first record). When `near` is a cursor linked to a leaf (one on the
// record the run is to follow, typically), that leaf stands for the one the run joins, without a
// lookup: a wrong guess costs only where the run begins. Otherwise the pages on the way to the
// leaf are read. Changes nothing.
bool RunBelongsApart(StoreFile& file, const Cursor* near, const uint8_t* key, uint32_t keyLength,
                     uint32_t records, uint32_t bytes);

}  // namespace qvl
