// Fuzz target: unpacking and decoding a damaged page block.
//
// Input: the raw block as read from the file. Its slot size is taken from the
// block's own stored size (1 to 59 units, else 1), and a short input is
// padded with the pad byte as the rest of the slot would be. Every input
// must decode or raise one of the page read site codes (1477, 1602) or a
// decompression code (522, 530). Out-of-bounds access is left to the
// sanitizer to catch.
//
// With QVL_FUZZ_NO_ENTRY defined only qvl::fuzz::PageBlockOne is built.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/corruption.h"
#include "engine/page_block.h"

namespace qvl::fuzz {

inline void PageBlockOne(const uint8_t* data, size_t size) {
    // Stand in for the entry point, which arms every operation.
    CurrentCorruptionContext().armed = true;
    uint32_t units = 1;
    if (size >= kBlockHeaderSize) {
        PageBlockHeader h;
        std::memcpy(&h, data, sizeof h);
        const uint32_t u = RoundUpToUnit(h.storedSize) / kUnitSize;
        if (u >= 1 && u <= static_cast<uint32_t>(kMaxPageUnits)) units = u;
    }
    Block raw;
    raw.length = units * kUnitSize;
    raw.bytes.reset(new uint8_t[raw.length]);
    const size_t take = size < raw.length ? size : raw.length;
    std::memcpy(raw.bytes.get(), data, take);
    std::memset(raw.bytes.get() + take, kPadByte, raw.length - take);

    std::vector<std::unique_ptr<uint8_t[]>> records;
    try {
        const Block full = UnpackBlock(std::move(raw), units);
        DecodeEntries(full, [&](uint32_t length, uint32_t) {
            // At least one byte, so an empty record still gets its own address.
            records.emplace_back(new uint8_t[length ? length : 1]);
            return records.back().get();
        });
    } catch (const CorruptionError& e) {
        switch (e.site) {
            case SiteCode(Site::kPageSizeRegion):
            case SiteCode(Site::kPageDecodeEnd):
            case SiteCode(Site::kRleLiteralOverrun):
            case SiteCode(Site::kRleRepeatOverrun):
                return;
            default:
                std::abort();
        }
    }
}

}  // namespace qvl::fuzz

#ifndef QVL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvl::fuzz::PageBlockOne(data, size);
    return 0;
}
#endif
