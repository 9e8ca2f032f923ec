// Collation of the runtime: sort weights, case maps and the OEM-to-ANSI map, delivered to the
// driver as one block of kCollationSize bytes (layout in host/runtime.h).
#include <cstring>
#include <mutex>

#include "host/runtime.h"

namespace qvl {
namespace {

// Offsets of four consecutive tables of 256 bytes, each indexed directly by a character code; the
// last one ends at byte 1024.
constexpr std::uint32_t kWeights = 0, kLower = 256, kUpper = 512, kOemToAnsi = 768;

// 0xD7 lies inside the range of accented capitals but is the multiplication sign, so it has no
// lower case.
bool IsLatinUpper(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}
bool IsLatinLower(unsigned c) {
    return (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
}

struct Collation {
    std::mutex lock;
    std::uint8_t data[kCollationSize];
    Collation() { Reset(nullptr); }
    // Null weights give plain byte order. The case maps do not depend on the weights, and the OEM
    // map is the identity.
    void Reset(const std::uint8_t* weights) {
        std::memset(data, 0, sizeof data);
        for (unsigned c = 0; c < 256; ++c) {
            data[kWeights + c] = weights ? weights[c] : static_cast<std::uint8_t>(c);
            data[kLower + c] = static_cast<std::uint8_t>(IsLatinUpper(c) ? c + 0x20 : c);
            data[kUpper + c] = static_cast<std::uint8_t>(IsLatinLower(c) ? c - 0x20 : c);
            data[kOemToAnsi + c] = static_cast<std::uint8_t>(c);
        }
    }
};

Collation& Runtime() {
    static Collation c;
    return c;
}

}  // namespace

extern "C" {

// The copy is made under the lock, so it cannot mix old and new weights; out must have room for
// kCollationSize bytes.
void Orv_AccessColSeqInfo(void* out) {
    if (!out) return;
    Collation& c = Runtime();
    std::lock_guard<std::mutex> g(c.lock);
    std::memcpy(out, c.data, kCollationSize);
}

void Orv_SetColSeqWeights(const std::uint8_t* weights256) {
    Collation& c = Runtime();
    std::lock_guard<std::mutex> g(c.lock);
    c.Reset(weights256);
}

// Values outside 0 to 255, such as -1, come back unchanged; 0xE9 becomes 0xC9, while 0xF7 stays.
std::int32_t Orv_isftoupper(std::int32_t ch) {
    if (ch < 0 || ch > 255) return ch;
    return IsLatinLower(static_cast<unsigned>(ch)) ? ch - 0x20 : ch;
}

std::int32_t Orv_isftolower(std::int32_t ch) {
    if (ch < 0 || ch > 255) return ch;
    return IsLatinUpper(static_cast<unsigned>(ch)) ? ch + 0x20 : ch;
}

void Orv_isfxlower(std::uint8_t* buf, std::uint32_t len, const void* collation) {
    if (!buf) return;
    if (!collation) {
        for (std::uint32_t i = 0; i < len; ++i)
            buf[i] = static_cast<std::uint8_t>(Orv_isftolower(buf[i]));
        return;
    }
    // A given block supplies its own lower-case map, so the result follows that block and not the
    // built-in rule.
    const std::uint8_t* map = static_cast<const std::uint8_t*>(collation) + kLower;
    for (std::uint32_t i = 0; i < len; ++i) buf[i] = map[buf[i]];
}

void Orv_isfxconvert(std::uint8_t* buf, std::uint32_t len, std::int32_t oem,
                     const void* collation) {
    if (!buf) return;
    std::uint8_t local[kCollationSize];
    const std::uint8_t* data = static_cast<const std::uint8_t*>(collation);
    // One snapshot serves the whole buffer: the lock is taken once, and a concurrent
    // Orv_SetColSeqWeights cannot change the order halfway.
    if (!data) {
        Orv_AccessColSeqInfo(local);
        data = local;
    }
    for (std::uint32_t i = 0; i < len; ++i) {
        // The OEM step comes first because the weights are indexed by ANSI code. The buffer ends
        // up holding sort weights, not text.
        std::uint8_t c = oem ? data[kOemToAnsi + buf[i]] : buf[i];
        buf[i] = data[kWeights + c];
    }
}

}  // extern "C"

}  // namespace qvl
