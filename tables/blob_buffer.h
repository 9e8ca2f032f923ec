// A BLOB's contents while the program works with them: one movable memory block per BLOB,
// reached through the memo's descriptor (size, locked pointer, handle). The handle is what the
// program may receive (BLOB property 31894); it stays the same when the block grows or shrinks.
//
// A BLOB holds at most kBlobLimit bytes. A resize that is refused (beyond the limit) or that the
// allocator cannot serve leaves the contents, size and handle exactly as they were.
//
// What is known of a BLOB's buffer against its stored chunks lets a write-back pass over the
// chunks it cannot have changed (BlobStoredState below).
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_MCB;
struct StoreFile;
}  // namespace qvl

namespace qvl::tables {

// Makes the BLOB's block exactly `size` bytes (0 frees it); bytes beyond the old size are
// undefined. False when refused or when the memory is not there.
bool ResizeBlobBuffer(Drv_MCB& m, uint32_t size);

// Frees the BLOB's block: size, pointer and handle become 0.
void FreeBlobContents(Drv_MCB& m);

// Replaces the whole contents with `size` bytes from `data` (size 0: empty). False (and nothing
// changed) when the buffer cannot be resized.
bool SetBlobContents(Drv_MCB& m, const void* data, uint32_t size);

// The buffer as a load or a committed write-back left it: equal to the stored chunks of `record`
// in `file` as the file's committed state with this change counter holds them, apart from the
// bytes written since (writtenFrom..writtenTo, exclusive; empty when equal). It is recorded only
// by a load that read a file without uncommitted changes, or by a write-back whose own
// operation's commit succeeded, and it holds only while the buffer changes by BLOB writes
// alone: a resize to another size, new contents, the memory handle given out (the program may
// then write anywhere) and freeing forget it. Whoever uses it checks that the file is still in
// that committed state.
struct BlobStoredState {
    const StoreFile* file = nullptr;
    uint32_t record = 0;  // stored byte order
    int32_t changeCounter = 0;
    uint32_t size = 0;
    const void* handle = nullptr;  // the block the state describes
    uint32_t writtenFrom = 0, writtenTo = 0;
    // Written back, the commit still to come: nothing is known yet (BlobStored gives null).
    bool awaitingCommit = false;
};
void NoteBlobStored(const Drv_MCB& m, const StoreFile& file, uint32_t record,
                    int32_t changeCounter);
// The stored chunks of `record` were just brought in line with the whole buffer, in changes of
// `file` not yet committed. SettleBlobWrittenBack decides what that is worth.
void NoteBlobWrittenBack(const Drv_MCB& m, const StoreFile& file, uint32_t record);
// The operation that wrote the buffer back ends: when its own commit succeeded (`committed`,
// with the file's change counter now the committed one) the buffer is known as a load would
// know it; otherwise (the commit deferred, left to a transaction, or failed) it is forgotten.
void SettleBlobWrittenBack(const Drv_MCB& m, bool committed, int32_t changeCounter);
// Null when nothing is known of this buffer.
const BlobStoredState* BlobStored(const Drv_MCB& m);
// Bytes from..to (exclusive) of the buffer are being changed through a BLOB write.
void NoteBlobWritten(const Drv_MCB& m, uint32_t from, uint32_t to);
void ForgetBlobStored(const Drv_MCB& m);

}  // namespace qvl::tables
