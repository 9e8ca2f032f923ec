// The table layer's view of the storage engine: the record, lock, transaction and file calls it
// makes on a StoreFile, in one place. Each function forwards to the engine; nothing here keeps
// state. Keeping the list narrow makes plain which engine services the tables rely on.
//
// Records returned by the lookups belong to their page and stay valid only until the next engine
// call that reads a page or changes the file; callers copy what they keep.
//
// Failures inside the engine raise the fatal corruption error (engine/corruption.h) and never
// return here.
//
// Thread-safety: none; the entry serialises operations.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/record.h"

namespace qvl {
struct StoreFile;
struct Cursor;
}  // namespace qvl

namespace qvl::tables {

// ---- lookups (key given as bytes) ----
Record* FindExact(StoreFile& f, const uint8_t* key, uint32_t keyLength);
// The data of the record whose key equals key, at most `capacity` bytes, copied to `to`, and
// their length; false when there is none (engine/btree.h FindExactData).
bool FindExactData(StoreFile& f, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                   uint32_t capacity, uint32_t* dataLength);
// Greatest record with a smaller key (none for the empty-key record).
Record* FindPrevious(StoreFile& f, const uint8_t* key, uint32_t keyLength);
// Smallest record with a greater key.
Record* FindNext(StoreFile& f, const uint8_t* key, uint32_t keyLength);
// Smallest record after r (r in a tree or a key record).
Record* NextRecord(StoreFile& f, Record* r);
// The record after (or before) r, taken from r's page without a descent when it is there.
// REQUIRES: r is as a lookup returned it, with no engine call since.
Record* StepRecord(StoreFile& f, Record* r, bool backward);

// The record n records after (before) key among those whose keys share key's first prefixLength
// bytes, or the last of them when fewer are left; null when there is none; *passed the records
// counted. Leaves passed over whole are not decoded (engine/btree.h).
Record* SkipRecords(StoreFile& f, const uint8_t* key, uint32_t keyLength, uint32_t n, bool backward,
                    uint32_t prefixLength, uint32_t* passed);

// ---- changes (writer mode) ----
void InsertRecord(StoreFile& f, Record* r);  // the file takes ownership
// The same for a record that usually ends a run of keys sharing their first runPrefix (or
// groupPrefix) bytes: a split keeps the run's pages full (engine/btree.h).
void InsertRecordInRun(StoreFile& f, Record* r, uint32_t runPrefix, uint32_t groupPrefix);
// Inserts r unless its key is taken, in one descent: false (r freed, nothing changed) when it is.
// groupPrefix as for InsertRecordInRun.
bool InsertUnique(StoreFile& f, Record* r, uint32_t groupPrefix = 0);
void DeleteRecord(StoreFile& f, Record* r);  // r as returned by a lookup; freed

// Whether a run of records (records, bytes in all) to be appended from key on had better begin
// a page of its own; `near` (may be null) a cursor whose leaf stands for the one the run joins
// (engine/run_placement.h).
bool RunBelongsApart(StoreFile& f, const Cursor* near, const uint8_t* key, uint32_t keyLength,
                     uint32_t records, uint32_t bytes);

// ---- cursors (the table layer owns the Cursor objects) ----
Cursor* NewCursor(StoreFile& f);
void FreeCursor(Cursor* c);  // clears and frees; null is fine
void CursorSetKey(Cursor& c, const uint8_t* key, uint32_t keyLength);
void CursorDetach(Cursor& c);  // gives up the position: the next insert descends
Record* CursorRecord(Cursor& c);
// Moves the cursor to the next (previous) record and returns it, inside the cursor's page
// without a descent; null when there is none, the cursor staying put (engine/cursor.h).
Record* CursorStepRecord(Cursor& c, bool backward);
// With `apart`, r starts a page of its own (engine/btree.h InsertRecordAfter).
void CursorInsertRecord(Cursor& c, Record* r, bool apart = false);
void CursorDeleteRecord(Cursor& c);
void CursorMarkPageDirty(Cursor& c);

// ---- writer mode, numbers, commits ----
void EnterWriterMode(StoreFile& f);
void LeaveWriterMode(StoreFile& f);
// The next table or record number, as the 4 stored (big-endian) bytes read into a uint32_t.
uint32_t TakeNumber(StoreFile& f);
void SetNumberCounter(StoreFile& f, uint32_t stored);
int32_t CommitFile(StoreFile& f);
void AbandonFile(StoreFile& f);
uint32_t DirtyPageCount(const StoreFile& f);
uint32_t DirtyPageBytes(const StoreFile& f);  // the memory the dirty pages hold

// ---- item locks (numbers in native order) ----
int32_t LockItem(StoreFile& f, void* trace, uint32_t number);
bool UnlockItem(StoreFile& f, uint32_t number);  // true when no item lock level remains
void ReleaseAllAtClose(StoreFile& f, uint32_t number);

// ---- the physical file ----
int32_t TruncateToContent(StoreFile& f);  // 0 or the OS error; see engine/store_file.h
// Packs sparse leaf pages (engine/page_merge.h); true when it stopped at the dirty limit.
bool MergeSparseLeaves(StoreFile& f, std::vector<uint8_t>* resume, uint32_t dirtyLimit);
uint32_t FileLength(const StoreFile& f);
int32_t DeletePhysicalFile(StoreFile& f);
// True when a file of that name exists (also when another process holds it locked).
bool FileExists(const char* path);

// ---- private in-memory stores (dynamic indexes) ----
StoreFile* NewPrivateStore();
void DestroyStore(StoreFile*& f);

// ---- transaction set ----
void EnlistFile(StoreFile& f);
int32_t CommitAll();
void RollBackAll();

}  // namespace qvl::tables
