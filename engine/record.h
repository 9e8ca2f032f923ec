// Records: the byte strings that make up a file's ordered record set.
//
// A record is one allocation: the members below followed by `length` bytes,
// of which the first `keyLength` are the key. Keys are compared bytewise as
// unsigned bytes over the shorter key length; when equal there, the shorter
// key is smaller. Data bytes never take part in the order.
//
// Memory. Records live in reference-counted chunks. A page that decodes many
// records at once allocates them from a RecordArena, so loading a page costs a
// handful of heap blocks instead of one per record; a single record made with
// NewRecord / CopyKey / CopyRecord gets a chunk of its own. Each record keeps a
// pointer to its chunk; a chunk is given back when its last record is freed
// and its arena (if any) is gone. Records may therefore move freely between
// pages (splits, cursor inserts) and outlive the arena that made them.
//
// Ownership. A record in a page tree belongs to that page (and is freed with
// it). A record in no tree (count 0) belongs to whoever made it until it is
// handed to the tree (Insert) or to a cursor (CursorSet).
//
// Thread-safety: none. Records of one StoreFile are used by one operation at
// a time (the entry serialises operations); chunk counts are not atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qvl {

struct Cursor;
struct RecordChunk;

// A record must stay below this total length (key and data).
inline constexpr uint32_t kRecordLimit = 15094;

struct Record {
    Record* left;        // smaller subtree; the file's sentinel when empty
    Record* right;       // greater subtree; the file's sentinel when empty
    int32_t child;       // index pages: the child page number
    uint32_t count;      // records in the subtree rooted here; 0: sentinel or in no tree
    Record* parent;      // parent in the page tree; null at the tree root
    Cursor* cursors;     // cursors whose current record this is (Cursor::recordNext)
    RecordChunk* chunk;  // the chunk this record's memory belongs to
    uint16_t length;     // total length L
    uint16_t keyLength;  // key length K <= L

    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Data() { return Bytes() + keyLength; }
    const uint8_t* Data() const { return Bytes() + keyLength; }
    uint16_t DataLength() const { return static_cast<uint16_t>(length - keyLength); }
    bool InTree() const { return count != 0; }
};

// The record header is kept small: it is paid once per record in memory.
static_assert(sizeof(void*) != 4 || sizeof(Record) == 32, "Record header is 32 bytes on 32-bit");
static_assert(alignof(Record) <= sizeof(void*));

// Compares two keys bytewise (unsigned), the shorter one smaller on a tie. Only the sign of the
// result counts. Most keys are short (a record key is 9 bytes): those are compared four bytes at
// a time here, which costs less than a call of memcmp; longer ones go to memcmp.
inline int CompareKeys(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    uint32_t n = aLength < bLength ? aLength : bLength;
    if (n > 16) {
        const int c = std::memcmp(a, b, n);
        if (c != 0) return c;
    } else {
        for (; n >= 4; n -= 4, a += 4, b += 4) {
            uint32_t x, y;
            std::memcpy(&x, a, 4);
            std::memcpy(&y, b, 4);
            if (x == y) continue;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            x = __builtin_bswap32(x);
            y = __builtin_bswap32(y);
#else
            return std::memcmp(a, b, 4);
#endif
            return x < y ? -1 : 1;
        }
        for (; n != 0; --n, ++a, ++b)
            if (*a != *b) return *a < *b ? -1 : 1;
    }
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}
inline int CompareKeys(const Record& a, const Record& b) {
    return CompareKeys(a.Bytes(), a.keyLength, b.Bytes(), b.keyLength);
}

// A new record in no tree (count 0, no cursors); its bytes are uninitialised.
// keyLength + dataLength >= kRecordLimit raises the fatal corruption error 824.
Record* NewRecord(uint32_t keyLength, uint32_t dataLength);
// A new key-only record (data length 0) holding `key`.
Record* NewKeyRecord(const uint8_t* key, uint32_t keyLength);
// A key-only copy of r (the copy has length == keyLength).
Record* CopyKey(const Record& r);
// A copy of r with the same key and data.
Record* CopyRecord(const Record& r);

// Frees r: every cursor whose current record it is gets cleared first.
// REQUIRES: r is in no tree any more (or its whole tree is being freed).
// A null r is allowed and does nothing.
void FreeRecord(Record* r);

struct RecordDeleter {
    void operator()(Record* r) const { FreeRecord(r); }
};
// Owns a record in no tree: freed when the owner goes, unless handed on first (release()).
using OwnedRecord = std::unique_ptr<Record, RecordDeleter>;

// Owns records in no tree that are handed on together (a page's records before its tree is
// built): the ones added so far are freed when the owner goes, unless Release took them.
class OwnedRecords {
  public:
    OwnedRecords() = default;
    ~OwnedRecords() {
        for (Record* r : records_) FreeRecord(r);
    }
    OwnedRecords(const OwnedRecords&) = delete;
    OwnedRecords& operator=(const OwnedRecords&) = delete;

    void Reserve(size_t n) { records_.reserve(n); }
    // Takes r over (also when there is no room for it: then r is freed and bad_alloc raised).
    void Add(Record* r) {
        OwnedRecord owned(r);
        records_.push_back(r);
        owned.release();
    }
    size_t size() const { return records_.size(); }
    Record* operator[](size_t i) const { return records_[i]; }
    // Hands every record on; the owner is empty afterwards.
    std::vector<Record*> Release() { return std::exchange(records_, {}); }

  private:
    std::vector<Record*> records_;
};

// Allocates many records in few heap blocks; used when a page is decoded.
// The arena itself only hands out memory: freeing stays per record
// (FreeRecord), and records stay valid after the arena is destroyed.
class RecordArena {
  public:
    // expectedBytes: a hint for the total of sizeof(Record) + length over the
    // records to come (RecordFootprint below); 0 uses a default chunk size.
    explicit RecordArena(size_t expectedBytes = 0);
    ~RecordArena();
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // Like NewRecord (same 824 check), from the arena's current chunk.
    Record* New(uint32_t keyLength, uint32_t dataLength);

  private:
    RecordChunk* chunk_ = nullptr;
    uint8_t* next_ = nullptr;
    uint8_t* end_ = nullptr;
    size_t nextChunkSize_;
};

// Bytes of arena space one record of total length `length` takes.
inline constexpr size_t RecordFootprint(uint32_t length) {
    return (sizeof(Record) + length + alignof(Record) - 1) & ~(alignof(Record) - 1);
}

}  // namespace qvl
