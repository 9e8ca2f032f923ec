// Memo chunks as record storage sees them.
//
// Tables may declare memos (their descriptors and definition items exist), but this driver
// neither writes nor reads memo chunks. A record operation that would have to, on a table that
// declares memos, fails with 80 (not supported) before it changes anything: succeeding without
// them would leave the memos silently out of step with the records. RefuseUnstoredMemos below
// is the one place that decides this; the memo store removes it when it takes over the routines
// that follow it. (Key entries are tables/key_index.h.)
//
// Record storage calls the routines after RefuseUnstoredMemos at fixed points of add, put,
// delete and read. The gate lets through only tables whose memos the operation leaves alone (no
// memos, or memos the operation skips), so each does what is correct for those.
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

// The record operations that meet memo chunks.
enum class MemoWork : uint8_t {
    kAdd,     // writes the memos of a new record
    kPut,     // rewrites them, unless the read before skipped them
    kDelete,  // removes them
    kRead,    // loads them, unless skipped
};

// 0, or 80 when `work` on this table would have to store, change or load memo chunks. Called
// before the operation does anything.
int32_t RefuseUnstoredMemos(const Drv_FCB& fcb, MemoWork work);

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
