// Fuzz target: unpacking and decoding a damaged page block.
//
// Input: the raw block as read from the file. Its slot size is taken from the
// block's own stored size (1 to 59 units, else 1), and a short input is
// padded with the pad byte as the rest of the slot would be. Every input
// must decode or raise one of the page read site codes (1477, 1602) or a
// decompression code (522, 530). The unpacked block is then decoded once more
// as a page kept compact decodes it: one buffer with room to spare after each
// record, and for a leaf only each record's head (the rest stays in the
// block). That decoding must raise 1602 where the first one raised it, and
// otherwise give every record's bytes as the first one did (abort()).
// Out-of-bounds access is left to the sanitizer to catch.
//
// With QVL_FUZZ_NO_ENTRY defined only qvl::fuzz::PageBlockOne is built.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/corruption.h"
#include "engine/page_block.h"

namespace qvl::fuzz {

// Decodes `full` as a compact page does (see the top) and checks it against
// the first decoding: `decoded` whether that one ended well, and then its
// records.
inline void CompactDecodeAgrees(const Block& full, bool decoded,
                                const std::vector<std::unique_ptr<uint8_t[]>>& records,
                                const std::vector<uint32_t>& lengths) {
    const bool leaf = full.header().level == 0;
    EntryDecoder<true> d(full, leaf);
    std::vector<uint8_t> bytes(kDecodeSlack);
    std::vector<uint32_t> offsets;
    uint32_t used = 0;
    try {
        while (!d.Done()) {
            const uint32_t i = d.Decoded();
            d.Next([&](uint16_t, uint16_t) {
                const size_t need = static_cast<size_t>(used) + d.Kept() + kDecodeSlack;
                if (need > bytes.size()) {
                    bytes.resize(std::max(need, 2 * bytes.size()));
                    if (i != 0) d.Moved(bytes.data() + offsets[i - 1]);
                }
                offsets.push_back(used);
                used += d.Kept();
                return bytes.data() + offsets.back();
            });
            if (!decoded) continue;
            // Head and tail together are the record the first decoding gave.
            const uint32_t kept = d.Kept();
            const uint32_t length = lengths[i];
            if (kept > length || (!leaf && kept != length) ||
                std::memcmp(bytes.data() + offsets[i], records[i].get(), kept) != 0 ||
                std::memcmp(d.Tail(), records[i].get() + kept, length - kept) != 0)
                std::abort();
        }
        d.Finish();
    } catch (const CorruptionError& e) {
        if (decoded || e.site != SiteCode(Site::kPageDecodeEnd)) std::abort();
        return;
    }
    if (!decoded || d.Decoded() != records.size()) std::abort();
}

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
    std::vector<uint32_t> lengths;
    Block full;
    bool decoded = false;
    try {
        full = UnpackBlock(std::move(raw), units);
        DecodeEntries(full, [&](uint32_t length, uint32_t) {
            // At least one byte, so an empty record still gets its own address.
            records.emplace_back(new uint8_t[length ? length : 1]);
            lengths.push_back(length);
            return records.back().get();
        });
        decoded = true;
    } catch (const CorruptionError& e) {
        switch (e.site) {
            case SiteCode(Site::kPageSizeRegion):
            case SiteCode(Site::kRleLiteralOverrun):
            case SiteCode(Site::kRleRepeatOverrun):
                return;
            case SiteCode(Site::kPageDecodeEnd):
                if (full.bytes == nullptr) return;  // raised while unpacking
                break;
            default:
                std::abort();
        }
    }
    CompactDecodeAgrees(full, decoded, records, lengths);
}

}  // namespace qvl::fuzz

#ifndef QVL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvl::fuzz::PageBlockOne(data, size);
    return 0;
}
#endif
