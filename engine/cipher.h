// The owner cipher: enciphers a data file in independent 64-byte units under a
// 64-byte key block derived from the file's owner string.
//
// A unit and the key are each 16 little-endian 32-bit words. One encipher step
// for word i takes k = K[i] and its partner j = k & 15 (j may equal i),
// exchanges between D[i] and D[j] the bits where k is 0 and adds k to both;
// the steps run for i = 0..15 and deciphering runs the exact inverse steps for
// i = 15..0. The layout and the key derivation are described in
// docs/format/cipher.md.
//
// The cipher protects a file against casual reading, not against a determined
// attacker.
//
// All functions work in place on caller-owned memory and are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

inline constexpr size_t kCipherUnit = 64;

struct OwnerKey {
    uint8_t bytes[kCipherUnit];
};
static_assert(sizeof(OwnerKey) == 64);

// Builds the key block from a non-empty owner string. An empty owner string
// means the file is not enciphered at all: callers build no key for it.
// REQUIRES: owner is non-null, zero-terminated and not empty.
void BuildOwnerKey(const char* owner, OwnerKey& key);

// Enciphers / deciphers one 64-byte unit in place. Each step reads its key
// word when it starts, so key and block may be the same memory.
void EncipherBlock(const uint8_t* key, uint8_t* block);
void DecipherBlock(const uint8_t* key, uint8_t* block);

// Applies the block operation to every 64-byte unit of buf.
// REQUIRES: len is a multiple of 64.
void EncipherUnits(const OwnerKey& key, uint8_t* buf, size_t len);
void DecipherUnits(const OwnerKey& key, uint8_t* buf, size_t len);

}  // namespace qvl
