// Record storage: a table's data records and statistics records, holds, watches, OEM text and
// the commit that follows each operation.
//
// Data record: key (table number, 0xF3, record number big-endian), data the record image with
// its text fields in the OEM character set when the table's OEM attribute is set. A record
// number comes from the file's number counter when the record is added, never changes and is
// never reused; it is what the program calls the record pointer.
//
// Statistics record: key (table number, 0xF6, subject), subject 0xF3 for the data records or a
// key number; data two 32-bit little-endian words: the count (data records, or the key's
// entries) and a second word (for a key its pending-build mark: 0, or the lowest record number
// whose entry may be missing; for the data subject the table flags value, only stored). The
// words are changed in place in the cached page through the subject's cursor.
//
// Images held in the control block: the record buffer (the program's), the read image (the
// record as last read or written) and the stored copy (as found when writing back).
//
// Holding is an item lock on the record number; watching compares the stored record with the
// read image at put time.
//
// Thread-safety: none (inside the entry's locks). REQUIRES (all but AfterOperation): the table
// is open.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
struct Record;
}  // namespace qvl

namespace qvl::tables {

// While batching, commits are deferred for at most kDeferredOperationLimit operations and
// while the file's dirty pages hold less than kDeferredDirtyBudget bytes of memory (page
// objects and their records). Dirty pages stay in memory until the commit, so the budget
// bounds what a long batch costs in memory; it promises nothing to other processes, which
// see the batch's changes at its commits either way.
inline constexpr uint32_t kDeferredOperationLimit = 5000;
inline constexpr uint32_t kDeferredDirtyBudget = 4 * 1024 * 1024;

int32_t Add(Drv_FCB& fcb, bool append);  // 0, 5, 40
int32_t Put(Drv_FCB& fcb);               // 0, 5, 33, 40, 89
int32_t Delete(Drv_FCB& fcb);            // 0, 33
// A found data record or key entry (whose last 4 bytes are the record number): 0, 35, 43.
int32_t ReadFound(Drv_FCB& fcb, const Record* found);
// ReadFound, then the memos (80 when a BLOB's stored size cannot be held, the BLOB left empty);
// clears the one-shot requests unless the result is 43.
int32_t GetRecord(Drv_FCB& fcb, const Record* found);
// The second half of GetRecord, for a read made with ReadFound: on 0 the memos; then the one-shot
// requests are cleared unless the result is 43. Returns the result.
int32_t CompleteRead(Drv_FCB& fcb, int32_t result);
// Clears the one-shot requests of the next read (hold, watch, skip memos).
void ClearOneShotRequests(Drv_FCB& fcb);
// Reads the record with that number (stored form), retrying while it is held elsewhere and the
// hold wait allows: 0, 35, 43.
int32_t GetByNumber(Drv_FCB& fcb, uint32_t recordStored);
int32_t ReleaseHold(Drv_FCB& fcb);

// The data record of a number (stored form), or null.
Record* FindDataRecord(Drv_FCB& fcb, uint32_t recordStored);

// Statistics words. The subject is kSubjectData or a key number. Counting functions return 0
// and change nothing when the statistics record is missing; the mark functions create it.
uint32_t Count(Drv_FCB& fcb, uint8_t subject);
uint32_t AddToCount(Drv_FCB& fcb, uint8_t subject, int32_t delta);
uint32_t SetCount(Drv_FCB& fcb, uint8_t subject, uint32_t value);
uint32_t Mark(Drv_FCB& fcb, uint8_t subject);
uint32_t LowerMark(Drv_FCB& fcb, uint8_t subject, uint32_t value);
uint32_t SetMark(Drv_FCB& fcb, uint8_t subject, uint32_t value);

// In place over a record image of the table's record length; nothing unless the table's OEM
// attribute is set.
void ToOem(Drv_FCB& fcb, uint8_t* image);
void FromOem(Drv_FCB& fcb, uint8_t* image);

// After every operation: commits unless commits are deferred and, with clearBlobTouched (the
// operation's row says so; never from inside the table layer), clears the BLOB touched flags of
// every memo; returns the commit's result.
int32_t AfterOperation(Drv_FCB& fcb, bool clearBlobTouched);

void StartHoldTimer(Drv_FCB& fcb);
bool HoldTimerExpired(Drv_FCB& fcb);  // true: give up (the one-shot requests are cleared)

}  // namespace qvl::tables
