// Key entries and memo chunks as record storage sees them.
//
// Record storage calls these at fixed points of add, put, delete and read. Tables may already
// declare keys and memos (their descriptors, definition items and statistics records exist),
// but key entries and memo chunks are not written yet: each routine below does what is correct
// for a table whose keys have no entries and whose memos have no chunks, and the key index and
// memo modules take them over.
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

// Key entries of a new record (deferred: leave out the entries that wait for a build).
// Returns 0 or 40 for a duplicate; on 40 nothing is stored.
int32_t InsertKeyEntries(Drv_FCB& fcb, const uint8_t* image, uint32_t recordStored, bool deferred);
// Key entries of a changed record; 0 or 40 (nothing changed on 40).
int32_t UpdateKeyEntries(Drv_FCB& fcb, const uint8_t* newImage, const uint8_t* oldImage,
                         uint32_t recordStored);
// Removes the key entries of a record.
void RemoveKeyEntries(Drv_FCB& fcb, const uint8_t* oldImage, uint32_t recordStored);

// Memos of the current record.
void WriteNewMemos(Drv_FCB& fcb, uint32_t recordStored);
int32_t UpdateMemos(Drv_FCB& fcb, uint32_t recordStored);
void DeleteMemos(Drv_FCB& fcb, uint32_t recordStored);
void LoadMemos(Drv_FCB& fcb, uint32_t recordStored);
// True when a watched memo differs from its watch copy.
bool MemosChangedSinceWatch(Drv_FCB& fcb, uint32_t recordStored);
// Gives every non-BLOB memo a watch copy of its size.
void MakeMemoWatchCopies(Drv_FCB& fcb);

}  // namespace qvl::tables
