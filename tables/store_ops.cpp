/*
 * Gives the table layer its view of the engine: lookups by raw key bytes, record changes, cursors,
 * writer mode, commits, item locks and the process-wide transaction set. Most functions pass
 * straight through to the engine; the others turn keys into records, manage the lifetime of
 * cursors and private stores, or adapt results. Cursors from NewCursor and stores from
 * NewPrivateStore belong to the caller and go back through FreeCursor and DestroyStore. CommitAll
 * also ends writer mode for every file that has left the transaction.
 */
#include "tables/store_ops.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/cursor.h"
#include "engine/lock_protocol.h"
#include "engine/page_merge.h"
#include "engine/record_tree.h"
#include "engine/run_placement.h"
#include "engine/store_file.h"
#include "engine/txn_set.h"
#include "host/runtime.h"
#include "platform/platform.h"

namespace qvl::tables {

namespace {
// The lookups take a record; a key of the usual size is made into one on the stack, a longer
// one on the heap, so that a lookup costs no allocation.
class KeyHolder {
  public:
    KeyHolder(const uint8_t* key, uint32_t len) {
        // A 9-byte data key fits the stack form; a key of 257 bytes goes to the heap. The key
        // bytes lie behind the Record header, which is why storage_ is larger than a Record.
        if (len <= kStackKey) {
            r = new (storage_) Record{};
            r->length = r->keyLength = static_cast<uint16_t>(len);
            if (len != 0) std::memcpy(r->Bytes(), key, len);
        } else {
            r = NewKeyRecord(key, len);
            heap_ = true;
        }
    }
    // Only the heap form is freed; the stack form lies in the holder's own bytes and ends with it.
    ~KeyHolder() {
        if (heap_) FreeRecord(r);
    }
    // A copy would point into the other holder's storage, or free the same heap record twice.
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    Record* r;

  private:
    static constexpr uint32_t kStackKey = 256;
    alignas(Record) uint8_t storage_[sizeof(Record) + kStackKey];
    bool heap_ = false;
};
}  // namespace

Record* FindExact(StoreFile& f, const uint8_t* key, uint32_t keyLength) {
    KeyHolder k(key, keyLength);
    // The record `r` dies with the holder on return, while the result is the file's own record.
    // The qualifier picks the engine's function over the one of the same name here.
    return qvl::FindExact(f, *k.r);
}
bool FindExactData(StoreFile& f, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                   uint32_t capacity, uint32_t* dataLength) {
    return qvl::FindExactData(f, key, keyLength, to, capacity, dataLength);
}
Record* FindPrevious(StoreFile& f, const uint8_t* key, uint32_t keyLength) {
    KeyHolder k(key, keyLength);
    return qvl::FindPrevious(f, *k.r);
}
Record* FindNext(StoreFile& f, const uint8_t* key, uint32_t keyLength) {
    KeyHolder k(key, keyLength);
    return qvl::NextRecord(f, *k.r);
}
Record* NextRecord(StoreFile& f, Record* r) {
    return qvl::NextRecord(f, *r);
}
// Forward steps search by key. Backward steps first try the tree the record is linked in, which is
// cheaper; a record without a predecessor there falls back to a search by key, which can reach
// beyond that tree. Null means there is no further record.
Record* StepRecord(StoreFile& f, Record* r, bool backward) {
    if (!backward) return qvl::NextRecord(f, *r);
    if (r->InTree()) {
        Record* p = TreePredecessor(r);
        // The empty-key record that begins the file is no record to the table layer.
        if (p != nullptr) return p->keyLength != 0 ? p : nullptr;
    }
    return qvl::FindPrevious(f, *r);
}

Record* SkipRecords(StoreFile& f, const uint8_t* key, uint32_t keyLength, uint32_t n, bool backward,
                    uint32_t prefixLength, uint32_t* passed) {
    KeyHolder k(key, keyLength);
    return qvl::SkipRecords(f, *k.r, n, backward, prefixLength, passed);
}

bool RunBelongsApart(StoreFile& f, const Cursor* near, const uint8_t* key, uint32_t keyLength,
                     uint32_t records, uint32_t bytes) {
    return qvl::RunBelongsApart(f, near, key, keyLength, records, bytes);
}

void InsertRecord(StoreFile& f, Record* r) {
    qvl::InsertRecord(f, r);
}
void InsertRecordInRun(StoreFile& f, Record* r, uint32_t runPrefix, uint32_t groupPrefix) {
    qvl::InsertRecordInRun(f, r, runPrefix, groupPrefix);
}
bool InsertUnique(StoreFile& f, Record* r, uint32_t groupPrefix) {
    return qvl::InsertUnique(f, r, groupPrefix);
}
void DeleteRecord(StoreFile& f, Record* r) {
    qvl::DeleteRecord(f, r);
}

Cursor* NewCursor(StoreFile& f) {
    Cursor* c = new Cursor;
    CursorInit(*c, f);
    return c;
}
// Accepts null. The cursor is cleared before its memory goes, since CursorInit bound it to a file.
void FreeCursor(Cursor* c) {
    if (c == nullptr) return;
    CursorClear(*c);
    delete c;
}
void CursorSetKey(Cursor& c, const uint8_t* key, uint32_t keyLength) {
    // The key record is made on the heap and handed to the cursor, not freed here; a KeyHolder's
    // record would be gone on return.
    CursorSet(c, NewKeyRecord(key, keyLength), false);
}
// Clears the cursor but keeps the object, so it can be set to a key again; FreeCursor also deletes
// it.
void CursorDetach(Cursor& c) {
    CursorClear(c);
}
Record* CursorRecord(Cursor& c) {
    return CursorCurrent(c);
}
Record* CursorStepRecord(Cursor& c, bool backward) {
    return CursorStep(c, backward);
}
void CursorInsertRecord(Cursor& c, Record* r, bool apart) {
    CursorInsert(c, r, apart);
}
void CursorDeleteRecord(Cursor& c) {
    CursorDelete(c);
}
void CursorMarkPageDirty(Cursor& c) {
    CursorMarkDirty(c);
}

void EnterWriterMode(StoreFile& f) {
    qvl::EnterWriterMode(f);
}
void LeaveWriterMode(StoreFile& f) {
    qvl::LeaveWriterMode(f);
}
// This begins an update and is no mere query, so callers enter writer mode first, as Add does. The
// number comes in stored byte order, ready to be copied into a key.
uint32_t TakeNumber(StoreFile& f) {
    return BeginUpdate(f);
}
void SetNumberCounter(StoreFile& f, uint32_t stored) {
    qvl::SetNumberCounter(f, stored);
}
int32_t CommitFile(StoreFile& f) {
    // Commits and gives up the presence lock of this operation; nothing while enlisted.
    return Release(f);
}
void AbandonFile(StoreFile& f) {
    Abandon(f);
}

// The number is in native order here, unlike in the key functions, so callers convert with
// StoredToNative. 0 means the lock was obtained, whereas UnlockItem reports success as true.
int32_t LockItem(StoreFile& f, void* trace, uint32_t number) {
    return qvl::LockItem(f, trace, number);
}
bool UnlockItem(StoreFile& f, uint32_t number) {
    return qvl::UnlockItem(f, number);
}
void ReleaseAllAtClose(StoreFile& f, uint32_t number) {
    qvl::ReleaseAllAtClose(f, number);
}
// Removes the file on disk only; the StoreFile object remains and still has to be destroyed by its
// owner.
int32_t DeletePhysicalFile(StoreFile& f) {
    return f.os.CloseAndDelete();
}

// Only "file not found" and "path not found" count as absence. A file that exists but cannot be
// opened, for example because access is denied, is reported as existing.
bool FileExists(const char* path) {
    std::unique_ptr<platform::File> probe;
    const platform::OsError e =
        platform::Current().Open(path, platform::kModeRead | platform::kModeDenyNone,
                                 platform::OpenDisposition::kOpenExisting, &probe);
    return e != platform::kErrFileNotFound && e != platform::kErrPathNotFound;
}

uint32_t DirtyPageCount(const StoreFile& f) {
    return f.dirtyCount;
}
uint32_t DirtyPageBytes(const StoreFile& f) {
    return f.dirtyBytes;
}
bool MergeSparseLeaves(StoreFile& f, std::vector<uint8_t>* resume, uint32_t dirtyLimit) {
    return qvl::MergeSparseLeaves(f, resume, dirtyLimit);
}
int32_t TruncateToContent(StoreFile& f) {
    return qvl::TruncateToContent(f);
}
uint32_t FileLength(const StoreFile& f) {
    // The cast is needed because the engine's length function takes a non-const file.
    return StoreFileLength(const_cast<StoreFile&>(f));
}

StoreFile* NewPrivateStore() {
    return CreateStoreFile().release();
}
void DestroyStore(StoreFile*& f) {
    if (f == nullptr) return;
    // The caller's pointer is nulled first, so it never refers to a destroyed store and a second
    // call does nothing. Release runs while the object still exists; `owned` deletes it at the end
    // of the scope.
    const std::unique_ptr<StoreFile> owned(std::exchange(f, nullptr));
    Release(*owned);
}

// ---- transaction set ----
void EnlistFile(StoreFile& f) {
    Enlist(ProcessTxnSet(), f);
}
int32_t CommitAll() {
    // Every file of the transaction leaves writer mode with it, not only the caller's.
    std::vector<StoreFile*> files;
    // The list is copied before the commit, because files that leave the transaction may no longer
    // be reachable through its links afterwards.
    for (StoreFile* f = ProcessTxnSet().head; f != nullptr; f = f->txnNext) files.push_back(f);
    const int32_t result = qvl::CommitAll(ProcessTxnSet());
    // A file still enlisted after the commit keeps its writer mode, since its part of the
    // transaction is not over.
    for (StoreFile* f : files)
        if (!f->enlisted) qvl::LeaveWriterMode(*f);
    return result;
}
void RollBackAll() {
    qvl::RollBackAll(ProcessTxnSet());
}

}  // namespace qvl::tables
