// Memo and BLOB chunks: how a record's memos and BLOBs are kept next to its data record.
//
// Chunk record: key (table number, 0xFC, record number big-endian, memo number from 0, sequence
// number 2 bytes big-endian), data the chunk's bytes: at most 256 for a memo, at most 10,240 for
// a BLOB, whose chunk 0 carries the BLOB's total size (4 bytes little-endian) in front. All chunks
// of one record lie together, by memo and then by sequence; an empty memo or BLOB has none.
//
// A memo's content is its value buffer without trailing spaces (a memo of spaces only stores
// nothing); a BLOB's is its buffer (tables/blob_buffer.h). Text memos of a table with the OEM
// attribute are stored in the OEM character set; binary memos and BLOBs never are converted.
//
// Writing back rewrites only the chunks that changed (a chunk of the same length in place) and
// deletes the surplus, so a record whose memos did not change costs a comparison per chunk and
// no write.
//
// Thread-safety: none (inside the entry's locks). REQUIRES: the table is open; the changing
// functions run in writer mode.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

// The chunks of a record just added (a record number never used before).
void WriteNewMemos(Drv_FCB& fcb, uint32_t recordStored);
// Brings the stored chunks of the record in line with the memos and BLOBs in the control block.
// `fileChangedBefore`: the file held uncommitted changes before the operation began (then what
// a load recorded of a BLOB's stored chunks is not relied on).
void UpdateMemos(Drv_FCB& fcb, uint32_t recordStored, bool fileChangedBefore);
// The operation that wrote the chunks (WriteNewMemos, UpdateMemos) ends: `committed` when its
// own commit succeeded, which makes what it wrote of the BLOBs as good as a load for the next
// put (tables/blob_buffer.h BlobStoredState); otherwise that is forgotten.
void SettleWrittenBlobs(Drv_FCB& fcb, bool committed);
// Deletes every chunk of the record.
void DeleteMemos(Drv_FCB& fcb, uint32_t recordStored);
// Loads the record's memos into their value buffers and its BLOBs into their buffers (the rest
// of each buffer spaces); a watched read also fills the watch copies. 0, or 80 when a BLOB's
// stored size cannot be held (that BLOB is left empty; the others are loaded).
int32_t LoadMemos(Drv_FCB& fcb, uint32_t recordStored);
// True when a stored memo (not a BLOB) differs from its watch copy.
bool MemosChangedSinceWatch(Drv_FCB& fcb, uint32_t recordStored);
// Gives every non-BLOB memo a watch copy of its declared size (filled by the load that follows).
void MakeMemoWatchCopies(Drv_FCB& fcb);

// Chunks inserted, rewritten in place and deleted since the process started, and stored chunks
// a write-back compared with the content.
struct ChunkStats {
    uint64_t inserted = 0;
    uint64_t rewritten = 0;
    uint64_t deleted = 0;
    uint64_t compared = 0;
};
ChunkStats GetChunkStats();

}  // namespace qvl::tables
