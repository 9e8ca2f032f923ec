/*
 * Turns an owner string into a 64-byte key block and applies it to buffers in place. BuildOwnerKey
 * runs first; EncipherUnits and DecipherUnits then pass its result to the block functions for each
 * unit. No state survives a call.
 */
#include "engine/cipher.h"

#include "engine/qvl_assert.h"

namespace qvl {

namespace {

// Fixed for the file format: files enciphered under other values cannot be
// read. Never change them.
constexpr unsigned kKeyPlacement = 23;  // odd, so 64 steps fill 64 positions
constexpr uint8_t KeyAddend(unsigned step) {
    return static_cast<uint8_t>(0x6B + 0x35 * step);
}

// Built from single bytes, so neither host byte order nor alignment of p matters.
uint32_t Load(const uint8_t* p, unsigned word) {
    p += 4 * word;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store(uint8_t* p, unsigned word, uint32_t v) {
    p += 4 * word;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void EncipherBlock(const uint8_t* key, uint8_t* block) {
    for (unsigned i = 0; i < 16; ++i) {
        const uint32_t k = Load(key, i);
        const unsigned j = k & 15;
        const uint32_t a = Load(block, i);
        const uint32_t b = Load(block, j);
        // Both words were loaded before either store, so when j equals i both lines write a + k
        // and k is added once.
        Store(block, j, ((b & k) | (a & ~k)) + k);
        Store(block, i, ((a & k) | (b & ~k)) + k);
    }
}

void DecipherBlock(const uint8_t* key, uint8_t* block) {
    for (unsigned i = 16; i-- > 0;) {
        const uint32_t k = Load(key, i);
        const unsigned j = k & 15;
        // Subtracting k first leaves the exchanged words; exchanging the same bits again restores
        // them.
        const uint32_t p = Load(block, i) - k;
        const uint32_t q = Load(block, j) - k;
        Store(block, i, (p & k) | (q & ~k));
        Store(block, j, (q & k) | (p & ~k));
    }
}

void BuildOwnerKey(const char* owner, OwnerKey& key) {
    const auto* s = reinterpret_cast<const uint8_t*>(owner);
    unsigned at = 0;
    for (unsigned step = 0; step < 64; ++step) {
        // The walk moves before each use and treats the terminating zero as part
        // of the cycle: s[1], s[2], ..., 0, s[0], s[1], ...
        at = s[at] != 0 ? at + 1 : 0;
        // For "AB", step 0 puts 'B' + 0x6B = 0xAD in byte 0 and step 1 puts 0 + 0xA0 in byte 23.
        key.bytes[(step * kKeyPlacement) % 64] = static_cast<uint8_t>(s[at] + KeyAddend(step));
    }
    // The block is its own key here: later steps use words that earlier steps changed.
    EncipherBlock(key.bytes, key.bytes);
    EncipherBlock(key.bytes, key.bytes);
}

void EncipherUnits(const OwnerKey& key, uint8_t* buf, size_t len) {
    QVL_ASSERT(len % kCipherUnit == 0);
    for (size_t off = 0; off + kCipherUnit <= len; off += kCipherUnit)
        EncipherBlock(key.bytes, buf + off);
}

void DecipherUnits(const OwnerKey& key, uint8_t* buf, size_t len) {
    QVL_ASSERT(len % kCipherUnit == 0);
    // buf must start on the unit boundary used when enciphering.
    for (size_t off = 0; off + kCipherUnit <= len; off += kCipherUnit)
        DecipherBlock(key.bytes, buf + off);
}

}  // namespace qvl
