// Record allocation: reference-counted chunks shared by many records.
#include "engine/record.h"

#include <cstdlib>
#include <new>

#include "engine/corruption.h"
#include "engine/cursor.h"
#include "platform/alloc_faults.h"

namespace qvl {

// A chunk's header; the records follow it. `live` counts the records not yet
// freed plus one while an arena still allocates from the chunk.
struct RecordChunk {
    uint32_t live;
    uint32_t pad;  // keeps the records after it aligned for Record
};
static_assert(sizeof(RecordChunk) % alignof(Record) == 0);

namespace {

constexpr size_t kDefaultChunk = 16 * 1024;
constexpr size_t kMaxChunk = 256 * 1024;

RecordChunk* AllocChunk(size_t payload, uint32_t live) {
    platform::CheckAllocation();
    void* p = std::malloc(sizeof(RecordChunk) + payload);
    if (p == nullptr) throw std::bad_alloc();
    auto* chunk = static_cast<RecordChunk*>(p);
    chunk->live = live;
    chunk->pad = 0;
    return chunk;
}

void CheckLength(uint32_t keyLength, uint32_t dataLength) {
    // Also rejects sums that would wrap: both parts are at most 16 bits wide
    // in practice, but the check must not depend on that.
    if (keyLength >= kRecordLimit || dataLength >= kRecordLimit ||
        keyLength + dataLength >= kRecordLimit) {
        RaiseCorruption(Site::kRecordTooLong);
    }
}

Record* InitRecord(void* at, RecordChunk* chunk, uint32_t keyLength, uint32_t dataLength) {
    auto* r = static_cast<Record*>(at);
    r->left = nullptr;
    r->right = nullptr;
    r->child = 0;
    r->count = 0;
    r->parent = nullptr;
    r->cursors = nullptr;
    r->chunk = chunk;
    r->length = static_cast<uint16_t>(keyLength + dataLength);
    r->keyLength = static_cast<uint16_t>(keyLength);
    return r;
}

void ReleaseChunk(RecordChunk* chunk) {
    if (--chunk->live == 0) std::free(chunk);
}

}  // namespace

Record* NewRecord(uint32_t keyLength, uint32_t dataLength) {
    CheckLength(keyLength, dataLength);
    RecordChunk* chunk = AllocChunk(sizeof(Record) + keyLength + dataLength, 1);
    return InitRecord(chunk + 1, chunk, keyLength, dataLength);
}

Record* NewKeyRecord(const uint8_t* key, uint32_t keyLength) {
    Record* r = NewRecord(keyLength, 0);
    if (keyLength != 0) std::memcpy(r->Bytes(), key, keyLength);
    return r;
}

Record* CopyKey(const Record& r) {
    return NewKeyRecord(r.Bytes(), r.keyLength);
}

Record* CopyRecord(const Record& r) {
    Record* c = NewRecord(r.keyLength, r.DataLength());
    if (r.length != 0) std::memcpy(c->Bytes(), r.Bytes(), r.length);
    return c;
}

void FreeRecord(Record* r) {
    if (r == nullptr) return;
    // Clearing a cursor takes it off this list, so always take the head.
    while (r->cursors != nullptr) {
        Cursor* c = r->cursors;
        CursorClear(*c);
        if (r->cursors == c) r->cursors = c->recordNext;  // defensive: never loop forever
    }
    ReleaseChunk(r->chunk);
}

RecordArena::RecordArena(size_t expectedBytes)
    : nextChunkSize_(expectedBytes != 0 ? expectedBytes : kDefaultChunk) {}

RecordArena::~RecordArena() {
    if (chunk_ != nullptr) ReleaseChunk(chunk_);
}

Record* RecordArena::New(uint32_t keyLength, uint32_t dataLength) {
    CheckLength(keyLength, dataLength);
    const size_t need = RecordFootprint(keyLength + dataLength);
    if (static_cast<size_t>(end_ - next_) < need || chunk_ == nullptr) {
        size_t size = nextChunkSize_ < need ? need : nextChunkSize_;
        // The new chunk first: when it cannot be had, the arena still holds the old one, and
        // its destructor gives that back once, as it should.
        RecordChunk* fresh = AllocChunk(size, 1);
        if (chunk_ != nullptr) ReleaseChunk(chunk_);
        chunk_ = fresh;
        next_ = reinterpret_cast<uint8_t*>(chunk_ + 1);
        end_ = next_ + size;
        // The hint covered the first chunk; further chunks grow moderately.
        nextChunkSize_ =
            size < kDefaultChunk ? kDefaultChunk : (size > kMaxChunk ? kMaxChunk : size);
    }
    Record* r = InitRecord(next_, chunk_, keyLength, dataLength);
    next_ += need;
    ++chunk_->live;
    return r;
}

}  // namespace qvl
