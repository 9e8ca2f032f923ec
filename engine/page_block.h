// The stored form of a page: encoding a page's records into a block and
// decoding a block back into records.
//
// Block layout (offsets from the page's first byte, integers little-endian):
//   0   u32  home offset, 512 + 256*n for page n
//   4   u16  stored size: header, child array and (compressed) entries,
//            before padding
//   6   u16  unabridged size: the same with the entries uncompressed
//   8   u16  size estimate of the page when it was written
//   10  u16  number of records
//   12  u8   level: 0 leaf, 1 and up index page
//   13  u32[records]  child page numbers, index pages only
//   h   entries, run-length compressed when that saves a 256-byte unit
//   stored size .. next multiple of 256: padding, every byte 0xB0
//
// Entries. Each record is L bytes whose first K are its key. An entry is a
// flags byte (0x80: a u16 L follows; 0x40: a u16 K follows; bits 0..5: how
// many leading bytes it shares with the previous record, 0..63), then the
// words the flags announce, then the L - shared bytes after the prefix. A
// missing L or K repeats the previous record's. The first entry of a page
// always carries both words and shares nothing.
//
// Ownership: a Block owns its bytes. The decoder calls back for the storage
// of each record and takes the next record's shared prefix from the bytes it
// wrote there, so that storage must stay put until decoding ends.
//
// Every malformed block raises the fatal corruption error: 1477 when the
// stored size does not fit the block's length, 1602 when the entries do not
// end exactly at the unabridged size (or any entry is malformed), 1659 when
// an encoding outgrows its size estimate, 1678 when a block would exceed
// 15104 bytes.
//
// Thread-safety: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/corruption.h"
#include "engine/file_header.h"

namespace qvl {

#pragma pack(push, 1)
struct PageBlockHeader {
    uint32_t homeOffset;
    uint16_t storedSize;
    uint16_t unabridgedSize;
    uint16_t sizeEstimate;
    uint16_t recordCount;
    uint8_t level;
};
#pragma pack(pop)
static_assert(sizeof(PageBlockHeader) == 13);
static_assert(offsetof(PageBlockHeader, storedSize) == 4);
static_assert(offsetof(PageBlockHeader, unabridgedSize) == 6);
static_assert(offsetof(PageBlockHeader, sizeEstimate) == 8);
static_assert(offsetof(PageBlockHeader, recordCount) == 10);
static_assert(offsetof(PageBlockHeader, level) == 12);

inline constexpr uint32_t kBlockHeaderSize = sizeof(PageBlockHeader);
inline constexpr uint8_t kPadByte = 0xB0;
inline constexpr uint8_t kEntryHasLength = 0x80;
inline constexpr uint8_t kEntryHasKeyLength = 0x40;
inline constexpr uint8_t kEntrySharedMask = 0x3F;
inline constexpr uint32_t kMaxShared = 63;

// Reads the length words an entry's flag byte announces (p just after the flags): each word
// present replaces the one before. False when the block ends inside a word.
inline bool ReadEntryWords(const uint8_t*& p, const uint8_t* end, uint32_t flags, uint32_t& length,
                           uint32_t& keyLength) {
    uint16_t word;
    if (flags & kEntryHasLength) {
        if (end - p < 2) return false;
        std::memcpy(&word, p, 2);
        length = word;
        p += 2;
    }
    if (flags & kEntryHasKeyLength) {
        if (end - p < 2) return false;
        std::memcpy(&word, p, 2);
        keyLength = word;
        p += 2;
    }
    return true;
}

// How many of the first m bytes of a and b agree (four at a time while they do).
inline uint32_t AgreeingBytes(const uint8_t* a, const uint8_t* b, uint32_t m) {
    uint32_t j = 0;
    for (uint32_t x, y; j + 4 <= m; j += 4) {
        std::memcpy(&x, a + j, 4);
        std::memcpy(&y, b + j, 4);
        if (x != y) break;
    }
    while (j < m && a[j] == b[j]) ++j;
    return j;
}

// Length of the header and child array of a page.
constexpr uint32_t BlockHeaderLength(int level, uint32_t records) {
    return kBlockHeaderSize + (level != 0 ? 4 * records : 0);
}

constexpr uint32_t RoundUpToUnit(uint32_t n) {
    return (n + kUnitSize - 1) / kUnitSize * kUnitSize;
}

// An owned buffer of bytes.
struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;

    PageBlockHeader& header() { return *reinterpret_cast<PageBlockHeader*>(bytes.get()); }
    const PageBlockHeader& header() const {
        return *reinterpret_cast<const PageBlockHeader*>(bytes.get());
    }
};

// Number of leading bytes two records share for the entry encoding.
inline uint32_t SharedPrefix(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb) {
    uint32_t n = la < lb ? la : lb;
    if (n > kMaxShared) n = kMaxShared;
    uint32_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Builds one block from a page's records, given in key order.
//   BlockBuilder b(level, count, estimate);
//   for each record: b.Add(bytes, L, K);   // children via b.SetChild
//   Block blk = b.Finish();
// REQUIRES: exactly `count` records are added.
class BlockBuilder {
  public:
    BlockBuilder(int level, uint32_t records, uint32_t sizeEstimate);
    BlockBuilder(const BlockBuilder&) = delete;
    BlockBuilder& operator=(const BlockBuilder&) = delete;

    // Appends the entry of the next record; raises 1659 when the encoding
    // would pass the size estimate. The record's bytes must stay valid until
    // the next Add (they are the next entry's prefix source).
    void Add(const uint8_t* bytes, uint16_t length, uint16_t keyLength);
    // Child number of the i-th record of an index page.
    void SetChild(uint32_t i, int32_t child);
    // Compresses when that saves a unit, pads with 0xB0; raises 1678 above
    // 15104 bytes. The home offset field is left 0.
    Block Finish();

  private:
    std::unique_ptr<uint8_t[]> buf_;
    uint32_t capacity_;
    uint32_t headerLength_;
    uint32_t pos_;
    const uint8_t* prev_ = nullptr;
    uint16_t prevLength_ = 0;
    uint16_t prevKeyLength_ = 0;
};

// Checks a raw block read from a slot of `units` units (1477) and returns
// its unabridged form: header, child array and uncompressed entries, of
// exactly unabridgedSize bytes. The raw block is consumed.
Block UnpackBlock(Block raw, uint32_t units);

// Child number of the i-th record in an unpacked index block.
inline int32_t BlockChild(const Block& b, uint32_t i) {
    int32_t c;
    std::memcpy(&c, b.bytes.get() + kBlockHeaderSize + 4 * i, 4);
    return c;
}

// Copies n bytes that may be few: short copies are done with fixed-size
// moves that never touch a byte outside either range.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(dst, src, n);
            return;
        }
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n != 0) {
        dst[0] = src[0];
        if (n > 1) {
            dst[1] = src[1];
            if (n > 2) dst[2] = src[2];
        }
    }
}

// Copies 16 bytes as two loads and two stores, so the ranges may overlap.
inline void Copy16(uint8_t* dst, const uint8_t* src) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + 8, &b, 8);
}

// Room a decoding target with kDecodeSlack needs past its last record.
inline constexpr uint32_t kDecodeSlack = 16;

// Decodes the entries of an unpacked block one at a time, so that a reader
// may stop early and go on later. The block's bytes must stay put (and the
// storage of the last decoded record too) while the decoder is used. Every
// malformed entry raises 1602; after a raise the decoder must not be used.
// With `slack`, make() must hand out consecutive storage in one buffer with
// kDecodeSlack bytes of room after every record: short copies then move a
// fixed 16 bytes, which spares the branches of exact-length copies.
// A decoder made with `keysOnly` writes only each record's head: its key, or
// the prefix it shares with the record before when that is longer. make()
// then hands out room for Kept() bytes, and the rest of the record lies in
// the block at Tail().
template <bool slack = false>
class EntryDecoder {
  public:
    EntryDecoder() = default;
    explicit EntryDecoder(const Block& b, bool keysOnly = false)
        : p_(b.bytes.get() + BlockHeaderLength(b.header().level, b.header().recordCount)),
          end_(b.bytes.get() + b.length),
          count_(b.header().recordCount),
          keysOnly_(keysOnly) {}

    bool Done() const { return i_ == count_; }
    // Entries decoded so far.
    uint32_t Decoded() const { return i_; }
    // Where the key of the last decoded record first differs from the key
    // before it (the shorter key's length when that key is a prefix of it).
    // REQUIRES: at least two entries decoded.
    uint32_t Diverges() const { return diverges_; }
    // The storage of the last decoded record moved (it was copied to `at`).
    void Moved(const uint8_t* at) { prev_ = at; }
    // The bytes of the record being decoded that make() gives room for: all
    // of them, or with keysOnly its head. Valid from the call of make() on.
    uint32_t Kept() const { return kept_; }
    // Where the bytes of the last decoded record after its head lie in the
    // block (its end when the head is the whole record).
    const uint8_t* Tail() const { return tail_; }

    // Decodes the next entry into storage from make(L, K) and returns it.
    // REQUIRES: !Done().
    template <class MakeRecord>
    uint8_t* Next(MakeRecord&& make) {
        if (p_ >= end_) RaiseCorruption(Site::kPageDecodeEnd);
        const uint32_t prevLength = length_;  // 0 before the first entry
        const uint32_t prevKeyLength = keyLength_;
        const uint8_t* p = p_;
        const uint8_t flags = *p++;
        const uint32_t shared = flags & kEntrySharedMask;
        if (flags & (kEntryHasLength | kEntryHasKeyLength)) {
            // The first entry carries both words; later ones may leave out
            // a word to repeat the one before.
            if (i_ == 0 && (flags & (kEntryHasLength | kEntryHasKeyLength)) !=
                               (kEntryHasLength | kEntryHasKeyLength))
                RaiseCorruption(Site::kPageDecodeEnd);
            if (flags & kEntryHasLength) {
                if (end_ - p < 2) RaiseCorruption(Site::kPageDecodeEnd);
                std::memcpy(&length_, p, 2);
                p += 2;
            }
            if (flags & kEntryHasKeyLength) {
                if (end_ - p < 2) RaiseCorruption(Site::kPageDecodeEnd);
                std::memcpy(&keyLength_, p, 2);
                p += 2;
            }
            if (keyLength_ > length_) RaiseCorruption(Site::kPageDecodeEnd);
        } else if (i_ == 0) {
            RaiseCorruption(Site::kPageDecodeEnd);
        }
        const uint32_t length = length_;
        const uint32_t keyLength = keyLength_;
        // A prefix comes from the record before (none before the first, whose
        // previous length counts as 0) and fits both records.
        if (shared > prevLength || shared > length ||
            static_cast<uint32_t>(end_ - p) < length - shared)
            RaiseCorruption(Site::kPageDecodeEnd);
        const uint32_t rest = length - shared;
        const uint32_t kept = !keysOnly_ ? length : keyLength > shared ? keyLength : shared;
        kept_ = kept;
        uint8_t* dst = make(static_cast<uint16_t>(length), static_cast<uint16_t>(keyLength));
        // What is written after the prefix: everything, or the rest of the head.
        const uint32_t written = kept - shared;
        const uint8_t* prev = prev_;
        if (shared > prevKept_) {
            // The prefix reaches past the head kept of the record before: the
            // rest of it lies in the block.
            std::memcpy(dst, prev, prevKept_);
            std::memcpy(dst + prevKept_, prevTail_, shared - prevKept_);
            std::memcpy(dst + shared, p, written);
        } else if constexpr (slack) {
            // prev's bytes end where dst starts, so a prefix of up to 16
            // bytes read in one go is either prev's or overwritten below.
            if (shared <= 16)
                Copy16(dst, prev != nullptr ? prev : dst);
            else
                std::memcpy(dst, prev, shared);
            if (written <= 16 && end_ - p >= 16)
                Copy16(dst + shared, p);
            else
                std::memcpy(dst + shared, p, written);
        } else {
            if (shared) CopyBytes(dst, prev, shared);
            CopyBytes(dst + shared, p, written);
        }
        tail_ = p + written;
        p += rest;
        // Keys must rise strictly, or the page tree built from them is unsound.
        // The shared prefix is equal by construction, so the comparison starts
        // after it.
        if (i_ != 0) {
            const uint32_t common = keyLength < prevKeyLength ? keyLength : prevKeyLength;
            uint32_t j = shared < common ? shared : common;
            while (j < common && dst[j] == prev[j]) ++j;
            const bool above = j < common ? dst[j] > prev[j] : keyLength > prevKeyLength;
            if (!above) RaiseCorruption(Site::kPageDecodeEnd);
            diverges_ = j;
        }
        p_ = p;
        prev_ = dst;
        prevKept_ = kept;
        prevTail_ = tail_;
        ++i_;
        return dst;
    }

    // After the last entry: the entries must end exactly at the block's end.
    void Finish() const {
        if (p_ != end_) RaiseCorruption(Site::kPageDecodeEnd);
    }

  private:
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* prev_ = nullptr;
    const uint8_t* tail_ = nullptr;
    const uint8_t* prevTail_ = nullptr;
    uint32_t kept_ = 0;
    uint32_t prevKept_ = 0;
    uint32_t i_ = 0;
    uint32_t count_ = 0;
    uint32_t diverges_ = 0;
    uint16_t length_ = 0;
    uint16_t keyLength_ = 0;
    bool keysOnly_ = false;
};

// Decodes every entry of an unpacked block. make(L, K) returns storage for
// L bytes (it may throw; the decoder holds no resources). Raises 1602 when
// the entries are malformed or do not end exactly at the block's end.
template <bool slack = false, class MakeRecord>
void DecodeEntries(const Block& b, MakeRecord&& make) {
    EntryDecoder<slack> d(b);
    while (!d.Done()) d.Next(make);
    d.Finish();
}

}  // namespace qvl
