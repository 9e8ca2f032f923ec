#include "engine/page_block.h"

#include <algorithm>

#include "engine/rle.h"
#include "platform/alloc_faults.h"

namespace qvl {

namespace {

// Worst-case size of one entry: flags byte, both length words, all bytes.
constexpr uint32_t kEntryOverhead = 5;

}  // namespace

BlockBuilder::BlockBuilder(int level, uint32_t records, uint32_t sizeEstimate)
    : headerLength_(BlockHeaderLength(level, records)), pos_(headerLength_) {
    // The estimate bounds the encoding; never less than the header itself, so
    // that a wrong estimate is reported (1659) rather than overrun.
    capacity_ = std::max(sizeEstimate, headerLength_);
    platform::CheckAllocation();
    buf_.reset(new uint8_t[capacity_]);
    std::memset(buf_.get(), 0, headerLength_);
    PageBlockHeader& h = *reinterpret_cast<PageBlockHeader*>(buf_.get());
    h.sizeEstimate = static_cast<uint16_t>(sizeEstimate);
    h.recordCount = static_cast<uint16_t>(records);
    h.level = static_cast<uint8_t>(level);
}

void BlockBuilder::Add(const uint8_t* bytes, uint16_t length, uint16_t keyLength) {
    uint8_t flags = 0;
    uint32_t shared = 0;
    if (prev_ == nullptr) {
        flags = kEntryHasLength | kEntryHasKeyLength;
    } else {
        if (length != prevLength_) flags |= kEntryHasLength;
        if (keyLength != prevKeyLength_) flags |= kEntryHasKeyLength;
        shared = SharedPrefix(bytes, length, prev_, prevLength_);
    }
    const uint32_t size = 1 + ((flags & kEntryHasLength) ? 2 : 0) +
                          ((flags & kEntryHasKeyLength) ? 2 : 0) + length - shared;
    if (size > capacity_ - pos_) RaiseCorruption(Site::kPageEncodeEstimate);
    uint8_t* p = buf_.get() + pos_;
    *p++ = static_cast<uint8_t>(flags | shared);
    if (flags & kEntryHasLength) {
        std::memcpy(p, &length, 2);
        p += 2;
    }
    if (flags & kEntryHasKeyLength) {
        std::memcpy(p, &keyLength, 2);
        p += 2;
    }
    std::memcpy(p, bytes + shared, length - shared);
    pos_ += size;
    prev_ = bytes;
    prevLength_ = length;
    prevKeyLength_ = keyLength;
}

void BlockBuilder::SetChild(uint32_t i, int32_t child) {
    std::memcpy(buf_.get() + kBlockHeaderSize + 4 * i, &child, 4);
}

Block BlockBuilder::Finish() {
    const uint32_t unabridged = pos_;
    const uint32_t body = unabridged - headerLength_;
    uint32_t stored = unabridged;

    std::unique_ptr<uint8_t[]> out;
    if (body != 0) {
        // Compressed output beyond the unabridged length can never save a unit,
        // but the compressor may need its slack to get there.
        const uint32_t room = headerLength_ + static_cast<uint32_t>(RleCompressBound(body));
        platform::CheckAllocation();
        std::unique_ptr<uint8_t[]> packed(new uint8_t[std::max(room, RoundUpToUnit(unabridged))]);
        const size_t n =
            RleCompress(packed.get() + headerLength_, buf_.get() + headerLength_, body);
        if (RoundUpToUnit(headerLength_ + static_cast<uint32_t>(n)) < RoundUpToUnit(unabridged)) {
            std::memcpy(packed.get(), buf_.get(), headerLength_);
            stored = headerLength_ + static_cast<uint32_t>(n);
            out = std::move(packed);
        }
    }

    const uint32_t length = RoundUpToUnit(stored);
    if (length > kMaxBlockSize) RaiseCorruption(Site::kPageTooLarge);
    if (!out) {
        if (capacity_ >= length) {
            out = std::move(buf_);
        } else {
            platform::CheckAllocation();
            out.reset(new uint8_t[length]);
            std::memcpy(out.get(), buf_.get(), unabridged);
        }
    }
    buf_.reset();

    std::memset(out.get() + stored, kPadByte, length - stored);
    PageBlockHeader& h = *reinterpret_cast<PageBlockHeader*>(out.get());
    h.homeOffset = 0;
    h.storedSize = static_cast<uint16_t>(stored);
    h.unabridgedSize = static_cast<uint16_t>(unabridged);

    Block b;
    b.bytes = std::move(out);
    b.length = length;
    return b;
}

Block UnpackBlock(Block raw, uint32_t units) {
    if (raw.length < kBlockHeaderSize || raw.length != units * kUnitSize)
        RaiseCorruption(Site::kPageSizeRegion);
    const PageBlockHeader& h = raw.header();
    if (RoundUpToUnit(h.storedSize) != units * kUnitSize) RaiseCorruption(Site::kPageSizeRegion);

    const uint32_t headerLength = BlockHeaderLength(h.level, h.recordCount);
    const uint32_t unabridged = h.unabridgedSize;
    // The header and child array are never compressed, so both sizes must
    // hold them; otherwise the entries cannot end where the block says.
    if (headerLength > h.storedSize || headerLength > unabridged)
        RaiseCorruption(Site::kPageDecodeEnd);

    if (h.storedSize < unabridged) {
        Block full;
        platform::CheckAllocation();
        full.bytes.reset(new uint8_t[unabridged]);
        full.length = unabridged;
        std::memcpy(full.bytes.get(), raw.bytes.get(), headerLength);
        RleDecompress(full.bytes.get() + headerLength, unabridged - headerLength,
                      raw.bytes.get() + headerLength, h.storedSize - headerLength);
        return full;
    }
    // Stored as it is: the entries end at the unabridged size, which must lie
    // within the bytes that were read.
    if (unabridged > raw.length) RaiseCorruption(Site::kPageDecodeEnd);
    raw.length = unabridged;
    return raw;
}

}  // namespace qvl
