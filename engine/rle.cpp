#include "engine/rle.h"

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

// Reads one count. Returns false when the input ends inside it. A count too
// large for size_t saturates; every caller rejects it against the output
// still expected.
bool GetLongCount(const uint8_t*& in, const uint8_t* end, size_t& value);

inline bool GetCount(const uint8_t*& in, const uint8_t* end, size_t& value) {
    // Nearly every count of a page is below 0x80: one byte.
    if (in != end && *in < 0x80) {
        value = *in++;
        return true;
    }
    return GetLongCount(in, end, value);
}

bool GetLongCount(const uint8_t*& in, const uint8_t* end, size_t& value) {
    constexpr unsigned kBits = 8 * sizeof(size_t);
    value = 0;
    unsigned shift = 0;
    for (;;) {
        if (in == end) return false;
        const uint8_t b = *in++;
        const size_t bits = b & 0x7F;
        if (bits != 0) {
            if (shift >= kBits || (bits << shift) >> shift != bits)
                value = SIZE_MAX;
            else
                value |= bits << shift;
        }
        if ((b & 0x80) == 0) return true;
        if (shift < kBits) shift += 7;
    }
}

}  // namespace

size_t RleCompress(uint8_t* out, const uint8_t* in, size_t n) {
    uint8_t* o = out;
    size_t pos = 0;
    size_t start = 0;  // first byte of the pending literal
    bool wrote = false;
    while (pos < n) {
        // Most page bytes start no run at all: skip eight at a time while no
        // byte equals its neighbour (a zero byte in a ^ b marks a pair).
        while (pos + 9 <= n) {
            uint64_t a, b;
            std::memcpy(&a, in + pos, 8);
            std::memcpy(&b, in + pos + 1, 8);
            const uint64_t x = a ^ b;
            if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) break;
            pos += 8;
        }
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

void RleDecompress(uint8_t* out, size_t n, const uint8_t* in, size_t inLen) {
    constexpr size_t kShort = 32;
    const uint8_t* end = in + inLen;
    uint8_t* o = out;
    size_t remaining = n;
    while (remaining != 0) {
        size_t lit;
        if (!GetCount(in, end, lit) || lit > remaining || lit > static_cast<size_t>(end - in))
            RaiseCorruption(Site::kRleLiteralOverrun);
        // Short literals copy a fixed 32 bytes when both buffers have the
        // room: the bytes past the literal are overwritten later.
        if (lit <= kShort && remaining >= kShort && static_cast<size_t>(end - in) >= kShort)
            std::memcpy(o, in, kShort);
        else if (lit != 0)
            std::memcpy(o, in, lit);
        in += lit;
        o += lit;
        remaining -= lit;
        if (remaining == 0) break;

        size_t rep;
        if (!GetCount(in, end, rep) || rep > remaining) RaiseCorruption(Site::kRleRepeatOverrun);
        if (rep != 0) {
            if (o == out) RaiseCorruption(Site::kRleRepeatOverrun);
            if (rep <= kShort && remaining >= kShort)
                std::memset(o, o[-1], kShort);
            else
                std::memset(o, o[-1], rep);
            o += rep;
            remaining -= rep;
        }
    }
}

}  // namespace qvl
