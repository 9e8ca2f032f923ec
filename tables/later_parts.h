// Memo chunks as record storage sees them.
//
// Record storage calls these at fixed points of add, put, delete and read. Tables may already
// declare memos (their descriptors and definition items exist), but memo chunks are not written
// yet: each routine below does what is correct for a table whose memos have no chunks, and the
// memo module takes them over. (Key entries are tables/key_index.h.)
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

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
