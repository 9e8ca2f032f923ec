#include "engine/rle.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

#include "engine/corruption.h"

namespace qvl {

namespace {

uint8_t* PutCount(uint8_t* out, size_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

}  // namespace

namespace {

// The first position at or after pos, and below n - 8, where a byte equals the one after it
// may be found: most page bytes start no run at all, so they are skipped eight (or, with SSE2,
// sixteen) at a time while no byte equals its neighbour.
size_t SkipPortable(const uint8_t* in, size_t pos, size_t n) {
    while (pos + 9 <= n) {
        uint64_t a, b;
        std::memcpy(&a, in + pos, 8);
        std::memcpy(&b, in + pos + 1, 8);
        const uint64_t x = a ^ b;  // a zero byte marks a pair
        if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) break;
        pos += 8;
    }
    return pos;
}

[[gnu::target("sse2")]] size_t SkipSse2(const uint8_t* in, size_t pos, size_t n) {
    using V [[gnu::vector_size(16), gnu::aligned(1), gnu::may_alias]] = char;
    while (pos + 17 <= n) {
        const V a = *reinterpret_cast<const V*>(in + pos);
        const V b = *reinterpret_cast<const V*>(in + pos + 1);
        if (__builtin_ia32_pmovmskb128(a == b) != 0) break;
        pos += 16;
    }
    return SkipPortable(in, pos, n);
}

template <size_t (*Skip)(const uint8_t*, size_t, size_t)>
[[gnu::always_inline]] inline size_t Compress(uint8_t* out, const uint8_t* in, size_t n) {
    uint8_t* o = out;
    size_t pos = 0;
    size_t start = 0;  // first byte of the pending literal
    bool wrote = false;
    while (pos < n) {
        pos = Skip(in, pos, n);
        const uint8_t c = in[pos];
        size_t j = pos + 1;
        while (j < n && in[j] == c) ++j;
        const size_t run = j - pos;
        if (run >= 4) {
            const size_t lit = pos + 1 - start;  // ends with the run's first byte
            o = PutCount(o, lit);
            std::memcpy(o, in + start, lit);
            o += lit;
            o = PutCount(o, run - 1);
            start = pos + run;
            wrote = true;
        }
        pos = j;
    }
    if (!wrote) return n;
    const size_t lit = n - start;
    o = PutCount(o, lit);
    if (lit != 0) std::memcpy(o, in + start, lit);
    o += lit;
    return static_cast<size_t>(o - out);
}

[[gnu::target("sse2")]] size_t CompressSse2(uint8_t* out, const uint8_t* in, size_t n) {
    return Compress<SkipSse2>(out, in, n);
}

bool HasSse2();

}  // namespace

size_t RleCompress(uint8_t* out, const uint8_t* in, size_t n) {
    static const bool sse2 = HasSse2();
    return sse2 ? CompressSse2(out, in, n) : Compress<SkipPortable>(out, in, n);
}

size_t RleCompressPortable(uint8_t* out, const uint8_t* in, size_t n) {
    return Compress<SkipPortable>(out, in, n);
}

namespace {

// The decoder moves bytes in chunks of W bytes (16 where the processor has
// SSE2, 4 otherwise). A chunk may run past the piece it moves as long as it
// stays inside both buffers: the bytes it writes past the piece belong to the
// output still to come and are written again by the next piece.
template <size_t W>
struct Chunk;
template <>
struct Chunk<4> {
    using Type [[gnu::aligned(1), gnu::may_alias]] = uint32_t;
    using Aligned [[gnu::may_alias]] = uint32_t;
    [[gnu::always_inline]] static void Set(Aligned& v, uint8_t c) { v = c * 0x01010101u; }
};
template <>
struct Chunk<16> {
    using Type [[gnu::vector_size(16), gnu::aligned(1), gnu::may_alias]] = uint8_t;
    using Aligned [[gnu::vector_size(16), gnu::may_alias]] = uint8_t;
    [[gnu::always_inline]] static void Set(Aligned& v, uint8_t c) { v = Aligned{} + c; }
};

template <size_t W>
[[gnu::always_inline]] inline void MoveChunk(uint8_t* dst, const uint8_t* src) {
    typename Chunk<W>::Type v;
    std::memcpy(&v, src, W);
    std::memcpy(dst, &v, W);
}

// Copies n bytes, n >= W, in whole chunks; the last chunk ends at the last byte.
template <size_t W>
[[gnu::always_inline]] inline void CopyChunks(uint8_t* dst, const uint8_t* src, size_t n) {
    const uint8_t* const last = src + n - W;
    while (src < last) {
        MoveChunk<W>(dst, src);
        dst += W;
        src += W;
    }
    MoveChunk<W>(dst - (src - last), last);
}

// Fills n bytes, n >= 4 * W, with the chunk v of equal bytes: one chunk at
// the start, aligned chunks after it, four at a time, and four chunks ending
// at the last byte.
template <size_t W>
[[gnu::always_inline]] inline void FillChunks(uint8_t* dst, typename Chunk<W>::Aligned v,
                                              size_t n) {
    using T = typename Chunk<W>::Type;
    using A = typename Chunk<W>::Aligned;
    uint8_t* const end = dst + n;
    *reinterpret_cast<T*>(dst) = v;
    uint8_t* p = dst + W - (reinterpret_cast<uintptr_t>(dst) & (W - 1));
    while (p + 4 * W <= end) {
        reinterpret_cast<A*>(p)[0] = v;
        reinterpret_cast<A*>(p)[1] = v;
        reinterpret_cast<A*>(p)[2] = v;
        reinterpret_cast<A*>(p)[3] = v;
        p += 4 * W;
    }
    reinterpret_cast<T*>(end - 4 * W)[0] = v;
    reinterpret_cast<T*>(end - 4 * W)[1] = v;
    reinterpret_cast<T*>(end - 4 * W)[2] = v;
    reinterpret_cast<T*>(end - 4 * W)[3] = v;
}

// Reads a count of more than one byte; nullptr when the input ends inside it.
// A count too large for size_t saturates; every caller rejects it against the
// output still expected.
const uint8_t* LongCount(const uint8_t* in, const uint8_t* end, size_t& value) {
    constexpr unsigned kBits = 8 * sizeof(size_t);
    value = 0;
    unsigned shift = 0;
    for (;;) {
        if (in == end) return nullptr;
        const uint8_t b = *in++;
        const size_t bits = b & 0x7F;
        if (bits != 0) {
            if (shift >= kBits || (bits << shift) >> shift != bits)
                value = SIZE_MAX;
            else
                value |= bits << shift;
        }
        if ((b & 0x80) == 0) return in;
        if (shift < kBits) shift += 7;
    }
}

// Nearly every count of a page is below 0x80: one byte.
[[gnu::always_inline]] inline const uint8_t* Count(const uint8_t* in, const uint8_t* end,
                                                   size_t& value) {
    if (in != end && *in < 0x80) {
        value = *in;
        return in + 1;
    }
    return LongCount(in, end, value);
}

// Every count is checked against both buffers once, before its bytes move.
template <size_t W>
[[gnu::always_inline]] inline void Decode(uint8_t* out, size_t n, const uint8_t* in, size_t inLen) {
    using T = typename Chunk<W>::Type;
    // Literals and repeats up to this length move as one fixed block of chunks
    // where both buffers have the room.
    constexpr size_t kShort = W < 16 ? 32 : 64;
    // Without wide moves the library's copy and fill are faster on long pieces.
    constexpr bool kPlain = W < 16;
    const uint8_t* const end = in + inLen;
    uint8_t* o = out;
    uint8_t* const oend = out + n;
    while (o != oend) {
        size_t lit;
        in = Count(in, end, lit);
        if (in == nullptr) RaiseCorruption(Site::kRleLiteralOverrun);
        const size_t room = static_cast<size_t>(oend - o);
        const size_t avail = static_cast<size_t>(end - in);
        if (lit > room || lit > avail) RaiseCorruption(Site::kRleLiteralOverrun);
        if (lit <= kShort && room >= kShort && avail >= kShort) {
            for (size_t i = 0; i < kShort; i += W) MoveChunk<W>(o + i, in + i);
        } else if (kPlain && lit > kShort) {
            std::memcpy(o, in, lit);
        } else if (lit >= W) {
            CopyChunks<W>(o, in, lit);
        } else {
            for (size_t i = 0; i < lit; ++i) o[i] = in[i];
        }
        in += lit;
        o += lit;
        if (o == oend) break;

        size_t rep;
        in = Count(in, end, rep);
        if (in == nullptr || rep > static_cast<size_t>(oend - o))
            RaiseCorruption(Site::kRleRepeatOverrun);
        if (rep == 0) continue;
        if (o == out) RaiseCorruption(Site::kRleRepeatOverrun);
        typename Chunk<W>::Aligned v;
        Chunk<W>::Set(v, o[-1]);
        if (rep <= kShort && static_cast<size_t>(oend - o) >= kShort) {
            for (size_t i = 0; i < kShort; i += W) *reinterpret_cast<T*>(o + i) = v;
        } else if (kPlain && rep > kShort) {
            std::memset(o, o[-1], rep);
        } else if (rep >= 4 * W) {
            FillChunks<W>(o, v, rep);
        } else {
            std::memset(o, o[-1], rep);
        }
        o += rep;
    }
}

[[gnu::target("sse2")]] void DecodeSse2(uint8_t* out, size_t n, const uint8_t* in, size_t inLen) {
    Decode<16>(out, n, in, inLen);
}

bool HasSse2() {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) != 0;
}

}  // namespace

void RleDecompress(uint8_t* out, size_t n, const uint8_t* in, size_t inLen) {
    static const bool sse2 = HasSse2();
    if (sse2)
        DecodeSse2(out, n, in, inLen);
    else
        Decode<4>(out, n, in, inLen);
}

void RleDecompressPortable(uint8_t* out, size_t n, const uint8_t* in, size_t inLen) {
    Decode<4>(out, n, in, inLen);
}

}  // namespace qvl
