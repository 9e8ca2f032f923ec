#include "tables/memo_store.h"

#include <cstring>

#include "engine/leaf_walk.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/host_services.h"
#include "tables/blob_buffer.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl::tables {

namespace {

ChunkStats g_stats;

bool IsBlob(const Drv_MCB& m) {
    return (m.flags & MEMO_BLOB) != 0;
}

// Text memos of an OEM table are stored in the OEM character set.
bool Converted(const Drv_FCB& fcb, const Drv_MCB& m) {
    return (fcb.attributes & FCB_ATTR_OEM) != 0 && (m.flags & (MEMO_BINARY | MEMO_BLOB)) == 0;
}

// What is stored of one memo or BLOB.
struct Content {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t chunkBytes = kMemoChunkBytes;
    bool blob = false;
    bool oem = false;

    uint32_t Chunks() const { return (length + chunkBytes - 1) / chunkBytes; }
};

Content ContentOf(const Drv_FCB& fcb, const Drv_MCB& m) {
    Content c;
    c.oem = Converted(fcb, m);
    if (IsBlob(m)) {
        c.blob = true;
        c.chunkBytes = kBlobChunkBytes;
        c.bytes = static_cast<const uint8_t*>(m.blobData);
        c.length = c.bytes != nullptr ? m.blobSize : 0;
    } else if (m.buffer != nullptr) {
        c.bytes = reinterpret_cast<const uint8_t*>(m.buffer);
        uint32_t n = m.size;
        while (n != 0 && c.bytes[n - 1] == ' ') --n;
        c.length = n;
    }
    return c;
}

void PrefixKey(uint8_t* key, const Drv_FCB& fcb, uint32_t recordStored) {
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = kKindMemoChunk;
    std::memcpy(key + 5, &recordStored, 4);
}

void ChunkKey(uint8_t* key, const Drv_FCB& fcb, uint32_t recordStored, uint32_t memo,
              uint32_t sequence) {
    PrefixKey(key, fcb, recordStored);
    key[9] = static_cast<uint8_t>(memo);
    key[10] = static_cast<uint8_t>(sequence >> 8);
    key[11] = static_cast<uint8_t>(sequence);
}

// Chunk `sequence` of memo `memo` with its bytes as stored.
Record* MakeChunk(const Drv_FCB& fcb, uint32_t recordStored, uint32_t memo, const Content& c,
                  uint32_t sequence) {
    const uint32_t offset = sequence * c.chunkBytes;
    const uint32_t left = c.length - offset;
    const uint32_t n = left < c.chunkBytes ? left : c.chunkBytes;
    const bool first = c.blob && sequence == 0;
    Record* r = NewRecord(kChunkKeyLength, n + (first ? kBlobTotalBytes : 0));
    ChunkKey(r->Bytes(), fcb, recordStored, memo, sequence);
    uint8_t* out = r->Data();
    if (first) {
        PutLE32(out, c.length);
        out += kBlobTotalBytes;
    }
    std::memcpy(out, c.bytes + offset, n);
    if (c.oem) platform::Host().AnsiToOem(reinterpret_cast<char*>(out), n);
    return r;
}

bool IsChunkOf(const Record* r, const uint8_t* prefix, uint32_t prefixLength) {
    return r != nullptr && r->keyLength >= prefixLength &&
           std::memcmp(r->Bytes(), prefix, prefixLength) == 0;
}

// Passes the records of a walk over one record's key range to a chunk visitor (VisitChunks).
template <typename Visitor>
class ChunkWalk {
  public:
    ChunkWalk(const Drv_FCB& fcb, Visitor& v) : fcb_(fcb), v_(v) {}

    // One record of the range; false ends the walk.
    bool Visit(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t n) {
        if (keyLength != kChunkKeyLength) return true;
        const uint32_t memo = key[9];
        if (memo >= fcb_.nMemos) return true;
        if (memo + 1 != next_) {
            // A new memo: close the one before and those without chunks in between.
            if (next_ != 0 && !v_.End(next_ - 1)) return Stop();
            for (; next_ < memo; ++next_)
                if (!v_.Begin(next_) || !v_.End(next_)) return Stop();
            if (!v_.Begin(memo)) return Stop();
            next_ = memo + 1;
        }
        const uint32_t sequence = (uint32_t{key[10]} << 8) | key[11];
        return v_.Chunk(memo, sequence, data, n) || Stop();
    }

    // After the walk: closes the memo begun last and visits those without chunks after it.
    void Finish() {
        if (stopped_) return;
        if (next_ != 0 && !v_.End(next_ - 1)) return;
        for (; next_ < fcb_.nMemos; ++next_)
            if (!v_.Begin(next_) || !v_.End(next_)) return;
    }

  private:
    bool Stop() {
        stopped_ = true;
        return false;
    }

    const Drv_FCB& fcb_;
    Visitor& v_;
    uint32_t next_ = 0;  // the next memo not yet begun
    bool stopped_ = false;
};

// Visits the chunks of one record in key order: memo by memo, each memo's chunks by sequence.
// For each declared memo, Begin(i) is called before its chunks, Chunk(i, sequence, data, n) for
// each, End(i) after them (also for memos without chunks); a visitor returning false stops the
// walk. Chunks of memo numbers the table does not declare are passed over. The visitor makes
// no call on the file: the chunks are read in place, without making record trees of their
// leaves, which a load of a random record meets once.
template <typename Visitor>
void VisitChunks(Drv_FCB& fcb, uint32_t recordStored, Visitor& v) {
    // From the smallest chunk key of the record: a record whose chunks begin a leaf is then
    // found in that leaf, not first looked for in the leaf before.
    uint8_t from[kChunkKeyLength];
    ChunkKey(from, fcb, recordStored, 0, 0);
    ChunkWalk<Visitor> chunks(fcb, v);
    LeafWalk walk(*fcb.file);
    for (bool more = walk.Seek(from, sizeof from, true, kChunkPrefixLength); more;
         more = walk.Next()) {
        if (!chunks.Visit(walk.Key(), walk.KeyLength(), walk.Data(), walk.DataLength())) break;
    }
    chunks.Finish();
}

void FillSpaces(void* p, uint32_t from, uint32_t size) {
    if (p != nullptr && from < size) std::memset(static_cast<uint8_t*>(p) + from, ' ', size - from);
}

bool AllSpaces(const char* p, uint32_t from, uint32_t size) {
    for (uint32_t i = from; i < size; ++i)
        if (p[i] != ' ') return false;
    return true;
}

struct Loader {
    Drv_FCB& fcb;
    uint32_t recordStored;
    bool watching;
    // The file holds no uncommitted change, so the chunks read are its committed state.
    bool committed;
    int32_t result = 0;
    uint32_t offset = 0;
    bool sized = false;  // a BLOB's chunk 0 was found and its buffer holds the stored size
    // The BLOB's chunks so far are exactly those a write-back of the loaded buffer would make.
    bool regular = false;
    uint32_t sequenceExpected = 0;

    bool Begin(uint32_t i) {
        offset = 0;
        sized = false;
        regular = true;
        sequenceExpected = 0;
        if (IsBlob(fcb.memos[i])) ForgetBlobStored(fcb.memos[i]);
        return true;
    }

    bool Chunk(uint32_t i, uint32_t sequence, const uint8_t* data, uint32_t n) {
        Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m)) {
            if (sequence != sequenceExpected++) regular = false;
            if (sequence == 0 && offset == 0 && !sized) {
                if (n < kBlobTotalBytes) {
                    regular = false;
                    return true;
                }
                if (ResizeBlobBuffer(m, GetLE32(data))) {
                    sized = true;
                } else {
                    FreeBlobContents(m);
                    result = err::kUnsupported;
                }
                data += kBlobTotalBytes;
                n -= kBlobTotalBytes;
            }
            // Without the total the chunks that follow have nowhere to go.
            if (!sized) {
                regular = false;
                return true;
            }
            const uint32_t left = m.blobSize - offset;
            const uint32_t fit = n < left ? n : left;
            if (n != (left < kBlobChunkBytes ? left : kBlobChunkBytes)) regular = false;
            if (fit != 0) std::memcpy(static_cast<uint8_t*>(m.blobData) + offset, data, fit);
            offset += fit;
            return true;
        }
        if (m.buffer == nullptr) return true;
        const uint32_t fit = n < m.size - offset ? n : m.size - offset;
        if (fit == 0) return true;
        if (watching && m.watchCopy != nullptr) std::memcpy(m.watchCopy + offset, data, fit);
        std::memcpy(m.buffer + offset, data, fit);
        if (Converted(fcb, m)) platform::Host().OemToAnsi(m.buffer + offset, fit);
        offset += fit;
        // The last memo's buffer is full: whatever follows (chunks beyond its size, chunks of
        // memo numbers the table does not declare) would be passed over, and its end pads
        // nothing, so the walk ends here.
        return offset != m.size || i + 1 != fcb.nMemos;
    }

    bool End(uint32_t i) {
        Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m)) {
            if (!sized) {
                FreeBlobContents(m);
            } else if (offset < m.blobSize) {
                FillSpaces(m.blobData, offset, m.blobSize);
            } else if (regular && committed) {
                NoteBlobStored(m, *fcb.file, recordStored, fcb.file->header.changeCounter);
            }
            FillSpaces(m.buffer, 0, m.size);
            return true;
        }
        FillSpaces(m.buffer, offset, m.size);
        if (watching) FillSpaces(m.watchCopy, offset, m.size);
        return true;
    }
};

// Compares the stored memos with their watch copies (which hold the stored bytes as they were
// read, padded with spaces): any difference, also a memo grown or shortened, counts.
struct WatchComparer {
    Drv_FCB& fcb;
    bool changed = false;
    uint32_t offset = 0;

    bool Begin(uint32_t) {
        offset = 0;
        return true;
    }
    bool Chunk(uint32_t i, uint32_t, const uint8_t* data, uint32_t n) {
        const Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m) || m.watchCopy == nullptr) return true;
        if (n > m.size - offset || std::memcmp(m.watchCopy + offset, data, n) != 0) {
            changed = true;
            return false;
        }
        offset += n;
        return true;
    }
    bool End(uint32_t i) {
        const Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m) || m.watchCopy == nullptr) return true;
        if (!AllSpaces(m.watchCopy, offset, m.size)) {
            changed = true;
            return false;
        }
        return true;
    }
};

// Deletes the chunks whose keys follow `key` and begin with `prefix`.
void DeleteFollowing(StoreFile& file, const uint8_t* key, uint32_t keyLength, const uint8_t* prefix,
                     uint32_t prefixLength) {
    for (;;) {
        Record* r = FindNext(file, key, keyLength);
        if (!IsChunkOf(r, prefix, prefixLength)) return;
        DeleteRecord(file, r);
        ++g_stats.deleted;
    }
}

// Whether the stored chunk already holds what MakeChunk would make of chunk `sequence`.
bool ChunkHolds(const Record& stored, const Content& c, uint32_t sequence) {
    const uint32_t offset = sequence * c.chunkBytes;
    const uint32_t left = c.length - offset;
    const uint32_t n = left < c.chunkBytes ? left : c.chunkBytes;
    const uint32_t head = c.blob && sequence == 0 ? kBlobTotalBytes : 0;
    if (stored.DataLength() != head + n) return false;
    const uint8_t* d = stored.Data();
    if (head != 0 && GetLE32(d) != c.length) return false;
    if (!c.oem) return std::memcmp(d + head, c.bytes + offset, n) == 0;
    char converted[kMemoChunkBytes];  // only text memos are converted
    std::memcpy(converted, c.bytes + offset, n);
    platform::Host().AnsiToOem(converted, n);
    return std::memcmp(d, converted, n) == 0;
}

// Brings chunk `sequence` of memo `memo` in line with the content: kept when it holds the
// same bytes, rewritten in place when its length is the same, replaced otherwise.
void WriteChunk(const Drv_FCB& fcb, StoreFile& file, Cursor& cursor, uint32_t recordStored,
                uint32_t memo, const Content& c, uint32_t sequence) {
    uint8_t key[kChunkKeyLength];
    ChunkKey(key, fcb, recordStored, memo, sequence);
    CursorSetKey(cursor, key, sizeof key);
    Record* stored = CursorRecord(cursor);
    if (stored != nullptr) ++g_stats.compared;
    if (stored != nullptr && ChunkHolds(*stored, c, sequence)) return;
    Record* fresh = MakeChunk(fcb, recordStored, memo, c, sequence);
    if (stored != nullptr && stored->length == fresh->length) {
        std::memcpy(stored->Data(), fresh->Data(), fresh->DataLength());
        CursorMarkPageDirty(cursor);
        ++g_stats.rewritten;
        FreeRecord(fresh);
        return;
    }
    if (stored != nullptr) {
        CursorDeleteRecord(cursor);
        ++g_stats.deleted;
    }
    InsertRecord(file, fresh);
    ++g_stats.inserted;
}

// Whether the chunks of a new record are better begun on a page of their own: when the leaf
// they would join cannot take them all, but a page of their own can, a load then reads one
// leaf for them instead of two. `chain`: the cursor the chunks of the record added before were
// written through; its leaf, while it holds one, is taken for the leaf these join.
bool ChunksBelongApart(Drv_FCB& fcb, uint32_t recordStored, const Cursor& chain) {
    uint32_t records = 0, bytes = 0, first = fcb.nMemos;
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        const Content c = ContentOf(fcb, fcb.memos[i]);
        const uint32_t chunks = c.Chunks();
        if (chunks == 0) continue;
        if (first == fcb.nMemos) first = i;
        records += chunks;
        bytes += chunks * kChunkKeyLength + c.length + (c.blob ? kBlobTotalBytes : 0);
    }
    if (records == 0) return false;
    uint8_t key[kChunkKeyLength];
    ChunkKey(key, fcb, recordStored, first, 0);
    return tables::RunBelongsApart(*fcb.file, &chain, key, sizeof key, records, bytes);
}

}  // namespace

void WriteNewMemos(Drv_FCB& fcb, uint32_t recordStored) {
    if (fcb.nMemos == 0) return;
    // The record number is new, so its chunks are written in ascending key order with nothing
    // of the file between one chunk and the next: each one belongs to the page of the chunk
    // before, and only the first needs a descent. The chunks of a BLOB of several chunks each
    // start a page of their own: two full chunks never share one anyway, and the short last
    // chunk beside a full one (or beside the next BLOB's chunk 0) would make a page larger than
    // a full chunk's, one for every BLOB, in the file's topmost region, where every new page of
    // full-chunk size would then have to move one of them out of its way.
    // The first chunk begins a page of its own when the record's chunks would not all fit in
    // the leaf it would join (ChunksBelongApart).
    Cursor& chain = *fcb.memos[0].cursor;
    bool startApart = ChunksBelongApart(fcb, recordStored, chain);
    CursorDetach(chain);
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        const Drv_MCB& m = fcb.memos[i];
        const Content c = ContentOf(fcb, m);
        const uint32_t chunks = c.Chunks();
        const bool apart = c.blob && chunks > 1;
        if (c.blob) ForgetBlobStored(m);
        for (uint32_t s = 0; s < chunks; ++s) {
            CursorInsertRecord(chain, MakeChunk(fcb, recordStored, i, c, s), apart || startApart);
            startApart = false;
            ++g_stats.inserted;
        }
        if (c.blob) NoteBlobWrittenBack(m, *fcb.file, recordStored);
    }
}

void UpdateMemos(Drv_FCB& fcb, uint32_t recordStored, bool fileChangedBefore) {
    StoreFile& file = *fcb.file;
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        Cursor& cursor = *m.cursor;
        const Content c = ContentOf(fcb, m);
        const uint32_t chunks = c.Chunks();
        if (c.blob) {
            const BlobStoredState* known = BlobStored(m);
            if (known != nullptr && !fileChangedBefore && known->file == &file &&
                known->record == recordStored &&
                known->changeCounter == file.header.changeCounter) {
                // The stored chunks are those of the buffer as loaded (or as written back and
                // committed) and the size is the same: only the chunks that bytes were written
                // into can differ.
                const uint32_t from = known->writtenFrom, to = known->writtenTo;
                ForgetBlobStored(m);
                if (from < to) {
                    for (uint32_t s = from / c.chunkBytes; s <= (to - 1) / c.chunkBytes; ++s)
                        WriteChunk(fcb, file, cursor, recordStored, i, c, s);
                }
                NoteBlobWrittenBack(m, file, recordStored);
                continue;
            }
            ForgetBlobStored(m);
        }
        for (uint32_t s = 0; s < chunks; ++s) WriteChunk(fcb, file, cursor, recordStored, i, c, s);
        // Whatever follows the last chunk of the content is surplus.
        uint8_t key[kChunkKeyLength];
        uint8_t prefix[kChunkMemoPrefix];
        ChunkKey(key, fcb, recordStored, i, chunks != 0 ? chunks - 1 : 0);
        std::memcpy(prefix, key, sizeof prefix);
        if (chunks != 0)
            DeleteFollowing(file, key, sizeof key, prefix, sizeof prefix);
        else
            DeleteFollowing(file, prefix, sizeof prefix, prefix, sizeof prefix);
        if (c.blob) NoteBlobWrittenBack(m, file, recordStored);
    }
}

void SettleWrittenBlobs(Drv_FCB& fcb, bool committed) {
    if (fcb.file == nullptr) return;
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        const Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m)) SettleBlobWrittenBack(m, committed, fcb.file->header.changeCounter);
    }
}

void DeleteMemos(Drv_FCB& fcb, uint32_t recordStored) {
    // Every chunk of the record goes, also one of a memo number the table does not declare.
    uint8_t prefix[kChunkPrefixLength];
    PrefixKey(prefix, fcb, recordStored);
    DeleteFollowing(*fcb.file, prefix, sizeof prefix, prefix, sizeof prefix);
}

int32_t LoadMemos(Drv_FCB& fcb, uint32_t recordStored) {
    if (fcb.nMemos == 0) return 0;
    const StoreFile& file = *fcb.file;
    Loader loader{fcb, recordStored, (fcb.opFlags & kOpWatched) != 0,
                  !file.updateInProgress && file.dirtyCount == 0};
    VisitChunks(fcb, recordStored, loader);
    return loader.result;
}

bool MemosChangedSinceWatch(Drv_FCB& fcb, uint32_t recordStored) {
    if (fcb.nMemos == 0) return false;
    WatchComparer comparer{fcb};
    VisitChunks(fcb, recordStored, comparer);
    return comparer.changed;
}

void MakeMemoWatchCopies(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        if (IsBlob(m) || m.size == 0 || m.watchCopy != nullptr) continue;
        m.watchCopy = static_cast<char*>(Orv_Alloc(m.size));
        FillSpaces(m.watchCopy, 0, m.size);
    }
}

ChunkStats GetChunkStats() {
    return g_stats;
}

}  // namespace qvl::tables
