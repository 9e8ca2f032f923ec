// Small helpers shared by the record tree tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "engine/corruption.h"
#include "engine/record.h"
#include "tests/support/site_of.h"

namespace qvl {

using test::SiteOf;

// A record with the given key and dataLength data bytes (a pattern of the key).
inline Record* MakeRecord(const std::string& key, uint32_t dataLength = 0) {
    Record* r = NewRecord(static_cast<uint32_t>(key.size()), dataLength);
    if (!key.empty()) std::memcpy(r->Bytes(), key.data(), key.size());
    for (uint32_t i = 0; i < dataLength; ++i) {
        r->Data()[i] = static_cast<uint8_t>(i + key.size());
    }
    return r;
}

// A record freed when it goes out of scope (also when a fatal error unwinds).
inline OwnedRecord Owned(Record* r) {
    return OwnedRecord(r);
}

inline std::string KeyOf(const Record& r) {
    return std::string(reinterpret_cast<const char*>(r.Bytes()), r.keyLength);
}
inline std::string DataOf(const Record& r) {
    return std::string(reinterpret_cast<const char*>(r.Data()), r.DataLength());
}

// A 4-byte big-endian key: byte order is numeric order.
inline std::string BigEndianKey(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return s;
}

inline int TreeHeight(const Record* n) {
    if (n->count == 0) return 0;
    const int l = TreeHeight(n->left), r = TreeHeight(n->right);
    return 1 + (l > r ? l : r);
}

// QVL_SEED from the environment reproduces a run; otherwise a fresh seed.
// Tests print it through SCOPED_TRACE so that a failure names it.
inline uint32_t TestSeed() {
    if (const char* s = std::getenv("QVL_SEED"))
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

// Keys of 0..maxLength bytes over a small alphabet, so that collisions,
// prefixes and the empty key all occur.
inline std::string RandomKey(std::mt19937& rng, uint32_t maxLength) {
    std::string k(rng() % (maxLength + 1), '\0');
    for (char& c : k)
        c = static_cast<char>(
            "\x00\x01"
            "ab\x7f\x80\xfe\xff"[rng() % 8]);
    return k;
}

}  // namespace qvl
