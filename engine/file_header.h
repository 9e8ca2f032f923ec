// The 512-byte header at offset 0 of every data file and transaction control
// file.
//
// On-disk layout (integers little-endian unless noted):
//   0   u32   home offset of the header block, always 0, so the header can
//             travel through the commit log like any page block
//   4   u16   header block size, 512
//   6   u32   log start: file offset of the log area; equal to log end and to
//             the end of the page area when no commit is pending
//   10  u32   log end
//   14  4     signature "qUoR"
//   18  u16   reserved, 0
//   20  4     number counter, big-endian (source of table and record numbers)
//   24  i32   change counter; 0 in a file that was never committed
//   28  i32   root page number; -1 while the first commit of a file runs
//   32  u32[60] region start, in 256-byte units from the page area's start
//   272 u32[60] region end
//
// The page area begins at byte 512; page n lives at 512 + 256*n. Region k
// (1..59) holds pages of exactly k units in [start[k], end[k]); region 0 is
// always empty at unit 0 and is the lower boundary of region 1.
//
// Thread-safety: plain data; the owner serialises access.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvl {

static_assert(std::endian::native == std::endian::little,
              "the file's integers are stored in the machine's order");

inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kUnitSize = 256;
inline constexpr int kRegionCount = 60;  // region 0 plus classes 1..59
inline constexpr int kMaxPageUnits = 59;
inline constexpr uint32_t kMaxBlockSize = kMaxPageUnits * kUnitSize;  // 15104
inline constexpr char kSignature[4] = {'q', 'U', 'o', 'R'};

#pragma pack(push, 1)
struct FileHeader {
    uint32_t homeOffset;
    uint16_t headerSize;
    uint32_t logStart;
    uint32_t logEnd;
    char signature[4];
    uint16_t reserved;
    uint8_t numberCounter[4];  // most significant byte first
    int32_t changeCounter;
    int32_t rootPage;
    uint32_t regionStart[kRegionCount];
    uint32_t regionEnd[kRegionCount];
};
#pragma pack(pop)

static_assert(sizeof(FileHeader) == kHeaderSize);
static_assert(offsetof(FileHeader, headerSize) == 4);
static_assert(offsetof(FileHeader, logStart) == 6);
static_assert(offsetof(FileHeader, logEnd) == 10);
static_assert(offsetof(FileHeader, signature) == 14);
static_assert(offsetof(FileHeader, reserved) == 18);
static_assert(offsetof(FileHeader, numberCounter) == 20);
static_assert(offsetof(FileHeader, changeCounter) == 24);
static_assert(offsetof(FileHeader, rootPage) == 28);
static_assert(offsetof(FileHeader, regionStart) == 32);
static_assert(offsetof(FileHeader, regionEnd) == 272);

// The header of a new StoreFile: all zero except the header size.
inline FileHeader NewFileHeader() {
    FileHeader h;
    std::memset(&h, 0, sizeof h);
    h.headerSize = kHeaderSize;
    return h;
}

inline bool HasSignature(const FileHeader& h) {
    return std::memcmp(h.signature, kSignature, 4) == 0;
}
inline void SetSignature(FileHeader& h) {
    std::memcpy(h.signature, kSignature, 4);
}
inline void ClearSignature(FileHeader& h) {
    std::memset(h.signature, 0, 4);
}

// Byte offset of page n's first byte. REQUIRES: n >= 0.
constexpr uint32_t PageOffset(int32_t n) {
    return kHeaderSize + kUnitSize * static_cast<uint32_t>(n);
}

// Byte offset just past the highest non-empty region (512 when all regions
// are empty).
uint32_t EndOfPageArea(const FileHeader& h);

// The number counter as a native number, and back.
uint32_t NumberCounter(const FileHeader& h);
void SetNumberCounter(FileHeader& h, uint32_t value);

}  // namespace qvl
