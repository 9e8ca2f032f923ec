// Record kinds of a Quorvel file and the byte helpers for numbers that take part in key order.
//
// Every record of a table begins with the table's 4-byte number (big-endian) followed by one kind
// byte, so a table's records lie together in the file's record order, grouped by kind:
//
//   key begins with    kind              rest of the key                         data
//   0xFE               table name        the name bytes (upper case)             table number
//   t, 0xFA            definition block  block number, 2 bytes low byte first    up to 512 bytes
//   t, 0xFB            collation         one byte 0x01                           OEM flag + 1152
//   t, 0xF6            statistics        subject (0xF3 or a key number)          two 32-bit words
//   t, 0xF3            data record       record number, 4 bytes big-endian       record image
//   t, 0xFC            memo/BLOB chunk   record number (4), memo (1), seq (2 BE) chunk bytes
//   t, 0x00..0xEF      key entry         encoded key value [+ record number]     [record number]
//   0xFF               transaction marker (this one byte is the whole key)
//
// Table and record numbers come from one counter and never reach 0xFE000000, so every table
// record sorts before every table-name record. This header is the only list of the kinds.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <cstdint>

namespace qvl::tables {

enum RecordKind : uint8_t {
    kKindData = 0xF3,
    kKindStatistics = 0xF6,
    kKindDefinition = 0xFA,
    kKindCollation = 0xFB,
    kKindMemoChunk = 0xFC,
    kKindTableName = 0xFE,
    kKindTxnMarker = 0xFF,
};

// Key numbers are key kinds: a table has at most 240 keys, so they stay below the other kinds.
inline constexpr uint8_t kHighestKeyKind = 0xEF;
inline constexpr uint32_t kMaxKeys = 240;
// A memo chunk's key holds its memo number in one byte.
inline constexpr uint32_t kMaxMemos = 255;

// Statistics subject of the data records.
inline constexpr uint8_t kSubjectData = kKindData;

// Key lengths of the fixed-form records.
inline constexpr uint32_t kTablePrefix = 5;           // table number + kind
inline constexpr uint32_t kDataKeyLength = 9;         // + record number
inline constexpr uint32_t kStatisticsKeyLength = 6;   // + subject
inline constexpr uint32_t kStatisticsDataLength = 8;  // count, second word
inline constexpr uint32_t kDefinitionKeyLength = 7;   // + block number
inline constexpr uint32_t kCollationKeyLength = 6;    // + kCollationKeyByte
inline constexpr uint8_t kCollationKeyByte = 0x01;
inline constexpr uint32_t kCollationDataLength = 1 + 1152;
inline constexpr uint32_t kChunkPrefixLength = 9;  // + record number: all chunks of a record
inline constexpr uint32_t kChunkMemoPrefix = 10;   // + memo number: all chunks of one memo
inline constexpr uint32_t kChunkKeyLength = 12;    // + sequence number (2 bytes big-endian)

// Memo and BLOB chunks: a memo's content in chunks of at most 256 bytes, a BLOB's in chunks of
// at most 10,240 bytes, the BLOB's chunk 0 preceded by its total size (4 bytes little-endian).
inline constexpr uint32_t kMemoChunkBytes = 256;
inline constexpr uint32_t kBlobChunkBytes = 10240;
inline constexpr uint32_t kBlobTotalBytes = 4;
// The largest BLOB a program can hold.
inline constexpr uint32_t kBlobLimit = 0x28000000;  // 671,088,640 bytes

inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Numbers are held in the control block in stored (big-endian) byte order: the four bytes of the
// field are the four key bytes. These convert between that form and a native number.
inline uint32_t StoredToNative(uint32_t stored) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&stored);
    return GetBE32(b);
}
inline uint32_t NativeToStored(uint32_t native) {
    uint32_t stored;
    PutBE32(reinterpret_cast<uint8_t*>(&stored), native);
    return stored;
}

// Writes the 5-byte table prefix.
inline void PutTablePrefix(uint8_t* p, uint32_t tableNumber, uint8_t kind) {
    PutBE32(p, tableNumber);
    p[4] = kind;
}

}  // namespace qvl::tables
