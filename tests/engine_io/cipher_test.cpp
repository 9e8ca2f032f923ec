/*
 * Checks the cipher on single 64-byte blocks and on a buffer of several, and the key built from an
 * owner's name. Random keys and blocks from fixed seeds test the round trip, a hand-made key gives
 * a result that can be worked out, and stored bytes pin the output. Blocks are changed in place,
 * so a test that compares keeps a copy or makes the original again.
 */
#include "engine/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qvl {
namespace {

// Takes the low byte of one draw for each byte, so the same seed and length give the same bytes.
void Fill(std::mt19937& rng, uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

TEST(Cipher, DecipherUndoesEncipher) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 2000; ++iter) {
        uint8_t key[64], block[64], orig[64];
        Fill(rng, key, 64);
        // Force some key words to pick themselves as partner.
        for (unsigned w = 0; w < 16; ++w)
            if (rng() % 3 == 0) key[4 * w] = static_cast<uint8_t>((key[4 * w] & 0xF0) | w);
        Fill(rng, block, 64);
        std::memcpy(orig, block, 64);
        EncipherBlock(key, block);
        EXPECT_NE(std::memcmp(block, orig, 64), 0);
        DecipherBlock(key, block);
        ASSERT_EQ(std::memcmp(block, orig, 64), 0) << "iteration " << iter;
    }
}

TEST(Cipher, SelfPartnerWordOnlyAddsItsKey) {
    uint8_t key[64] = {}, block[64] = {};
    // Every key word's low nibble names itself; word value w | 0x100.
    for (unsigned w = 0; w < 16; ++w) {
        // The key word's bytes are w and 1. Added to a zero block word they come out unchanged:
        // for w = 5, the bytes 05 01.
        key[4 * w] = static_cast<uint8_t>(w);
        key[4 * w + 1] = 1;
    }
    EncipherBlock(key, block);
    for (unsigned w = 0; w < 16; ++w) {
        EXPECT_EQ(block[4 * w], w);
        EXPECT_EQ(block[4 * w + 1], 1);
    }
}

TEST(Cipher, UnitsAreIndependentOfPosition) {
    OwnerKey key;
    BuildOwnerKey("secret", key);
    uint8_t buf[256];
    std::mt19937 rng(3);
    Fill(rng, buf, 64);
    for (int u = 1; u < 4; ++u) std::memcpy(buf + 64 * u, buf, 64);
    EncipherUnits(key, buf, sizeof buf);
    for (int u = 1; u < 4; ++u) EXPECT_EQ(std::memcmp(buf + 64 * u, buf, 64), 0);
    DecipherUnits(key, buf, sizeof buf);
    uint8_t again[64];
    // The buffer was overwritten in place, so the original unit is made again from the same seed.
    rng.seed(3);
    Fill(rng, again, 64);
    EXPECT_EQ(std::memcmp(buf + 192, again, 64), 0);
}

// The key derivation and the cipher are part of the file format: files
// enciphered today must stay readable. The enciphered form of the block
// 00 01 .. 3F under each owner pins both.
TEST(Cipher, EncipheredBytesAreStable) {
    struct Case {
        const char* owner;
        uint8_t head[16];
    };
    const Case cases[] = {
        {"A",
         {0xA0, 0xB9, 0x34, 0x4B, 0x01, 0x7B, 0xC0, 0x7C, 0x5A, 0x83, 0x9E, 0x33, 0x42, 0xAB, 0xA3,
          0x2D}},
        {"secret",
         {0x3C, 0xD9, 0xFE, 0x5F, 0xDA, 0xE3, 0xDD, 0xA5, 0x58, 0x10, 0x2A, 0xCA, 0xB0, 0x71, 0xBD,
          0xB5}},
        {"Owner password 1234567890 longer than the sixty-four bytes of a key block",
         {0xB0, 0xB5, 0x9A, 0x34, 0x25, 0x68, 0x56, 0x1B, 0x40, 0x3D, 0x56, 0x35, 0x30, 0x7B, 0x7D,
          0x76}},
    };
    for (const Case& c : cases) {
        OwnerKey key;
        BuildOwnerKey(c.owner, key);
        uint8_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i);
        EncipherBlock(key.bytes, block);
        // Compares the first 16 of the 64 bytes.
        EXPECT_EQ(std::memcmp(block, c.head, 16), 0) << c.owner;
    }
}

TEST(Cipher, DifferentOwnersGiveDifferentKeys) {
    OwnerKey a, b, c;
    BuildOwnerKey("secret", a);
    // Differs from the first owner only in the case of its last letter.
    BuildOwnerKey("secreT", b);
    BuildOwnerKey("secret", c);
    EXPECT_NE(std::memcmp(a.bytes, b.bytes, 64), 0);
    EXPECT_EQ(std::memcmp(a.bytes, c.bytes, 64), 0);
}

}  // namespace
}  // namespace qvl
