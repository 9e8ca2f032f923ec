// Fuzz target: run-length decompression of damaged streams.
//
// Input: two bytes of expected output length (little-endian, taken modulo
// 20000), then the compressed stream. Every input must either decode to
// exactly that many bytes or raise site code 522 or 530. The stream's own
// bytes, and a decoded result, must survive compress and decompress
// unchanged. Out-of-bounds access is left to the sanitizer to catch.
//
// With QVL_FUZZ_NO_ENTRY defined only qvl::fuzz::RleOne is built, so the
// corpus can be replayed from another program.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/corruption.h"
#include "engine/rle.h"

namespace qvl::fuzz {

// Compressing then decompressing must give the bytes back.
inline void RoundTrip(const uint8_t* data, size_t n) {
    std::unique_ptr<uint8_t[]> packed(new uint8_t[RleCompressBound(n)]);
    const size_t m = RleCompress(packed.get(), data, n);
    if (m > RleCompressBound(n)) std::abort();
    if (m == n) return;  // nothing to gain: stored as it is
    std::unique_ptr<uint8_t[]> back(new uint8_t[n]);
    RleDecompress(back.get(), n, packed.get(), m);
    if (std::memcmp(back.get(), data, n) != 0) std::abort();
}

inline void RleOne(const uint8_t* data, size_t size) {
    // Stand in for the entry point, which arms every operation.
    CurrentCorruptionContext().armed = true;
    if (size < 2) return;
    const size_t n = (data[0] | static_cast<size_t>(data[1]) << 8) % 20000;
    // Exact-size heap copies, so any read or write past either end is seen.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size - 2]);
    std::memcpy(in.get(), data + 2, size - 2);
    RoundTrip(in.get(), size - 2);
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    try {
        RleDecompress(out.get(), n, in.get(), size - 2);
    } catch (const CorruptionError& e) {
        if (e.site != SiteCode(Site::kRleLiteralOverrun) &&
            e.site != SiteCode(Site::kRleRepeatOverrun))
            std::abort();
        return;
    }

    RoundTrip(out.get(), n);
}

}  // namespace qvl::fuzz

#ifndef QVL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvl::fuzz::RleOne(data, size);
    return 0;
}
#endif
